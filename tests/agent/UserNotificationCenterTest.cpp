// The user-notification centre against a recording notification server on a private session
// bus: its delegate decides what is shown, and hears of a click on one of ours only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpsTestServer.h"
#include "SessionBus.h"
#include "agent/UserNotificationCenter.h"
#include "platform/dispatch/MainLoop.h"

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

        // Another client's notification is not ours; ours reaches the delegate with its title.
        ASSERT_TRUE(bus.invoke(99, "default"));
        ASSERT_TRUE(bus.invoke(1, "default"));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !recorder.activated.empty(); }, 30));
        EXPECT_EQ(recorder.activated, std::vector<std::string>{"Loud"});

        // Without a delegate everything is shown.
        center.setDelegate(nullptr);
        EXPECT_TRUE(center.deliver("Quiet now shown", ""));
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return bus.shown().size() == 2; }, 30));
    }
    dispatch::MainLoop::resetForTesting();
    update::test::removeTree(folder);
}

}  // namespace
}  // namespace telvo::agent::test
