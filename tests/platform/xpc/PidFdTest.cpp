// Pinning a socket's peer at accept: the process that connected, not whoever holds its pid
// later; a peer gone before the accept, or a process started after it, is never pinned.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "platform/xpc/PeerCredentials.h"
#include "platform/xpc/PidFd.h"
#include "support/TimeLimit.h"

namespace telvo::xpc {
namespace {

// The parameter picks the path: true forces the fallback, false leaves the peer socket option in
// use.
class PidFdTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The forced path holds for the whole test; TearDown puts the default back so that later
        // tests are not affected.
        forcePidFdFallbackForTesting(GetParam());
        char tmpl[] = "/tmp/telvo-pidfd-XXXXXX";
        folder_ = mkdtemp(tmpl);
        path_ = folder_ + "/s";
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_, 0);
        ASSERT_EQ(::bind(listen_, address(), sizeof address_), 0);
        ASSERT_EQ(::listen(listen_, 8), 0);
    }
    void TearDown() override {
        forcePidFdFallbackForTesting(false);
        if (listen_ >= 0) ::close(listen_);
        std::filesystem::remove_all(folder_);
    }
    // Rebuilds address_ from a zeroed struct on every call, so sun_path ends in a NUL after the
    // short temporary path.
    sockaddr* address() {
        address_ = sockaddr_un{};
        address_.sun_family = AF_UNIX;
        path_.copy(address_.sun_path, path_.size());
        return reinterpret_cast<sockaddr*>(&address_);
    }
    // A child that connects, writes one byte, then waits for a byte on `release` before it exits.
    pid_t connectingChild(int release) {
        pid_t child = fork();
        if (child == 0) {
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Exit codes 2, 3 and 4 tell which step of the child failed.
            if (s < 0 || ::connect(s, address(), sizeof address_) != 0) _exit(2);
            char c = 'x';
            if (::write(s, &c, 1) != 1) _exit(3);
            // With release at -1, the child exits right after its write. Otherwise it exits on a
            // byte or on the pipe's end, since read returns 0 rather than failing there.
            if (release >= 0 && ::read(release, &c, 1) < 0) _exit(4);
            _exit(0);
        }
        return child;
    }
    // Reading the child's byte first proves that it connected and wrote before any pinning is
    // tried.
    int acceptOne() {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        char byte;
        if (c >= 0) {
            EXPECT_EQ(::read(c, &byte, 1), 1);
        }
        return c;
    }

    std::string folder_, path_;
    sockaddr_un address_{};
    int listen_ = -1;
};

// The child waits on the pipe, so it is certainly alive while its peer is pinned.
TEST_P(PidFdTest, ALiveCallerIsPinnedUntilItExits) {
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = connectingChild(release[0]);
    ASSERT_GT(child, 0);
    int c = acceptOne();
    ASSERT_GE(c, 0);
    PeerCredentials peer;
    ASSERT_TRUE(pinPeerCredentials(c, peer));
    ASSERT_TRUE(peer.pidfd);
    EXPECT_EQ(peer.pid, child);
    EXPECT_TRUE(peer.pidfd->valid());
    EXPECT_EQ(peer.pidfd->pid(), child);
    // On the fallback path, the pin must not claim to come from the socket option.
    if (GetParam()) {
        EXPECT_FALSE(peer.pidfd->fromSocketOption());
    }
    EXPECT_TRUE(peer.alive());
    PeerCredentials copy = peer;  // copies share the pin
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    // Once the child is reaped, both the pin and its copy report it gone.
    ASSERT_TRUE(telvo::testing::waitChild(child, status, telvo::testing::kCommandLimit, "the forked child (child) of PidFdTest"));
    EXPECT_FALSE(peer.alive());
    EXPECT_FALSE(copy.alive());
    ::close(c);
    ::close(release[0]);
    ::close(release[1]);
}

// The child is reaped before the accept; the connection is still queued and its byte is readable,
// but the pidfd obtained for it must be invalid.
TEST_P(PidFdTest, ACallerGoneBeforeTheAcceptIsNeverPinned) {
    pid_t child = connectingChild(-1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_TRUE(telvo::testing::waitChild(child, status, telvo::testing::kCommandLimit, "the forked child (child) of PidFdTest"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int c = acceptOne();
    ASSERT_GE(c, 0);
    PeerCredentials peer;
    ASSERT_TRUE(pinPeerCredentials(c, peer));
    ASSERT_TRUE(peer.pidfd);
    EXPECT_FALSE(peer.pidfd->valid());
    EXPECT_FALSE(peer.alive());
    ::close(c);
}

TEST(PidFdOpenTest, AProcessStartedAfterTheAcceptIsNotTheCaller) {
    // The accept happened a second ago; a process forked now holds the pid the kernel named.
    uint64_t acceptedAt = PidFd::bootClockNow() - 1000000000ull;
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        char c;
        if (::read(release[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // A child forked after the given accept time is refused, while the same pid given the present
    // time is accepted.
    EXPECT_FALSE(PidFd::open(child, acceptedAt)->valid());
    EXPECT_TRUE(PidFd::open(child, PidFd::bootClockNow())->valid());
    EXPECT_TRUE(PidFd::open(getpid(), PidFd::bootClockNow())->alive());
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    telvo::testing::waitChild(child, status, telvo::testing::kCommandLimit, "the forked child (child) of PidFdTest");
    ::close(release[0]);
    ::close(release[1]);
}

// Names the two instances "PeerOption" (false) and "Fallback" (true).
INSTANTIATE_TEST_SUITE_P(Paths, PidFdTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Fallback") : std::string("PeerOption"); });

}  // namespace
}  // namespace telvo::xpc
