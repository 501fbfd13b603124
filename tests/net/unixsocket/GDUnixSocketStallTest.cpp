// The control socket's one accepting queue against a user whose process connects and then
// execs while holding a file of a FUSE mount that never answers: its /proc files then do not
// answer either, and the accept's pinning reads them. Root's connection must be taken on
// meanwhile, and the user refused for a while.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include "net/unixsocket/GDUnixSocketServer.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/process/BoundedCall.h"
#include "support/StallingFuse.h"
#include "support/TimeLimit.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;
using dispatch::MainLoop;

// The user whose process stalls ("nobody": no account is needed, the kernel's credentials are).
constexpr uid_t kStaller = 65534;
// Root's connection is taken on within the pin's deadline (2 s) and a margin for a loaded
// machine under sanitizers; the old accept waited until the file system went.
constexpr auto kServedBound = 3500ms;
// After this the accept counts as hung: the file system is taken away to free it.
constexpr auto kGiveUp = 10s;

// Holds the accepting queue in its first check until opened, so that the user's connection
// waits in the backlog until its process is stuck; records whom it was asked about.
class Gate : public GDUnixSocketDelegate {
public:
    bool unixSocketServerShouldAcceptPeer(GDUnixSocketServer*, const xpc::PeerCredentials& peer) override {
        std::unique_lock<std::mutex> held(lock);
        asked.push_back(peer.uid);
        changed.notify_all();
        changed.wait(held, [&] { return open; });
        return true;
    }
    void letThrough() {
        std::lock_guard<std::mutex> held(lock);
        open = true;
        changed.notify_all();
    }
    // Waits until `count` checks were asked for; false after `limit`.
    bool waitAsked(size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> held(lock);
        return changed.wait_for(held, limit, [&] { return asked.size() >= count; });
    }
    std::vector<uid_t> askedNow() {
        std::lock_guard<std::mutex> held(lock);
        return asked;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uid_t> asked;
    bool open = false;
};

class GDUnixSocketStallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
        MainLoop::resetForTesting();
        process::forgetBoundedCallPenaltiesForTesting();
        char tmpl[] = "/tmp/telvo-gdus-stall-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755);
        ASSERT_EQ(::mkdir((root_ + "/mnt").c_str(), 0755), 0);
        fuse_ = std::make_unique<testing::StallingFuse>(root_ + "/mnt");
        if (!fuse_->mounted()) GTEST_SKIP() << "cannot mount FUSE here: " << fuse_->why();
        fs::setRootForTesting(root_);
        fs::createDirectories("/run/control", 0755);
    }
    void TearDown() override {
        // Whatever happened: the connection is aborted first (it frees a stuck exec and every
        // read waiting on it), then the children are ended.
        if (fuse_) fuse_->end();
        if (gate_) gate_->letThrough();
        for (pid_t p : children_) {
            testing::endChild(p);
            int status = 0;
            testing::waitChild(p, status, testing::kCommandLimit, "a child of GDUnixSocketStallTest");
        }
        if (server_) server_->closeSilently();
        server_.reset();
        MainLoop::resetForTesting();
        fs::setRootForTesting("");
        if (!root_.empty()) {
            ::rmdir((root_ + "/mnt").c_str());
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
        process::forgetBoundedCallPenaltiesForTesting();
    }

    int connectAs(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }
    // A child as the staller running `body` (plain system calls only: the test has threads).
    template <class Body>
    pid_t asStaller(Body body) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fuse_->device());  // a child holding the device would keep the connection
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kStaller, kStaller, kStaller) != 0 ||
                ::setresuid(kStaller, kStaller, kStaller) != 0)
                ::_exit(120);
            body();
            ::_exit(0);
        }
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    std::string root_;
    std::unique_ptr<testing::StallingFuse> fuse_;
    std::shared_ptr<Gate> gate_;
    GDUnixSocketServerPtr server_;
    std::vector<pid_t> children_;
};

TEST_F(GDUnixSocketStallTest, RootIsTakenOnWhileAUsersProcessIsStuckInAnExec) {
    const std::string logical = "/run/control/stall.socket";
    server_ = GDUnixSocketServer::initWithSocketPath(logical);
    ASSERT_NE(server_, nullptr);
    gate_ = std::make_shared<Gate>();
    server_->setDelegate(gate_);
    ASSERT_TRUE(server_->listenWithMaxConnections(16, nullptr));
    const std::string path = fs::resolve(logical);
    ASSERT_EQ(::chown(path.c_str(), 0, kStaller), 0) << std::strerror(errno);  // the user may connect

    // Root's first connection holds the queue in its check.
    int first = connectAs(path);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(gate_->waitAsked(1, 10s));

    // The user's process connects, then execs holding the stalling file close-on-exec.
    const std::string file = fuse_->file();
    ASSERT_GT(asStaller([&] {
                  int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                  int s = connectAs(path);
                  if (held < 0 || s < 0) ::_exit(2);
                  ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                  ::_exit(3);
              }),
              0);
    const auto stallDeadline = std::chrono::steady_clock::now() + 10s;
    while (fuse_->stalled() == 0 && std::chrono::steady_clock::now() < stallDeadline) std::this_thread::sleep_for(10ms);
    ASSERT_GT(fuse_->stalled(), 0) << "the user's exec never reached the file system's flush";

    // The queue goes on to the user's connection, then to root's.
    gate_->letThrough();
    const auto began = std::chrono::steady_clock::now();
    int second = connectAs(path);
    ASSERT_GE(second, 0);
    const bool served = gate_->waitAsked(2, std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp));
    const auto took = std::chrono::steady_clock::now() - began;
    if (!served) fuse_->end();  // frees the old accept, so that the test ends
    ASSERT_TRUE(served) << "root's connection was not taken on within " << kGiveUp.count() << " s";
    std::printf("root's connection was taken on after %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, kServedBound);
    EXPECT_EQ(gate_->askedNow(), (std::vector<uid_t>{0, 0})) << "the stuck user's connection reached the check";
    EXPECT_EQ(process::stuckBoundedCalls(), 1u);

    // The user is refused at once for a while: another of its processes (not stuck) is closed
    // on without a check, and root's next connection does not wait for it.
    int refusedWithin = -1;
    pid_t other = asStaller([&] {
        int s = connectAs(path);
        if (s < 0) ::_exit(2);
        pollfd p{s, POLLRDHUP, 0};
        ::_exit(::poll(&p, 1, 5000) == 1 ? 0 : 1);
    });
    ASSERT_GT(other, 0);
    int status = 0;
    ASSERT_TRUE(testing::waitChild(other, status, testing::kCommandLimit, "the user's second process"));
    children_.erase(std::remove(children_.begin(), children_.end(), other), children_.end());
    refusedWithin = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(refusedWithin, 0) << "the user's next connection was not closed on";
    const auto again = std::chrono::steady_clock::now();
    int third = connectAs(path);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(gate_->waitAsked(3, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1s);
    EXPECT_EQ(gate_->askedNow().size(), 3u);

    // Once the file system goes the stuck read returns and is counted no more.
    fuse_->end();
    const auto freed = std::chrono::steady_clock::now() + 10s;
    while (process::stuckBoundedCalls() != 0 && std::chrono::steady_clock::now() < freed) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process::stuckBoundedCalls(), 0u);
    for (int s : {first, second, third}) ::close(s);
}

}  // namespace
}  // namespace telvo
