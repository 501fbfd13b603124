// A connection's descriptors go when it ends, not at the listener's next accept: whether its
// caller went away, the service ended it, the delegate refused it, or a message was refused,
// the service holds neither the accepted socket nor the pidfd pinning the caller afterwards,
// and the listener lets go of the connection itself, with no other caller arriving.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Log.h"
#include "platform/xpc/Message.h"
#include "support/TimeLimit.h"

namespace telvo::xpc {
namespace {

using dispatch::MainLoop;

constexpr const char* kService = "com.example.descriptors";
constexpr double kDeadline = 30;

// What this process holds of one caller: sockets accepted on `path` and pidfds pinning `pid`.
struct Held {
    int sockets = 0;
    int pidfds = 0;
    bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << held.sockets << " sockets, " << held.pidfds << " pidfds";
}

Held heldOf(const std::string& path, pid_t pid) {
    // Accepted sockets carry the listener's path in /proc/net/unix; the listening one is the
    // one with __SO_ACCEPTCON (0x10000) among its flags.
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
    Held held;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return held;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const std::string fd = entry->d_name;
        char target[256] = "";
        ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, size_t(n));
        if (link.rfind("socket:[", 0) == 0 && accepted.count(link.substr(8, link.size() - 9))) ++held.sockets;
        // "anon_inode:[pidfd]", or "pidfd:[inode]" where pidfds have a file system of their own.
        if (link == "anon_inode:[pidfd]" || link.rfind("pidfd:", 0) == 0) {
            std::ifstream info("/proc/self/fdinfo/" + fd);
            std::string row;
            while (std::getline(info, row))
                if (row.rfind("Pid:", 0) == 0 && std::stol(row.substr(4)) == long(pid)) ++held.pidfds;
        }
    }
    closedir(folder);
    return held;
}

// A caller in a child process: it connects, then follows the test's orders on a pipe: 'w'
// writes the bytes it was given; the pipe's end makes it exit (its socket closes with it). The
// child is reaped only when this goes, so that its pid still names it while pidfds are counted.
class ChildCaller {
public:
    ChildCaller(const std::string& path, std::string bytes) : bytes_(std::move(bytes)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        int orders[2];
        if (pipe2(orders, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has threads.
            ::close(orders[1]);
            int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
            char order = 0;
            while (::read(orders[0], &order, 1) == 1 && order == 'w')
                if (::write(s, bytes_.data(), bytes_.size()) < 0) _exit(3);
            _exit(0);
        }
        ::close(orders[0]);
        if (pid_ > 0)
            orders_ = orders[1];
        else
            ::close(orders[1]);
    }
    ~ChildCaller() {
        end();
        int status = 0;
        if (pid_ > 0) telvo::testing::waitChild(pid_, status, telvo::testing::kCommandLimit, "the calling child");
    }
    pid_t pid() const { return pid_; }
    bool write() { return orders_ >= 0 && ::write(orders_, "w", 1) == 1; }
    void end() {
        if (orders_ >= 0) ::close(orders_);
        orders_ = -1;
    }

private:
    std::string bytes_;
    pid_t pid_ = -1;
    int orders_ = -1;
};

// Takes every caller (or refuses every one), keeping only weak references, as the services do.
class Delegate : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const ConnectionPtr& c) override {
        ++asked;
        if (refuse) return false;
        auto interface = std::make_shared<Interface>("DescriptorsProtocol");
        interface->add({"ping:", {}, false, [](const ValueArray&, const Reply&) {}});
        c->setExportedInterface(interface);
        c->setInvalidationHandler([this] { ++invalidated; });
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = c;
        }
        c->resume();
        return true;
    }
    ConnectionPtr last() {
        std::lock_guard<std::mutex> lock(mutex);
        return taken.lock();
    }
    std::atomic<bool> refuse{false};
    std::atomic<int> asked{0};
    std::atomic<int> invalidated{0};
    std::mutex mutex;
    std::weak_ptr<Connection> taken;
};

class XpcEndedConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        char tmpl[] = "/tmp/telvo-xpc-fds-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::setRootForTesting(root_);
        setLogHandler([](const std::string&) {});
        delegate_ = std::make_shared<Delegate>();
        listener_ = Listener::create(kService);
        listener_->setDelegate(delegate_);
        ASSERT_EQ(listener_->resume(), nullptr);
        path_ = fs::resolve(Connection::servicePath(kService));
    }
    void TearDown() override {
        listener_->invalidate();
        listener_.reset();
        MainLoop::resetForTesting();
        setLogHandler(nullptr);
        fs::setRootForTesting("");
        std::filesystem::remove_all(root_);
    }
    bool waitForHeld(pid_t pid, const Held& want) {
        return MainLoop::runUntil([&] { return heldOf(path_, pid) == want; }, kDeadline);
    }

    std::string root_, path_;
    std::shared_ptr<Delegate> delegate_;
    ListenerPtr listener_;
};

TEST_F(XpcEndedConnectionTest, AnEndedConnectionHoldsNothingOfItsCallerWithoutAFurtherAccept) {
    Value call;
    call.set("type", "call");
    call.set("op", "ping:");
    call.set("args", packArguments({}));
    struct Case {
        const char* what;
        bool refused;  // by the delegate
        std::string bytes;
        std::function<void(ChildCaller&, Delegate&)> end;
    };
    const std::vector<Case> cases = {
        {"the caller exits", false, {}, [](ChildCaller& child, Delegate&) { child.end(); }},
        {"the service invalidates it", false, {},
         [](ChildCaller&, Delegate& delegate) {
             if (ConnectionPtr c = delegate.last()) c->invalidate();
         }},
        // A call without the value the service sent: refused, and the connection ends.
        {"a message is refused", false, encodeMessage(call), [](ChildCaller& child, Delegate&) { child.write(); }},
        {"the delegate refuses it", true, {}, [](ChildCaller&, Delegate&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delegate_->refuse = c.refused;
        const int asked = delegate_->asked;
        const int invalidated = delegate_->invalidated;
        ChildCaller child(path_, c.bytes);
        ASSERT_GT(child.pid(), 0);
        ASSERT_TRUE(MainLoop::runUntil([&] { return delegate_->asked == asked + 1; }, kDeadline));
        if (!c.refused) {
            // Taken: its socket and pidfd are what the count sees.
            ASSERT_TRUE(waitForHeld(child.pid(), Held{1, 1})) << heldOf(path_, child.pid());
        }
        c.end(child, *delegate_);
        if (!c.refused) {
            ASSERT_TRUE(MainLoop::runUntil([&] { return delegate_->invalidated == invalidated + 1; }, kDeadline));
        }
        // While the caller's process still exists (running, or not yet reaped).
        EXPECT_TRUE(waitForHeld(child.pid(), Held{0, 0})) << heldOf(path_, child.pid());
        EXPECT_TRUE(MainLoop::runUntil([&] { return delegate_->last() == nullptr; }, kDeadline))
            << "the listener still holds the ended connection";
        EXPECT_TRUE(listener_->connections().empty());
    }
}

}  // namespace
}  // namespace telvo::xpc
