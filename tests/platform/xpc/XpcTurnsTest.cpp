// The listener offers waiting connections to its delegate in turn by user: callers of several
// users (child processes under their uids) connect while the delegate is held at a check, and
// the order of the offers that follow, the connections closed unchecked and the sockets the
// service holds meanwhile are read. A user's many connections put at most one of their checks
// before another user's; a delegate that keeps one connection per user gets the user's newest
// and the older ones are closed unchecked, at most kMostWaitingOfAUser of them kept waiting; any
// other delegate gets every connection, each user's in the order they came.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Log.h"
#include "support/TimeLimit.h"

namespace telvo::xpc {
namespace {

using dispatch::MainLoop;

constexpr const char* kService = "com.example.turns";
constexpr double kDeadline = 30;
// Users no account needs: the kernel gives the listener whatever uid the caller runs under.
constexpr uid_t kFirst = 61001, kMany = 61002, kOther = 61003;

// The sockets accepted on `path` that this process holds (the listening one aside).
int acceptedSocketsHeld(const std::string& path) {
    std::set<std::string> accepted;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
        if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) == 0) accepted.insert(inode);
    }
    int held = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return -1;
    while (dirent* entry = readdir(folder)) {
        char target[256] = "";
        const ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        const std::string link(target, size_t(std::max<ssize_t>(n, 0)));
        if (link.rfind("socket:[", 0) == 0 && accepted.count(link.substr(8, link.size() - 9))) ++held;
    }
    closedir(folder);
    return held;
}

// A caller in a child process under `uid`: it connects, says so, then reads its socket and
// tells whether the service took it (its first bytes came: 'h') or closed it first ('e'); it
// exits as this goes (the end of its orders pipe), and is reaped here.
class Caller {
public:
    Caller(const std::string& path, uid_t uid) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        int report[2], orders[2];
        if (pipe2(report, O_CLOEXEC) != 0) return;
        if (pipe2(orders, O_CLOEXEC) != 0) {
            ::close(report[0]);
            ::close(report[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has threads. Its own pipes become its
            // standard input and output, and it holds nothing else (the other callers' pipes).
            if (::dup2(orders[0], 0) != 0 || ::dup2(report[1], 1) != 1) _exit(2);
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            orders[0] = 0;
            report[1] = 1;
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
            if (::write(report[1], "c", 1) != 1) _exit(4);
            char byte;
            bool told = false;
            for (;;) {
                pollfd both[2] = {{orders[0], POLLIN, 0}, {s, told ? short(0) : short(POLLIN), 0}};
                if (::poll(both, 2, -1) < 0) continue;
                if (both[0].revents) _exit(0);
                if (both[1].revents && !told) {
                    const ssize_t n = ::read(s, &byte, 1);
                    if (::write(report[1], n > 0 ? "h" : "e", 1) != 1) _exit(4);
                    told = true;
                }
            }
        }
        ::close(report[1]);
        ::close(orders[0]);
        if (pid_ < 0) {
            ::close(report[0]);
            ::close(orders[1]);
            return;
        }
        report_ = report[0];
        orders_ = orders[1];
        fcntl(report_, F_SETFL, O_NONBLOCK);
    }
    ~Caller() {
        if (orders_ >= 0) ::close(orders_);
        if (report_ >= 0) ::close(report_);
        int status = 0;
        if (pid_ > 0) telvo::testing::waitChild(pid_, status, telvo::testing::kCommandLimit, "a calling child");
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    pid_t pid() const { return pid_; }
    // What it said so far: "c", then "ch" or "ce".
    const std::string& said() {
        char buf[8];
        ssize_t n;
        while (report_ >= 0 && (n = ::read(report_, buf, sizeof buf)) > 0) said_.append(buf, size_t(n));
        return said_;
    }
    bool waitFor(char what) {
        return MainLoop::runUntil([&] { return said().find(what) != std::string::npos; }, kDeadline);
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int orders_ = -1;
    std::string said_;
};

// Takes every caller, and records the order it was offered them by pid; it can be held at its
// next check until the test lets it go.
class Recorder : public ListenerDelegate {
public:
    explicit Recorder(bool newest) : newest_(newest) {}
    bool shouldAcceptNewConnection(Listener&, const ConnectionPtr& c) override {
        std::unique_lock<std::mutex> lock(mutex_);
        offered_.push_back(c->peerCredentials().pid);
        if (holdNext_) {
            holdNext_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });
            held_ = false;
        }
        taken_.push_back(c);
        lock.unlock();
        c->setExportedInterface(std::make_shared<Interface>("TurnsProtocol"));
        c->resume();
        return true;
    }
    bool keepsNewestConnectionOfEachUser() const override { return newest_; }

    void holdNext() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdNext_ = true;
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(int(kDeadline)), [&] { return held_; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    std::vector<pid_t> offered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offered_;
    }
    std::vector<ConnectionPtr> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    const bool newest_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false;
    bool held_ = false;
    std::vector<pid_t> offered_;
    std::vector<ConnectionPtr> taken_;
};

class XpcTurnsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the callers run under other users' uids, which only root can give them";
        MainLoop::resetForTesting();
        char tmpl[] = "/tmp/telvo-xpc-turns-XXXXXX";
        root_ = mkdtemp(tmpl);
        ::chmod(root_.c_str(), 0755);
        fs::setRootForTesting(root_);
        setLogHandler([](const std::string&) {});
        delegate_ = std::make_shared<Recorder>(GetParam());
        listener_ = Listener::create(kService);
        listener_->setDelegate(delegate_);
        ASSERT_EQ(listener_->resume(), nullptr);
        path_ = fs::resolve(Connection::servicePath(kService));
    }
    void TearDown() override {
        if (!listener_) return;
        delegate_->letGo();
        listener_->invalidate();
        for (const ConnectionPtr& c : delegate_->taken()) c->invalidate();
        callers_.clear();
        listener_.reset();
        MainLoop::resetForTesting();
        setLogHandler(nullptr);
        fs::setRootForTesting("");
        std::filesystem::remove_all(root_);
    }
    // A caller under `uid`, once it is connected (the callers connect in the order made).
    Caller& connect(uid_t uid) {
        callers_.push_back(std::make_unique<Caller>(path_, uid));
        Caller& caller = *callers_.back();
        EXPECT_GT(caller.pid(), 0);
        EXPECT_TRUE(caller.waitFor('c')) << "caller " << callers_.size() << " did not connect";
        return caller;
    }
    // The position of each caller among the offers, -1 for one never offered.
    int offeredAt(const Caller& caller) {
        const std::vector<pid_t> offered = delegate_->offered();
        auto found = std::find(offered.begin(), offered.end(), caller.pid());
        return found == offered.end() ? -1 : int(found - offered.begin());
    }

    std::string root_, path_;
    std::shared_ptr<Recorder> delegate_;
    ListenerPtr listener_;
    std::vector<std::unique_ptr<Caller>> callers_;
};

// While the delegate checks a first caller, one user connects 40 times and then another user
// once: the other's connection is offered after at most one of the 40.
TEST_P(XpcTurnsTest, AUsersManyConnectionsPutAtMostOneCheckBeforeAnotherUsers) {
    const bool newest = GetParam();
    delegate_->holdNext();
    Caller& first = connect(kFirst);
    ASSERT_TRUE(delegate_->waitUntilHeld());
    std::vector<Caller*> many;
    for (int i = 0; i < 40; ++i) many.push_back(&connect(kMany));
    Caller& other = connect(kOther);
    delegate_->letGo();

    // Each caller taken or closed.
    ASSERT_TRUE(MainLoop::runUntil(
        [&] {
            return std::all_of(callers_.begin(), callers_.end(), [](const auto& c) { return c->said().size() == 2; });
        },
        kDeadline));
    EXPECT_EQ(other.said(), "ch") << "the other user's connection was not taken";
    EXPECT_EQ(first.said(), "ch");
    for (size_t i = 0; i < many.size(); ++i)
        EXPECT_EQ(many[i]->said(), newest && i + 1 < many.size() ? "ce" : "ch") << "connection " << i;
    const int otherAt = offeredAt(other);
    int manyBefore = 0;
    for (Caller* caller : many) manyBefore += offeredAt(*caller) >= 0 && offeredAt(*caller) < otherAt;
    EXPECT_LE(manyBefore, 1) << "the other user waited for " << manyBefore << " checks of the one with many connections";
    if (newest) {
        // The newest was taken; the 39 older ones were closed, never checked.
        EXPECT_EQ(delegate_->offered().size(), 3u);
        EXPECT_GE(offeredAt(*many.back()), 0);
    } else {
        // Every connection was offered, each user's in the order they came.
        ASSERT_EQ(delegate_->offered().size(), 42u);
        for (size_t i = 1; i < many.size(); ++i) EXPECT_LT(offeredAt(*many[i - 1]), offeredAt(*many[i])) << i;
    }
}

// 60 connections of one user come while the delegate is held at its first check, and it is
// held again at the next: a delegate that keeps the newest has the listener keep no more than
// kMostWaitingOfAUser of them (the older ones closed unchecked, before any was offered); any
// other keeps them all, unchecked and open.
TEST_P(XpcTurnsTest, TheWaitingConnectionsOfAUserAreBoundedWhenTheNewestReplacesTheRest) {
    const bool newest = GetParam();
    delegate_->holdNext();
    connect(kFirst);
    ASSERT_TRUE(delegate_->waitUntilHeld());
    std::vector<Caller*> many;
    for (int i = 0; i < 60; ++i) many.push_back(&connect(kMany));
    delegate_->holdNext();
    delegate_->letGo();
    ASSERT_TRUE(delegate_->waitUntilHeld());
    // Held at the second offer (the first caller's connection taken): what waits is all there.
    const size_t kept = newest ? Listener::kMostWaitingOfAUser : many.size();
    ASSERT_EQ(acceptedSocketsHeld(path_), int(1 + kept));
    if (newest) {
        ASSERT_TRUE(MainLoop::runUntil(
            [&] { return std::all_of(many.begin(), many.end() - kept, [](Caller* c) { return c->said() == "ce"; }); },
            kDeadline))
            << "the older connections were not closed";
        EXPECT_EQ(offeredAt(*many.back()), 1) << "the newest is offered first";
    } else {
        EXPECT_EQ(offeredAt(*many.front()), 1) << "the oldest is offered first";
    }
    EXPECT_EQ(delegate_->offered().size(), 2u);
    delegate_->letGo();
}

INSTANTIATE_TEST_SUITE_P(Delegates, XpcTurnsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("KeepsTheNewestOfEachUser") : std::string("KeepsAll");
                         });

}  // namespace
}  // namespace telvo::xpc
