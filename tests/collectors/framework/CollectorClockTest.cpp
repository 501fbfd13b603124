// The one-second clock on the virtual clock: whole seconds, re-aiming, votes, delegates,
// stopping, and the level advance it drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "collectors/framework/TestCollectors.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/time/Clock.h"

using namespace telvo;
using telvo::fwtest::TestValuesCollector;

namespace {

// A whole second. SetUp starts the clock a quarter second past it, so the first tick falls at
// kStart + 1.
constexpr double kStart = 1700000000.0;

class CollectorClockTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::useVirtual(kStart + 0.25); }
    void TearDown() override {
        dispatch::MainLoop::runUntilIdle();
        platform::Clock::useReal();
    }
};

// A delegate that records every mode it is told of. `answers` says whether it takes part in the
// vote on sampling, and `vote` is its answer.
struct Voter : StatCollectorDelegate {
    bool answers = false;
    bool vote = false;
    std::vector<int64_t> modes;
    bool respondsToShouldUpdateStateForSequence() const override { return answers; }
    bool collectorShouldUpdateStateForSequence(StatCollector&, int64_t) override { return vote; }
    bool respondsToUpdatedForMode() const override { return true; }
    void collectorUpdatedForMode(StatCollector&, int64_t mode) override { modes.push_back(mode); }
};

TEST_F(CollectorClockTest, TicksFallOnWholeSeconds) {
    auto c = std::make_shared<TestValuesCollector>(2);
    c->startLogging();
    dispatch::MainLoop::runFor(10.0);
    // Ten seconds from kStart + 0.25 pass the ticks at kStart + 1 through kStart + 10.
    ASSERT_EQ(c->samplesTaken, 10);
    for (size_t i = 0; i < c->sampleTimes.size(); ++i) EXPECT_EQ(c->sampleTimes[i], kStart + 1 + double(i));
    // The level-0 number starts at 1 and grows by one per sample, so 10 samples give 11.
    EXPECT_EQ(c->idForInterval(0), 11) << "level 0 starts at 1 and counts samples";
    EXPECT_EQ(c->updateSequence(), 10);
    // Slot 0 holds the newest sample, taken at kStart + 10.
    EXPECT_EQ(c->sampleAtIndex(0, 0).values[1], fwtest::valuesSampleValue(kStart + 10, 1));
}

TEST_F(CollectorClockTest, StartCloseToAWholeSecondAimsAtTheNextButOne) {
    // Starting 0.05 s before a whole second, the collector skips kStart + 1 and aims at kStart +
    // 2.
    platform::Clock::useVirtual(kStart + 0.95);
    auto c = std::make_shared<TestValuesCollector>(1);
    c->startLogging();
    dispatch::MainLoop::runFor(2.2);
    ASSERT_FALSE(c->sampleTimes.empty());
    EXPECT_EQ(c->sampleTimes[0], kStart + 2);
}

// A collector whose sample moves the wall clock, as a slow sample or a clock change would.
struct JumpingCollector : TestValuesCollector {
    double jumpAt = 0;
    double jumpTo = 0;
    JumpingCollector() : TestValuesCollector(1) {}
    void updateStats() override {
        TestValuesCollector::updateStats();
        // Moves the clock from inside the sample taken at jumpAt, as if that sample had run long.
        if (sampleIndex(0).time == jumpAt) platform::Clock::setVirtualNow(jumpTo);
    }
};

TEST_F(CollectorClockTest, ALateTickIsReaimedNotMadeUp) {
    auto c = std::make_shared<JumpingCollector>();
    c->jumpAt = kStart + 2;
    // The clock reads kStart + 5.2 when the kStart + 2 tick ends. The seconds at 3, 4 and 5 are
    // skipped rather than sampled in a burst, and the next tick falls at kStart + 7.
    c->jumpTo = kStart + 2 + 3.2;  // this tick ends 3 s late
    c->startLogging();
    dispatch::MainLoop::runFor(8.0);
    ASSERT_GE(c->sampleTimes.size(), 3u);
    EXPECT_EQ(c->sampleTimes[0], kStart + 1);
    EXPECT_EQ(c->sampleTimes[1], kStart + 2);
    EXPECT_EQ(c->sampleTimes[2], kStart + 7) << "the whole second after the coming one, no burst";
}

TEST_F(CollectorClockTest, AClockThatRunsAheadIsPulledBack) {
    auto c = std::make_shared<JumpingCollector>();
    c->jumpAt = kStart + 2;
    // The clock drops to kStart - 20.5. Rounding up gives kStart - 20, plus one second gives the
    // expected kStart - 19.
    c->jumpTo = kStart - 20.5;  // the system time moved back
    c->startLogging();
    dispatch::MainLoop::runFor(4.0);
    ASSERT_GE(c->sampleTimes.size(), 3u);
    EXPECT_EQ(c->sampleTimes[2], kStart - 19) << "aimed at now rounded up + 1 s";
}

TEST_F(CollectorClockTest, DelegatesVoteOnSampling) {
    struct Case {
        const char* what;
        bool addDelegate;
        bool answers;
        bool vote;
        bool samples;
    } cases[] = {
        {"no delegates: every tick samples", false, false, false, true},
        {"a delegate that does not answer: no tick samples", true, false, false, false},
        {"a delegate that says no", true, true, false, false},
        {"a delegate that says yes", true, true, true, true},
    };
    for (const auto& k : cases) {
        platform::Clock::useVirtual(kStart + 0.25);
        auto c = std::make_shared<TestValuesCollector>(1);
        auto voter = std::make_shared<Voter>();
        voter->answers = k.answers;
        voter->vote = k.vote;
        // Without a delegate every tick samples. A delegate that does not take part in the vote
        // stops sampling, just as a "no" does. The tick count in updateSequence grows either way.
        if (k.addDelegate) {
            c->addDelegate(voter);
            // The same delegate added twice is held once.
            c->addDelegate(voter);  // added once
            EXPECT_EQ(c->delegates().size(), 1u);
        }
        c->startLogging();
        dispatch::MainLoop::runFor(5.0);
        EXPECT_EQ(c->samplesTaken, k.samples ? 5 : 0) << k.what;
        EXPECT_EQ(c->updateSequence(), 5) << k.what << ": ticks are counted either way";
        c->cleanup();
        // After cleanup the run lets any pending tick pass before the next case resets the clock.
        dispatch::MainLoop::runFor(2.0);
    }
}

TEST_F(CollectorClockTest, DelegatesHearOfEveryDueLevel) {
    auto c = std::make_shared<TestValuesCollector>(1);
    auto voter = std::make_shared<Voter>();
    voter->answers = true;
    voter->vote = true;
    c->addDelegate(voter);
    c->startLogging();
    // Level 1 advances every 6 s, so 150 s give about 25 mode-1 reports; the test asks for at
    // least 23, which allows for where the run starts.
    dispatch::MainLoop::runFor(150.0);
    int hour = 0, day = 0;
    for (int64_t m : voter->modes) {
        hour += m == 1;
        day += m == 2;
    }
    EXPECT_GE(hour, 23);
    EXPECT_GE(day, 1);
    // Calling the finish block directly reports mode 0 to the delegates.
    c->updaterFinishBlock()(*c);
    EXPECT_EQ(voter->modes.back(), 0) << "the default finish block sends mode 0";
    c->removeDelegate(voter);
    EXPECT_TRUE(c->delegates().empty());
}

TEST_F(CollectorClockTest, AfterCleanupThePendingTickDoesNothing) {
    auto c = std::make_shared<TestValuesCollector>(1);
    c->startLogging();
    dispatch::MainLoop::runFor(3.0);
    c->cleanup();
    // After cleanup the collector reports itself stopped, and the tick already scheduled takes no
    // sample.
    EXPECT_TRUE(c->stopped());
    dispatch::MainLoop::runFor(10.0);
    EXPECT_EQ(c->samplesTaken, 3);
}

TEST_F(CollectorClockTest, DestroyingARunningCollectorIsSafe) {
    auto c = std::make_shared<TestValuesCollector>(1);
    c->startLogging();
    dispatch::MainLoop::runFor(2.0);
    // The last owner is dropped while a tick is still scheduled; the run that follows must go on
    // without the collector.
    c.reset();
    dispatch::MainLoop::runFor(3.0);  // the pending tick finds no collector
}

TEST_F(CollectorClockTest, LevelsAverageTheirSourcesAsTheyAdvance) {
    auto c = std::make_shared<TestValuesCollector>(1);
    c->startLogging();
    dispatch::MainLoop::runFor(300.0);
    // Level 1: six one-second samples per interval; its newest sample is their mean.
    sampleindexconfig hour = c->sampleIndex(1);
    statsample newest = c->sampleAtIndex(0, 1);
    EXPECT_EQ(newest.sampleID, hour.sampleID);
    EXPECT_EQ(newest.empty, 0);
    double expect = 0;
    // Level 1's newest sample is the mean of the six level-0 values at hour.time - 5 through
    // hour.time. With hour.time = t, that is the values at t-5, t-4, ..., t, divided by 6.
    for (int k = 0; k < 6; ++k) expect += fwtest::valuesSampleValue(hour.time - 5 + k, 0);
    EXPECT_DOUBLE_EQ(newest.values[0], expect / 6);
    // Level 2 averages level 1.
    EXPECT_EQ(c->sampleAtIndex(0, 2).empty, 0);
    EXPECT_GT(c->idForInterval(2), 0);
    // Level 8 keeps number 0 here because no long-term path is set.
    EXPECT_EQ(c->idForInterval(8), 0) << "no long-term file: level 8 never advances";
}

TEST_F(CollectorClockTest, AutomaticUpdatesOffFreezesTheLevels) {
    auto c = std::make_shared<TestValuesCollector>(1);
    c->setAutomaticSampleUpdates(false);
    c->startLogging();
    dispatch::MainLoop::runFor(30.0);
    EXPECT_EQ(c->samplesTaken, 30);
    // With automatic updates off, every tick still samples (30 in 30 s), but level 1 never moves
    // from 0.
    EXPECT_EQ(c->idForInterval(1), 0);
}

TEST_F(CollectorClockTest, GapFillingAfterALongPause) {
    const double now = platform::Clock::now();
    auto c = std::make_shared<TestValuesCollector>(1);
    for (int64_t level = 1; level <= 8; ++level) {
        sampleindexconfig* rec = c->sampleIndexRecord(level);
        // Each level from 1 to 8 is set 700 of its own intervals in the past, with number 10, and
        // due one interval after that.
        rec->time = std::floor(now) - 700 * rec->interval;
        rec->nextTime = rec->time + rec->interval;
        rec->sampleID = 10;
    }
    c->fillGaps();
    for (int64_t level : {1L, 8L}) {
        sampleindexconfig rec = c->sampleIndex(level);
        // Each missed interval adds one to the number, 10 + 700 at both the shortest and the
        // longest level. The level is flagged as filling a gap, and its next due time is no longer
        // in the past.
        EXPECT_EQ(rec.sampleID, 10 + 700) << level << ": the number grows by every missed interval";
        EXPECT_EQ(rec.fillingGap, 1);
        EXPECT_GE(rec.nextTime, now);
    }
    int stored = 0;
    // Only slots with a number above 0 are counted. A level-1 ring holds kSamplesPerLevel slots,
    // and the test accepts 601 to 603 numbered entries; the newest is an empty interval.
    for (int s = 0; s < kSamplesPerLevel; ++s) stored += c->sampleAtIndex(s, 1).sampleID > 0;
    EXPECT_LE(stored, 603);
    EXPECT_GE(stored, 601);
    EXPECT_EQ(c->sampleAtIndex(0, 1).empty, 1) << "intervals inside the pause are empty";
    EXPECT_EQ(c->longTermSamples.size(), size_t(kSamplesPerLevel)) << "level 8 gets the newest 602 missed intervals";
    auto never = std::make_shared<TestValuesCollector>(1);
    never->fillGaps();
    // A collector whose levels have time 0 is left alone by fillGaps, so its level-1 number stays
    // at 1.
    EXPECT_EQ(never->idForInterval(1), 1) << "a level whose time is 0 is left alone";
}

}  // namespace

namespace {

struct ThreadedCollector : TestValuesCollector {
    ThreadedCollector() : TestValuesCollector(1) {}
    // Sampling is moved off the main queue; updateStats runs wherever the collector dispatches it.
    bool threadedUpdating() const override { return true; }
    void updateStats() override {
        TestValuesCollector::updateStats();
        auto q = dispatch::Queue::current();
        // Marks the sample as run on the main side if there is no current queue or the current
        // queue is the main one.
        if (!q || q->isMain()) onMain = true;
        // Calls the finish block itself, once per sample. That block is what reports mode 0 to the
        // delegates, five times in five seconds.
        updaterFinishBlock()(*this);
    }
    std::atomic<bool> onMain{false};
};

TEST_F(CollectorClockTest, ThreadedUpdatingSamplesOffTheMainQueue) {
    auto c = std::make_shared<ThreadedCollector>();
    auto voter = std::make_shared<Voter>();
    voter->answers = true;
    voter->vote = true;
    c->addDelegate(voter);
    c->startLogging();
    dispatch::MainLoop::runFor(5.0);
    EXPECT_EQ(c->samplesTaken, 5);
    EXPECT_FALSE(c->onMain) << "the sampling step runs on the global queue";
    EXPECT_EQ(std::count(voter->modes.begin(), voter->modes.end(), 0), 5)
        << "the finish block tells the delegates on the main queue";
    // Five samples after the starting number of 1 give 6.
    EXPECT_EQ(c->idForInterval(0), 6);
    c->cleanup();
}

}  // namespace
