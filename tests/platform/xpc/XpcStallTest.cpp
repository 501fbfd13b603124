// The XPC listener's accepting queue against a user whose process execs while holding a file of
// a FUSE mount that never answers: its /proc files then do not answer either. It is stuck
// either when its connection is accepted (the pinning reads them) or when the delegate checks it
// (a check reads them too, as the helper's does). Another user's connection must be checked
// meanwhile, within the deadline of the stuck call, and the stuck one refused.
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/process/BoundedCall.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Log.h"
#include "support/StallingFuse.h"
#include "support/TimeLimit.h"

namespace telvo::xpc {
namespace {

using namespace std::chrono_literals;
using dispatch::MainLoop;

constexpr const char* kService = "com.example.stall";
// Users no account needs: the kernel gives the listener whatever uid the caller runs under.
constexpr uid_t kStaller = 61011, kOther = 61012;
// Another user is checked within the stuck call's deadline (2 s) and a margin for a loaded
// machine under sanitizers; the old queue waited until the file system went.
constexpr auto kServedBound = 3500ms;
// After this the queue counts as hung: the file system is taken away to free it.
constexpr auto kGiveUp = 10s;

// Reads the caller's /proc stat in its check, as a check of a caller's code does; the checks of
// the users it is told to hold wait until let go. Records whose checks began.
class Checker : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const ConnectionPtr& c) override {
        const PeerCredentials peer = c->peerCredentials();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            began_.push_back(peer.uid);
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_.count(peer.uid); });
        }
        char buf[4096];
        const int f = ::open(("/proc/" + std::to_string(peer.pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = f >= 0 && ::read(f, buf, sizeof buf) > 0;
        if (f >= 0) ::close(f);
        return read;
    }
    void hold(uid_t uid) {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_.insert(uid);
    }
    void letGo(uid_t uid) {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_.erase(uid);
        changed_.notify_all();
    }
    void letAllGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_.clear();
        changed_.notify_all();
    }
    // Waits until a check of `uid` began (`count` of them); false after `limit`.
    bool waitBegan(uid_t uid, std::chrono::milliseconds limit, size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return size_t(std::count(began_.begin(), began_.end(), uid)) >= count; });
    }
    std::vector<uid_t> began() {
        std::lock_guard<std::mutex> lock(mutex_);
        return began_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uid_t> holding_;
    std::vector<uid_t> began_;
};

enum class Stuck { AtTheAccept, AtTheCheck };

class XpcStallTest : public ::testing::TestWithParam<Stuck> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system and running callers as other users needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
        MainLoop::resetForTesting();
        saved_ = process::boundedCallLimits();
        process::BoundedCallLimits limits = saved_;
        limits.checkDeadline = 2s;  // the test's checks are quick
        process::setBoundedCallLimitsForTesting(limits);
        process::forgetBoundedCallPenaltiesForTesting();
        char tmpl[] = "/tmp/telvo-xpc-stall-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ::chmod(root_.c_str(), 0755);
        ASSERT_EQ(::mkdir((root_ + "/mnt").c_str(), 0755), 0);
        fuse_ = std::make_unique<testing::StallingFuse>(root_ + "/mnt");
        if (!fuse_->mounted()) GTEST_SKIP() << "cannot mount FUSE here: " << fuse_->why();
        fs::setRootForTesting(root_);
        setLogHandler([](const std::string&) {});
        checker_ = std::make_shared<Checker>();
        listener_ = Listener::create(kService);
        listener_->setDelegate(checker_);
        ASSERT_EQ(listener_->resume(), nullptr);
        path_ = fs::resolve(Connection::servicePath(kService));
    }
    void TearDown() override {
        // Whatever happened: the file system goes first (it frees the stuck exec and every
        // read waiting on it), then the children are ended.
        if (fuse_) fuse_->end();
        if (checker_) checker_->letAllGo();
        for (pid_t p : children_) {
            testing::endChild(p);
            int status = 0;
            testing::waitChild(p, status, testing::kCommandLimit, "a child of XpcStallTest");
        }
        for (int s : sockets_) ::close(s);
        if (listener_) listener_->invalidate();
        listener_.reset();
        MainLoop::resetForTesting();
        setLogHandler(nullptr);
        fs::setRootForTesting("");
        if (!root_.empty()) {
            ::rmdir((root_ + "/mnt").c_str());
            std::error_code ignored;
            std::filesystem::remove_all(root_, ignored);
        }
        process::forgetBoundedCallPenaltiesForTesting();
        process::setBoundedCallLimitsForTesting(saved_);
    }

    int connectHere() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(s);
            return -1;
        }
        if (s >= 0) sockets_.push_back(s);
        return s;
    }
    // A child under `uid` that connects, says so on `report`, and with `stall` waits for a byte
    // on `go` and then execs holding the stalling file close-on-exec; else it waits on its
    // socket. Only system calls in the child: the test has threads.
    pid_t caller(uid_t uid, bool stall, int& report, int& go) {
        int r[2], g[2];
        if (::pipe2(r, O_CLOEXEC) != 0 || ::pipe2(g, O_CLOEXEC) != 0) return -1;
        const std::string file = fuse_->file();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        const int device = fuse_->device();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(device);  // a child holding the device would keep the connection
            if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(120);
            const int held = stall ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : 0;
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (held < 0 || s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(2);
            if (::write(r[1], "c", 1) != 1) ::_exit(3);
            char byte;
            if (!stall) {
                pollfd p{s, POLLIN, 0};
                ::poll(&p, 1, 30000);
                ::_exit(0);
            }
            if (::read(g[0], &byte, 1) != 1) ::_exit(4);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(5);
        }
        ::close(r[1]);
        ::close(g[0]);
        report = r[0];
        go = g[1];
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    static bool connected(int report) {
        pollfd p{report, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 10000) == 1 && ::read(report, &byte, 1) == 1 && byte == 'c';
    }
    bool waitStalled() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (fuse_->stalled() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return fuse_->stalled() > 0;
    }

    process::BoundedCallLimits saved_;
    std::string root_, path_;
    std::unique_ptr<testing::StallingFuse> fuse_;
    std::shared_ptr<Checker> checker_;
    ListenerPtr listener_;
    std::vector<pid_t> children_;
    std::vector<int> sockets_;
};

// Root's first connection holds the queue in its check while the others connect. At the accept:
// the user's process is stuck before the queue takes its connection in. At the check: its
// connection is taken in (pinned) first, another user's check is held, and the process gets
// stuck before its own check comes. Then another caller is checked within the deadline.
TEST_P(XpcStallTest, AnotherUserIsCheckedWhileAUsersProcessIsStuckInAnExec) {
    const Stuck stuck = GetParam();
    checker_->hold(0);
    ASSERT_GE(connectHere(), 0);
    ASSERT_TRUE(checker_->waitBegan(0, 10s));

    int otherReport = -1, otherGo = -1, stallerReport = -1, stallerGo = -1;
    if (stuck == Stuck::AtTheCheck) {
        checker_->hold(kOther);
        ASSERT_GT(caller(kOther, false, otherReport, otherGo), 0);
        ASSERT_TRUE(connected(otherReport));
    }
    ASSERT_GT(caller(kStaller, true, stallerReport, stallerGo), 0);
    ASSERT_TRUE(connected(stallerReport));
    if (stuck == Stuck::AtTheAccept) {
        ASSERT_EQ(::write(stallerGo, "g", 1), 1);
        ASSERT_TRUE(waitStalled()) << "the user's exec never reached the file system's flush";
    }
    checker_->letGo(0);
    if (stuck == Stuck::AtTheCheck) {
        // Both taken in (pinned), the other user's check first: meanwhile the process stalls.
        ASSERT_TRUE(checker_->waitBegan(kOther, 10s));
        ASSERT_EQ(::write(stallerGo, "g", 1), 1);
        ASSERT_TRUE(waitStalled()) << "the user's exec never reached the file system's flush";
        checker_->letGo(kOther);
    } else {
        ASSERT_GT(caller(kOther, false, otherReport, otherGo), 0);
        ASSERT_TRUE(connected(otherReport));
    }
    // Measured from here: root's next connection, behind the stuck one.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_GE(connectHere(), 0);
    const bool served = checker_->waitBegan(0, std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp), 2) &&
                        checker_->waitBegan(kOther, 1s);
    const auto took = std::chrono::steady_clock::now() - began;
    if (!served) fuse_->end();  // frees the old queue, so that the test ends
    ASSERT_TRUE(served) << "the other callers were not checked within " << kGiveUp.count() << " s";
    std::printf("root's connection was checked after %.0f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, kServedBound);
    const std::vector<uid_t> began2 = checker_->began();
    EXPECT_EQ(std::count(began2.begin(), began2.end(), kStaller), stuck == Stuck::AtTheCheck ? 1 : 0)
        << "the stuck caller's check";
    EXPECT_EQ(process::stuckBoundedCalls(), 1u);
    EXPECT_TRUE(process::boundedCallsRefused(kStaller));

    // Once the file system goes the stuck call returns and is counted no more.
    fuse_->end();
    const auto freed = std::chrono::steady_clock::now() + 10s;
    while (process::stuckBoundedCalls() != 0 && std::chrono::steady_clock::now() < freed) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(process::stuckBoundedCalls(), 0u);
    for (int f : {otherReport, otherGo, stallerReport, stallerGo})
        if (f >= 0) ::close(f);
}

INSTANTIATE_TEST_SUITE_P(Where, XpcStallTest, ::testing::Values(Stuck::AtTheAccept, Stuck::AtTheCheck),
                         [](const ::testing::TestParamInfo<Stuck>& info) {
                             return info.param == Stuck::AtTheAccept ? std::string("AtTheAccept") : std::string("AtTheCheck");
                         });

}  // namespace
}  // namespace telvo::xpc
