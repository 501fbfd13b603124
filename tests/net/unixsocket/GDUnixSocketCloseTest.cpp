// A dictionary socket closed on another thread while one of its own calls holds its descriptor
// number, the number taken by another socket as soon as it is free: the call must still be of
// the socket it was made on, never of the one that took its number.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "net/unixsocket/GDUnixSocket.h"
#include "support/TimeLimit.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// Whether the thread `tid` of this process sleeps (in a wait of its own, not runnable).
bool threadSleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && (line[end + 2] == 'S' || line[end + 2] == 'D');
}

// Made at a seam, where a call of `socket` holds its descriptor number: closes the socket on a
// thread of its own and then has `other` take the number (the lowest free number from it, which
// is that one once it is free). The seam goes on once that is done, or once the closing thread
// sleeps in the close, which waits for the call to let the number go.
class CloseAndTakeTheNumber {
public:
    CloseAndTakeTheNumber(GDUnixSocketPtr socket, int other) : socket_(std::move(socket)), other_(other) {
        number_ = socket_->fd();
    }
    ~CloseAndTakeTheNumber() {
        finish();
        if (taken_ >= 0) ::close(taken_);
    }

    void atSeam() {
        if (thread_.joinable()) return;  // the first call only
        thread_ = std::thread([this] {
            tid_ = pid_t(::syscall(SYS_gettid));
            closing_ = true;
            socket_->close();
            taken_ = ::fcntl(other_, F_DUPFD_CLOEXEC, number_);
            done_ = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done_ && std::chrono::steady_clock::now() < deadline) {
            if (closing_ && threadSleeps(tid_)) return;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Waits for the close and the taking of the number.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    int number() const { return number_; }
    // The number `other` took once the socket was closed.
    int taken() const { return taken_; }

private:
    GDUnixSocketPtr socket_;
    int other_;
    int number_ = -1;
    std::thread thread_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> closing_{false}, done_{false};
    std::atomic<int> taken_{-1};
};

class GDUnixSocketCloseTest : public ::testing::Test {
protected:
    void TearDown() override {
        GDUnixSocket::setSeamForTesting(GDUnixSocket::Seam::ReadHoldsDescriptor, nullptr);
        GDUnixSocket::setSeamForTesting(GDUnixSocket::Seam::PeerHoldsDescriptor, nullptr);
    }
    // A socket over one end of a fresh pair, the other end in `peer`.
    GDUnixSocketPtr socketOverAPair(int& peer) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
        auto socket = GDUnixSocket::initWithSocketPath(GDUnixSocket::kDummyPath);
        socket->setFd(pair[0]);
        peer = pair[1];
        return socket;
    }
};

TEST_F(GDUnixSocketCloseTest, AReadUnderWayIsOfItsOwnSocketWhenAnotherTakesTheNumberAfterAClose) {
    int peer = -1;
    GDUnixSocketPtr socket = socketOverAPair(peer);
    ASSERT_TRUE(socket);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
    const std::string otherBytes = "another socket's bytes";
    ASSERT_EQ(::write(other[1], otherBytes.data(), otherBytes.size()), ssize_t(otherBytes.size()));
    {
        CloseAndTakeTheNumber closer(socket, other[0]);
        GDUnixSocket::setSeamForTesting(GDUnixSocket::Seam::ReadHoldsDescriptor, [&] { closer.atSeam(); });
        ErrorPtr error;
        const auto data = socket->readWithError(&error);
        closer.finish();
        ASSERT_EQ(closer.taken(), closer.number()) << "the other socket did not take the closed number";
        EXPECT_FALSE(data.has_value()) << "read \"" << *data << "\" from the socket that took the number";
        EXPECT_EQ(socket->state(), GDUnixSocket::kStateClosed);
    }
    ::close(other[0]);
    ::close(other[1]);
    ::close(peer);
}

TEST_F(GDUnixSocketCloseTest, PeerCredentialsAreOfTheirOwnSocketWhenAnotherTakesTheNumberAfterAClose) {
    int peer = -1;
    GDUnixSocketPtr socket = socketOverAPair(peer);
    ASSERT_TRUE(socket);
    // The other socket's peer is a child: a connection it made to a listener of ours.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "telvo-gdus-close-" + std::to_string(::getpid());
    name.copy(address.sun_path + 1, name.size());  // abstract: a leading zero byte
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls only: this process has threads. Holds the connection until we close ours.
        const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(1);
        char byte;
        while (::read(c, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    EXPECT_GE(accepted, 0) << std::strerror(errno);
    if (accepted >= 0) {
        CloseAndTakeTheNumber closer(socket, accepted);
        GDUnixSocket::setSeamForTesting(GDUnixSocket::Seam::PeerHoldsDescriptor, [&] { closer.atSeam(); });
        const xpc::PeerCredentials credentials = socket->peerCredentials();
        closer.finish();
        EXPECT_EQ(closer.taken(), closer.number()) << "the other socket did not take the closed number";
        EXPECT_EQ(credentials.pid, ::getpid()) << "the child's credentials, of the socket that took the number";
        EXPECT_NE(credentials.pid, child);
        ::close(accepted);
    }
    int status = -1;
    EXPECT_TRUE(testing::waitChild(child, status, 30s, "the connecting child"));
    EXPECT_EQ(status, 0);
    ::close(peer);
}

}  // namespace
}  // namespace telvo
