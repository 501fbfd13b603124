// The logind watcher against a private system bus and a stand-in logind: the delay lock taken,
// handed to the will-sleep post and released only once the observers' holds are dropped, a new
// lock after the wake, signals believed only from logind, a missing or dropped bus or logind
// tolerated and followed again when it comes back (after the first delay once logind was
// followed, however long the start-up's back-off grew), and a sleep whose wake was lost with the
// bus or with logind ended by exactly one did-wake, after logind says the sleep is over.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PrivateSystemBus.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/workspace/SleepNotifications.h"
#include "platform/time/Clock.h"
#include "platform/workspace/logind/LogindSleepWatcher.h"
#include "support/TimeLimit.h"

namespace telvo::workspace {
namespace {

using dispatch::MainLoop;
using test::PrivateSystemBus;

constexpr double kDeadline = 30;

class LogindSleepWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        workspace::resetForTesting();
        char folder[] = "/tmp/telvo-logind-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        systemlog::setCaptureForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        });
        observers_.push_back(notificationCenter().addObserver(kWillSleepNotification, nullptr, nullptr,
                                                              [this](const notify::Notification&) {
                                                                  ++willSleeps_;
                                                                  hold_ = holdSleep();
                                                              }));
        observers_.push_back(notificationCenter().addObserver(kDidWakeNotification, nullptr, nullptr,
                                                              [this](const notify::Notification&) { ++didWakes_; }));
    }
    void TearDown() override {
        watcher_.reset();
        bus_.reset();
        workspace::resetForTesting();
        systemlog::setCaptureForTesting(nullptr);
        MainLoop::resetForTesting();
        if (!folder_.empty()) telvo::testing::runShell("rm -rf '" + folder_ + "'");
    }

    // The bus with logind on it, or a skip with the reason.
    bool startBusAndLogind() {
        bus_ = std::make_unique<PrivateSystemBus>(folder_);
        if (!bus_->failure().empty()) {
            skipReason_ = bus_->failure();
            return false;
        }
        skipReason_ = bus_->startLogind();
        return skipReason_.empty();
    }
    void startWatcher(double firstRetry = 1, double longestRetry = 60) {
        LogindSleepWatcher::Settings settings;
        settings.who = "Telvo Server test";
        settings.why = "testing";
        settings.firstRetrySeconds = firstRetry;
        settings.longestRetrySeconds = longestRetry;
        watcher_ = std::make_unique<LogindSleepWatcher>(settings);
        watcher_->start();
    }
    bool waitFor(const std::function<bool()>& done) { return MainLoop::runUntil(done, kDeadline); }
    bool waitForEvent(const std::string& line) {
        return waitFor([&] { return bus_->hasEvent(line); });
    }
    size_t logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex_);
        size_t n = 0;
        for (const auto& l : log_) n += l.find(part) != std::string::npos;
        return n;
    }

    // A sleep announced, then the bus killed with logind (the bus first: logind's going told on
    // it would be a change of owner), so that its PrepareForSleep(false) may be lost.
    void sleepThenDropTheBus() {
        ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing"));
        ASSERT_TRUE(bus_->emit(true));
        ASSERT_TRUE(waitFor([&] { return willSleeps_ == 1; }));
        hold_.reset();
        ASSERT_TRUE(waitForEvent("released 1"));
        bus_->stopBus(true);
        bus_->stopLogind();
        ASSERT_TRUE(waitFor([&] { return logged("The system bus connection was lost") == 1; }));
    }

    std::string folder_;
    std::string skipReason_;
    std::unique_ptr<PrivateSystemBus> bus_;
    std::unique_ptr<LogindSleepWatcher> watcher_;
    std::vector<notify::ObserverToken> observers_;
    std::atomic<int> willSleeps_{0}, didWakes_{0};
    std::shared_ptr<void> hold_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(LogindSleepWatcherTest, TheDelayLockIsReleasedOnlyAfterTheWillSleepHoldsAndRetakenAfterTheWake) {
    if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
    startWatcher();
    ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing")) << "no delay lock taken";
    ASSERT_TRUE(waitFor([&] { return watcher_->holdsInhibitor(); }));

    ASSERT_TRUE(bus_->emit(true));
    ASSERT_TRUE(waitFor([&] { return willSleeps_ == 1; }));
    EXPECT_FALSE(watcher_->holdsInhibitor());
    // The observer still holds the sleep: the lock is open.
    EXPECT_FALSE(bus_->released(1)) << "the lock was released before the observer was done";
    hold_.reset();
    EXPECT_TRUE(waitForEvent("released 1"));
    EXPECT_EQ(didWakes_, 0);

    ASSERT_TRUE(bus_->emit(false));
    ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; }));
    EXPECT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "no new lock after the wake";
    EXPECT_FALSE(bus_->released(2));

    // Stopped, the watcher lets go of its lock.
    watcher_->stop();
    EXPECT_TRUE(waitForEvent("released 2"));
    EXPECT_EQ(willSleeps_, 1);
}

// Any client of the system bus may send the signal, also to the watcher by its unique name,
// which no match rule filters: only logind's is believed.
TEST_F(LogindSleepWatcherTest, PrepareForSleepFromAnotherClientIsIgnored) {
    if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
    startWatcher();
    ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing"));
    ASSERT_TRUE(bus_->forge(true));
    ASSERT_TRUE(bus_->emit(true));
    ASSERT_TRUE(waitFor([&] { return willSleeps_ >= 1; }));
    hold_.reset();
    ASSERT_TRUE(bus_->forge(false));
    ASSERT_TRUE(bus_->emit(false));
    // Each forged signal reached the watcher before the real one that follows it.
    ASSERT_TRUE(waitFor([&] { return didWakes_ >= 1; }));
    MainLoop::runUntilIdle();
    EXPECT_EQ(willSleeps_, 1);
    EXPECT_EQ(didWakes_, 1);
    EXPECT_TRUE(waitForEvent("released 1"));
}

// logind comes up after the watcher: said once, then the lock is taken as it appears. When it
// goes, its lock is let go; a logind that comes back gives a new one.
TEST_F(LogindSleepWatcherTest, ALogindThatComesLaterOrAgainIsFollowed) {
    bus_ = std::make_unique<PrivateSystemBus>(folder_);
    if (!bus_->failure().empty()) GTEST_SKIP() << bus_->failure();
    startWatcher();
    ASSERT_TRUE(waitFor([&] { return logged("logind is not on the system bus") == 1; }));
    EXPECT_TRUE(watcher_->connected());
    const std::string why = bus_->startLogind();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing"));
    EXPECT_TRUE(waitFor([&] { return logged("logind is on the system bus") == 1; }));

    bus_->stopLogind();
    ASSERT_TRUE(waitFor([&] { return logged("logind is not on the system bus") == 2; }));
    EXPECT_FALSE(watcher_->holdsInhibitor());
    ASSERT_EQ(bus_->startLogind(), "");
    ASSERT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing"));
    ASSERT_TRUE(bus_->emit(true));
    EXPECT_TRUE(waitFor([&] { return willSleeps_ == 1; }));
    // Awake all along: no wake was made up.
    EXPECT_EQ(didWakes_, 0);
}

// No bus at first, then one; then it drops and comes back at the same address: each state is
// logged once, the watcher connects again within its bounded wait, and takes a new lock.
TEST_F(LogindSleepWatcherTest, ABusThatIsMissingOrDropsIsConnectedAgain) {
    bus_ = std::make_unique<PrivateSystemBus>(folder_);
    if (!bus_->failure().empty()) GTEST_SKIP() << bus_->failure();
    bus_->stopBus();
    startWatcher(0.05, 0.4);
    ASSERT_TRUE(waitFor([&] { return logged("No system bus at " + bus_->address()) == 1; }));
    ASSERT_TRUE(bus_->startBus());
    const std::string why = bus_->startLogind();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing"));
    EXPECT_TRUE(watcher_->connected());
    EXPECT_EQ(logged("No system bus at"), 1u) << "one line, not one per attempt";
    EXPECT_EQ(logged("Connected to the system bus"), 1u);

    bus_->stopLogind();
    bus_->stopBus();
    ASSERT_TRUE(waitFor([&] { return logged("The system bus connection was lost") == 1; }));
    EXPECT_FALSE(watcher_->holdsInhibitor());
    ASSERT_TRUE(bus_->startBus());
    ASSERT_EQ(bus_->startLogind(), "");
    ASSERT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing"));
    EXPECT_EQ(logged("Connected to the system bus"), 2u);
    EXPECT_EQ(logged("No system bus at"), 1u);
    ASSERT_TRUE(bus_->emit(true));
    EXPECT_TRUE(waitFor([&] { return willSleeps_ == 1; }));
    EXPECT_EQ(didWakes_, 0);
}

// No bus at start-up for long enough that the wait between attempts grows to its longest; then
// a session that follows logind and ends on a failed call (logind restarts and its
// PreparingForSleep cannot be read). The next attempt comes after the first delay, not the
// start-up's longest, and a sleep soon after is noticed. The waits are on the virtual clock.
TEST_F(LogindSleepWatcherTest, AFollowedSessionEndingOnAFailedCallIsFollowedAgainAfterTheFirstDelay) {
    bus_ = std::make_unique<PrivateSystemBus>(folder_);
    if (!bus_->failure().empty()) GTEST_SKIP() << bus_->failure();
    bus_->stopBus();
    platform::Clock::useVirtual(1.7e9);
    startWatcher(1, 8);
    const auto waitAfterAttempt = [&](int attempt) {
        return waitFor([&] { return watcher_->connectionAttempts() == attempt && watcher_->retryWait() > 0; });
    };
    std::vector<double> waits;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(waitAfterAttempt(attempt)) << "attempt " << attempt;
        waits.push_back(watcher_->retryWait());
        if (attempt < 5) platform::Clock::advance(waits.back());
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 8}));

    ASSERT_TRUE(bus_->startBus());
    const std::string why = bus_->startLogind();
    if (!why.empty()) GTEST_SKIP() << why;
    platform::Clock::advance(8);
    ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing"));
    EXPECT_EQ(watcher_->connectionAttempts(), 6);

    // logind restarts, and the watcher may not read whether the new one prepares for sleep.
    ASSERT_TRUE(bus_->refuse("Get", "org.freedesktop.login1", "org.freedesktop.DBus.Properties"));
    bus_->stopLogind();
    ASSERT_EQ(bus_->startLogind(), "");
    ASSERT_TRUE(waitFor([&] { return logged("Cannot follow logind on the system bus") == 1; }));
    ASSERT_TRUE(waitAfterAttempt(6));
    EXPECT_EQ(watcher_->retryWait(), 1.0) << "the wait after a followed session grew with the start-up's";

    ASSERT_TRUE(bus_->refuse(""));
    platform::Clock::advance(1);
    ASSERT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "not followed again after the first delay";
    ASSERT_TRUE(bus_->emit(true));
    ASSERT_TRUE(waitFor([&] { return willSleeps_ == 1; })) << "the sleep after the reconnection was not noticed";
    hold_.reset();
    ASSERT_TRUE(waitForEvent("released 2"));
    ASSERT_TRUE(bus_->emit(false));
    ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; }));
    EXPECT_EQ(watcher_->connectionAttempts(), 7);
}

// The machine woke while the bus was gone: the bus comes back without logind, which cannot be
// asked, so nothing is posted yet; logind comes back no longer preparing for sleep, and the
// wake is posted then, once, after the lock is taken again. The (false) that comes late posts
// nothing, and the next sleep and wake are followed as ever.
TEST_F(LogindSleepWatcherTest, AWakeLostWithTheBusIsPostedOnceWhenLogindSaysTheSleepIsOver) {
    if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
    startWatcher(0.05, 0.4);
    ASSERT_NO_FATAL_FAILURE(sleepThenDropTheBus());
    MainLoop::runUntilIdle();
    EXPECT_EQ(didWakes_, 0) << "a wake while there is no connection to have missed it on";

    ASSERT_TRUE(bus_->startBus());
    ASSERT_TRUE(waitFor([&] { return logged("logind is not on the system bus") == 1; }));
    MainLoop::runUntilIdle();
    EXPECT_EQ(didWakes_, 0) << "a wake posted with no logind to say the sleep was over";

    ASSERT_EQ(bus_->startLogind(false), "");
    ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; })) << "no wake once logind said it was not preparing";
    EXPECT_TRUE(bus_->hasEvent("preparing false"));
    EXPECT_TRUE(bus_->hasEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "no lock before the wake";
    EXPECT_EQ(logged("The wake after the last sleep was not announced"), 1u);

    // The late (false) is handled before the (true) after it: a second wake would come first.
    ASSERT_TRUE(bus_->emit(false));
    ASSERT_TRUE(bus_->emit(true));
    ASSERT_TRUE(waitFor([&] { return willSleeps_ == 2; }));
    MainLoop::runUntilIdle();
    EXPECT_EQ(didWakes_, 1) << "the late PrepareForSleep(false) posted a second wake";
    hold_.reset();
    ASSERT_TRUE(waitForEvent("released 2"));
    ASSERT_TRUE(bus_->emit(false));
    ASSERT_TRUE(waitFor([&] { return didWakes_ == 2; }));
    EXPECT_TRUE(waitForEvent("inhibit 3 sleep delay Telvo Server test|testing"));
    MainLoop::runUntilIdle();
    EXPECT_EQ(didWakes_, 2);
    EXPECT_EQ(logged("The wake after the last sleep was not announced"), 1u);
}

// The bus comes back within the sleep's delay, logind still preparing: no wake and no lock
// (which would hold the sleep up) until its PrepareForSleep(false), and then one wake.
TEST_F(LogindSleepWatcherTest, AReconnectWhileLogindPreparesForSleepWaitsForItsFalse) {
    if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
    startWatcher(0.05, 0.4);
    ASSERT_NO_FATAL_FAILURE(sleepThenDropTheBus());
    ASSERT_TRUE(bus_->startBus());
    ASSERT_EQ(bus_->startLogind(true), "");
    ASSERT_TRUE(waitForEvent("preparing true")) << "logind was not asked whether it prepares for sleep";
    MainLoop::runUntilIdle();
    EXPECT_EQ(didWakes_, 0) << "a wake posted while logind was still preparing for sleep";
    EXPECT_FALSE(bus_->hasEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "a lock taken while preparing";

    ASSERT_TRUE(bus_->emit(false));
    ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; })) << "no wake after PrepareForSleep(false)";
    EXPECT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "no lock after the wake";
    ASSERT_TRUE(bus_->emit(true));
    ASSERT_TRUE(waitFor([&] { return willSleeps_ == 2; }));
    MainLoop::runUntilIdle();
    EXPECT_EQ(didWakes_, 1);
    EXPECT_EQ(willSleeps_, 2);
    EXPECT_EQ(logged("The wake after the last sleep was not announced"), 0u);
}

// The bus and logind both come back while the watcher waits to connect again (its wait is on
// the virtual clock, so the order is the test's): logind is found and asked at the connect
// itself. Still preparing for sleep: neither a wake nor a lock (which would hold the sleep up)
// until its PrepareForSleep(false), then both. Past the sleep (its (false) lost with the bus):
// the lock taken, then the one wake, at once; a (false) that comes late posts no second one.
class LogindBackBeforeTheReconnectTest : public LogindSleepWatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogindBackBeforeTheReconnectTest, TheSleepEndsInOneWakeOnceLogindSaysItIsOver) {
    const bool preparing = GetParam();
    {
        if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
        platform::Clock::useVirtual(1.7e9);
        startWatcher(1, 8);
        ASSERT_NO_FATAL_FAILURE(sleepThenDropTheBus());
        ASSERT_TRUE(waitFor([&] { return watcher_->retryWait() > 0; })) << "the watcher does not wait to connect again";
        const int attempts = watcher_->connectionAttempts();
        ASSERT_TRUE(bus_->startBus());
        ASSERT_EQ(bus_->startLogind(preparing), "");
        platform::Clock::advance(watcher_->retryWait());
        const auto asked = [&] {
            size_t n = 0;
            for (const auto& line : bus_->events()) n += line.rfind("preparing ", 0) == 0;
            return n;
        };
        // Asked once at the first connect, once at this one.
        ASSERT_TRUE(waitFor([&] { return asked() == 2; })) << ::testing::PrintToString(bus_->events());
        EXPECT_TRUE(bus_->hasEvent(preparing ? "preparing true" : "preparing false"));
        EXPECT_EQ(watcher_->connectionAttempts(), attempts + 1);
        EXPECT_EQ(logged("logind is not on the system bus"), 0u) << "logind was not there at the connect";

        if (preparing) {
            MainLoop::runUntilIdle();
            EXPECT_EQ(didWakes_, 0) << "a wake posted while logind was still preparing for sleep";
            EXPECT_FALSE(bus_->hasEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "a lock taken while preparing";
            ASSERT_TRUE(bus_->emit(false));
            ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; })) << "no wake after PrepareForSleep(false)";
            EXPECT_EQ(logged("The wake after the last sleep was not announced"), 0u);
        } else {
            ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; })) << "no wake once logind said it was not preparing";
            // The lock is taken before the wake is posted.
            EXPECT_TRUE(bus_->hasEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "no lock before the wake";
            EXPECT_EQ(logged("The wake after the last sleep was not announced"), 1u);
            // The late (false) is handled before the (true) after it: a second wake would come first.
            ASSERT_TRUE(bus_->emit(false));
        }
        ASSERT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing")) << "no lock after the wake";
        ASSERT_TRUE(bus_->emit(true));
        ASSERT_TRUE(waitFor([&] { return willSleeps_ == 2; })) << "the next sleep was not followed";
        MainLoop::runUntilIdle();
        EXPECT_EQ(didWakes_, 1);
        EXPECT_EQ(watcher_->connectionAttempts(), attempts + 1);
    }
}

// logind restarts twice between PrepareForSleep(true) and (false), the connection staying, each
// new one still preparing for sleep: no wake at its going or its coming, one at the (false).
// When the last one is past the sleep, the wake is posted as it comes.
class LogindRestartsTwiceTest : public LogindSleepWatcherTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogindRestartsTwiceTest, ASleepThroughWhichLogindRestartsTwiceEndsInOneWake) {
    const bool preparingAtTheEnd = GetParam();
    {
        if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
        startWatcher();
        ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing"));
        ASSERT_TRUE(bus_->emit(true));
        ASSERT_TRUE(waitFor([&] { return willSleeps_ == 1; }));
        hold_.reset();
        ASSERT_TRUE(waitForEvent("released 1"));

        for (int restart = 1; restart <= 2; ++restart) {
            bus_->stopLogind();
            ASSERT_TRUE(waitFor([&] { return logged("logind is not on the system bus") == size_t(restart); }));
            const bool preparing = restart == 1 || preparingAtTheEnd;
            ASSERT_EQ(bus_->startLogind(preparing), "");
            ASSERT_TRUE(waitFor([&] { return logged("logind is on the system bus") == size_t(restart); }));
            // Each logind is asked once as it comes, the first at the watcher's connect.
            ASSERT_TRUE(waitFor([&] {
                size_t asked = 0;
                for (const auto& line : bus_->events()) asked += line.rfind("preparing ", 0) == 0;
                return asked == size_t(restart) + 1;
            })) << ::testing::PrintToString(bus_->events());
        }
        if (preparingAtTheEnd) {
            MainLoop::runUntilIdle();
            EXPECT_EQ(didWakes_, 0) << "a wake posted while logind was still preparing for sleep";
            ASSERT_TRUE(bus_->emit(false));
        }
        ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; }));
        ASSERT_TRUE(waitForEvent("inhibit 2 sleep delay Telvo Server test|testing"));
        EXPECT_TRUE(watcher_->connected());
        EXPECT_EQ(logged("The system bus connection was lost"), 0u);

        ASSERT_TRUE(bus_->emit(true));
        ASSERT_TRUE(waitFor([&] { return willSleeps_ == 2; }));
        hold_.reset();
        ASSERT_TRUE(bus_->emit(false));
        ASSERT_TRUE(waitFor([&] { return didWakes_ == 2; }));
        MainLoop::runUntilIdle();
        EXPECT_EQ(didWakes_, 2);
    }
}

// A bus that refuses logind's owner lookup, or the match rules, at a connect: the watcher does
// not take logind for absent but connects again, and follows logind once the bus allows it.
class LogindRefusedCallTest : public LogindSleepWatcherTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LogindRefusedCallTest, ARefusedOwnerLookupOrMatchRuleIsTriedAgain) {
    const std::string member = GetParam();
    {
        if (!startBusAndLogind()) GTEST_SKIP() << "no private system bus with a stand-in logind: " << skipReason_;
        ASSERT_TRUE(bus_->refuse(member));
        startWatcher(0.05, 0.2);
        ASSERT_TRUE(waitFor([&] { return logged("Cannot follow logind on the system bus") == 1; }));
        MainLoop::runUntilIdle();
        EXPECT_EQ(logged("logind is not on the system bus"), 0u) << "a refused call taken for logind's absence";
        EXPECT_FALSE(bus_->hasEvent("inhibit 1 sleep delay Telvo Server test|testing"));

        ASSERT_TRUE(bus_->refuse(""));
        ASSERT_TRUE(waitForEvent("inhibit 1 sleep delay Telvo Server test|testing")) << "not tried again";
        EXPECT_EQ(logged("Cannot follow logind on the system bus"), 1u) << "one line, not one per attempt";
        ASSERT_TRUE(bus_->emit(true));
        ASSERT_TRUE(waitFor([&] { return willSleeps_ == 1; })) << "the sleep after the refusal was not followed";
        hold_.reset();
        ASSERT_TRUE(bus_->emit(false));
        ASSERT_TRUE(waitFor([&] { return didWakes_ == 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(LastLogind, LogindRestartsTwiceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "StillPreparing" : "PastTheSleep"; });
INSTANTIATE_TEST_SUITE_P(AtTheReconnect, LogindBackBeforeTheReconnectTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "StillPreparing" : "PastTheSleep"; });
INSTANTIATE_TEST_SUITE_P(Refused, LogindRefusedCallTest, ::testing::Values("GetNameOwner", "AddMatch"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace telvo::workspace
