// The user-notification centre against a recording notification server on a private session
// bus: its delegate decides what is shown, and hears of a click on one of ours only, told by the
// server; a session bus that comes late, drops, or comes back elsewhere is connected to again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "SessionBus.h"
#include "agent/UserNotificationCenter.h"
#include "platform/dispatch/MainLoop.h"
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

}  // namespace
}  // namespace telvo::agent::test
