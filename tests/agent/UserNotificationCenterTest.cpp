// The user-notification centre against a recording notification server on a private session
// bus: its delegate decides what is shown, and hears of a click on one of ours only, told by the
// server; a session bus that comes late, drops, or comes back elsewhere is connected to again;
// without an address in the environment the bus is found in the login's runtime folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "SessionBus.h"
#include "agent/UserNotificationCenter.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::agent::test {
namespace {

class Recorder : public UserNotificationCenterDelegate {
public:
    bool userNotificationCenterShouldPresentNotification(UserNotificationCenter&, const std::string& title) override {
        asked.push_back(title);
        return title.rfind("Quiet", 0) != 0;
    }
    void userNotificationCenterDidActivateNotification(UserNotificationCenter&, const std::string& title) override {
        activated.push_back(title);
    }
    std::vector<std::string> asked, activated;
};

TEST(UserNotificationCenterTest, TheDelegateDecidesWhatIsShownAndHearsOfClicksOnOurs) {
    dispatch::MainLoop::resetForTesting();
    const std::string folder = update::test::makeTemporaryFolder("telvo-notify-");
    ASSERT_FALSE(folder.empty());
    {
        SessionBus bus(folder);
        if (!bus.failure().empty()) {
            update::test::removeTree(folder);
            GTEST_SKIP() << "no private session bus: " << bus.failure();
        }
        Recorder recorder;
        UserNotificationCenter center;
        center.setDelegate(&recorder);

        EXPECT_FALSE(center.deliver("Quiet please", "not for the screen"));
        EXPECT_TRUE(center.deliver("Loud", "for the screen"));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !bus.shown().empty(); }, 30));
        ASSERT_EQ(bus.shown().size(), 1u);
        EXPECT_EQ(bus.shown()[0], "1\tTelvo Server\tLoud\tfor the screen\tdefault,Open");
        EXPECT_EQ(recorder.asked, (std::vector<std::string>{"Quiet please", "Loud"}));

        // Another client's notification is not ours, nor is a click told by anyone but the
        // server; ours reaches the delegate with its title.
        ASSERT_TRUE(bus.forgeClick(1, "default"));
        ASSERT_TRUE(bus.invoke(99, "default"));
        ASSERT_TRUE(bus.invoke(1, "default"));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !recorder.activated.empty(); }, 30));
        // The answer to a later notification comes after every click above.
        EXPECT_TRUE(center.deliver("Loud again", ""));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return center.deliveredIds().size() == 2; }, 30));
        dispatch::MainLoop::runUntilIdle();
        EXPECT_EQ(recorder.activated, std::vector<std::string>{"Loud"});

        // Without a delegate everything is shown.
        center.setDelegate(nullptr);
        EXPECT_TRUE(center.deliver("Quiet now shown", ""));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return bus.shown().size() == 3; }, 30));
    }
    dispatch::MainLoop::resetForTesting();
    update::test::removeTree(folder);
}

TEST(UserNotificationCenterTest, TheNextNotificationReachesABusThatCameLateOrCameBackElsewhere) {
    dispatch::MainLoop::resetForTesting();
    const std::string folder = update::test::makeTemporaryFolder("telvo-notify-");
    ASSERT_FALSE(folder.empty());
    {
        WithoutVariable address("DBUS_SESSION_BUS_ADDRESS"), runtime("XDG_RUNTIME_DIR");
        // No login's runtime folder either, whatever the host has.
        fs::setRootForTesting(folder);
        struct Unroot {
            ~Unroot() { fs::setRootForTesting(""); }
        } unroot;
        // Main thread only: the centre logs on the main queue.
        std::vector<std::string> lines;
        systemlog::setCaptureForTesting([&](const std::string& line) { lines.push_back(line); });
        struct Uncapture {
            ~Uncapture() { systemlog::setCaptureForTesting(nullptr); }
        } uncapture;
        auto gone = [&] {
            size_t n = 0;
            for (const auto& l : lines) n += l == "The session bus for notifications is gone";
            return n;
        };
        Recorder recorder;
        UserNotificationCenter center;
        center.setDelegate(&recorder);

        // The agent started before the session bus.
        EXPECT_FALSE(center.deliver("Too early", ""));
        auto first = std::make_unique<SessionBus>(folder + "/first");
        if (!first->failure().empty()) {
            const std::string why = first->failure();
            first.reset();
            update::test::removeTree(folder);
            GTEST_SKIP() << "no private session bus: " << why;
        }
        EXPECT_TRUE(center.deliver("Once the bus is there", ""));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return first->shown().size() == 1; }, 30));
        EXPECT_EQ(first->shown()[0], "1\tTelvo Server\tOnce the bus is there\t\tdefault,Open");
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return center.deliveredIds().count(1) == 1; }, 30));

        // The bus goes; its address is still in the environment and nothing answers there.
        first->stop();
        EXPECT_FALSE(center.deliver("While it is gone", ""));
        EXPECT_EQ(gone(), 1u);
        EXPECT_FALSE(center.deliver("Still gone", ""));
        EXPECT_TRUE(center.deliveredIds().empty());

        // It comes back listening elsewhere: the next notification is shown there.
        SessionBus second(folder + "/second");
        ASSERT_TRUE(second.failure().empty()) << second.failure();
        ASSERT_NE(second.address(), first->address());
        EXPECT_TRUE(center.deliver("Back", "again"));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return second.shown().size() == 1; }, 30));
        EXPECT_EQ(second.shown()[0], "1\tTelvo Server\tBack\tagain\tdefault,Open");
        // Its server numbers afresh: its id 1 is the notification it showed, not the old bus's.
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return center.deliveredIds().count(1) == 1; }, 30));
        ASSERT_TRUE(second.invoke(1, "default"));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !recorder.activated.empty(); }, 30));
        EXPECT_EQ(recorder.activated, std::vector<std::string>{"Back"});

        // The bus drops while the centre waits on the main queue: the read source hears its end,
        // and the notification after the next start is shown.
        second.stop();
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return gone() == 2; }, 30));
        SessionBus third(folder + "/third");
        ASSERT_TRUE(third.failure().empty()) << third.failure();
        EXPECT_TRUE(center.deliver("Third", ""));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return third.shown().size() == 1; }, 30));
        EXPECT_EQ(first->shown().size(), 1u);
        EXPECT_EQ(second.shown().size(), 1u);
        EXPECT_EQ(gone(), 2u);
    }
    dispatch::MainLoop::resetForTesting();
    update::test::removeTree(folder);
}

// A socket file at the path (nothing listens on it), owned by `owner`.
bool makeSocketFile(const std::string& path, uid_t owner) {
    std::error_code made;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), made);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    path.copy(address.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound && lchown(path.c_str(), owner, owner) == 0;
}

// With neither DBUS_SESSION_BUS_ADDRESS nor a bus in $XDG_RUNTIME_DIR, the centre looks in the
// login's runtime folder "/run/user/<uid>" (under the file-system root): a socket of ours
// there serves, anything else does not.
TEST(UserNotificationCenterTest, WithoutAnAddressTheBusOfTheLoginsRuntimeFolderServes) {
    dispatch::MainLoop::resetForTesting();
    const std::string folder = update::test::makeTemporaryFolder("telvo-notify-");
    ASSERT_FALSE(folder.empty());
    const std::string root = folder + "/root";
    const std::string runtime = "/run/user/" + std::to_string(getuid());
    const std::string fallback = root + runtime + "/bus";
    {
        WithoutVariable address("DBUS_SESSION_BUS_ADDRESS"), xdg("XDG_RUNTIME_DIR");
        fs::setRootForTesting(root);
        struct Unroot {
            ~Unroot() { fs::setRootForTesting(""); }
        } unroot;
        const uid_t other = getuid() == 0 ? 4242 : getuid();
        const std::string xdgFolder = folder + "/xdg";
        struct Case {
            const char* what;
            std::function<bool()> prepare;
            const char* xdgRuntime;  // null: unset
            std::string expected;
        };
        const std::vector<Case> cases = {
            {"nothing there", [] { return true; }, nullptr, ""},
            {"a plain file",
             [&] {
                 std::filesystem::create_directories(root + runtime);
                 return bool(std::ofstream(fallback));
             },
             nullptr, ""},
            {"another user's socket",
             [&] {
                 unlink(fallback.c_str());
                 return getuid() == 0 && makeSocketFile(fallback, other);
             },
             nullptr, ""},
            {"our socket",
             [&] {
                 unlink(fallback.c_str());
                 return makeSocketFile(fallback, getuid());
             },
             nullptr, "unix:path=" + fallback},
            {"our socket, $XDG_RUNTIME_DIR without one",
             [&] { return std::filesystem::create_directories(xdgFolder); }, "xdg", "unix:path=" + fallback},
            {"$XDG_RUNTIME_DIR's socket first", [&] { return makeSocketFile(xdgFolder + "/bus", geteuid()); }, "xdg",
             "unix:path=" + xdgFolder + "/bus"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (!c.prepare()) {
                // Only the other user's socket needs root to be made.
                EXPECT_NE(getuid(), 0u);
                continue;
            }
            if (c.xdgRuntime) setenv("XDG_RUNTIME_DIR", xdgFolder.c_str(), 1);
            else unsetenv("XDG_RUNTIME_DIR");
            EXPECT_EQ(UserNotificationCenter::sessionBusAddress(), c.expected);
        }
        unsetenv("XDG_RUNTIME_DIR");

        // A real bus there: the notification is shown on it.
        unlink(fallback.c_str());
        SessionBus bus(folder + "/bus", fallback);
        if (!bus.failure().empty()) {
            const std::string why = bus.failure();
            update::test::removeTree(folder);
            GTEST_SKIP() << "no private session bus: " << why;
        }
        // The bus's own helper named it in the environment for its server: the centre must find
        // it without.
        WithoutVariable named("DBUS_SESSION_BUS_ADDRESS");
        UserNotificationCenter center;
        EXPECT_TRUE(center.deliver("Found", "in the runtime folder"));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return bus.shown().size() == 1; }, 30));
        EXPECT_EQ(bus.shown()[0], "1\tTelvo Server\tFound\tin the runtime folder\tdefault,Open");
    }
    dispatch::MainLoop::resetForTesting();
    update::test::removeTree(folder);
}

}  // namespace
}  // namespace telvo::agent::test
