// A restart decades after the newest stored rows (a machine that started with its clock in
// 1970 and was set right later): the gap is filled within each ring's reach, and the levels
// go on numbered and scheduled as if every interval had been walked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "collectors/framework/HistoryFixture.h"
#include "collectors/framework/TestCollectors.h"

using namespace telvo;
using fwtest::kLocalDB;
using fwtest::kLongTermDB;

namespace {

class LongGapTest : public fwtest::HistoryFixture {};

TEST_F(LongGapTest, RowsDatedDecadesBackFillABoundedGapAndTheLevelsGoOnAsIfWalked) {
    const double past = 1000000.5;  // January 1970
    platform::Clock::useVirtual(past);
    {
        auto first = std::make_shared<fwtest::TestValuesCollector>(2);
        startCollector(*first);
        dispatch::MainLoop::runFor(3600);
        first->runDatabaseQueue();
        first->cleanup();
        dispatch::MainLoop::runUntilIdle();
        flush();
        HistoryDatabaseController::resetForTesting();
    }
    const std::string prefixes[9] = {"", "hour_", "day_", "week_", "month_", "threemonth_", "sixmonth_", "year_", ""};
    auto table = [&](int64_t level) { return prefixes[level] + "testvalueshistory"; };
    auto file = [&](int64_t level) { return level == 8 ? kLongTermDB : kLocalDB; };
    struct Stored {
        double sample = 0, time = 0;
    } stored[9];
    for (int64_t level = 1; level <= 8; ++level) {
        const std::string newest =
            sql(file(level), "SELECT sample || ' ' || time FROM " + table(level) + " ORDER BY sample DESC LIMIT 1");
        char* rest = nullptr;
        stored[level].sample = std::strtod(newest.c_str(), &rest);
        stored[level].time = std::strtod(rest, nullptr);
        ASSERT_GT(stored[level].time, 0) << "level " << level << ": " << newest;
    }

    platform::Clock::useVirtual(kStart + 0.5);  // 2023
    auto again = std::make_shared<fwtest::TestValuesCollector>(2);
    startCollector(*again);
    again->runDatabaseQueue();
    flush();
    const double now = platform::Clock::now();
    for (int64_t level = 1; level <= 8; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const double interval = kSampleLevelIntervals[level];
        const double nextAfterStored = stored[level].time + interval;
        const double due = std::ceil((now - nextAfterStored) / interval);
        ASSERT_GT(due, 1e4) << "decades of intervals";
        // Numbered and scheduled as the interval-by-interval walk left them.
        const sampleindexconfig rec = again->sampleIndex(level);
        EXPECT_EQ(rec.sampleID, stored[level].sample + due);
        EXPECT_EQ(rec.time, nextAfterStored + (due - 1) * interval);
        EXPECT_EQ(rec.nextTime, nextAfterStored + due * interval);
        // The newest gap rows are those of the walk; no more than a ring's reach was written.
        const std::string newest = sql(file(level), "SELECT sample || '|' || time || '|' || empty FROM " + table(level) +
                                                        " ORDER BY sample DESC LIMIT 1");
        EXPECT_EQ(newest, std::to_string(long(rec.sampleID)) + "|" + std::to_string(long(rec.time)) + ".0|1");
        const long added = sqlNumber(file(level), "SELECT count(*) FROM " + table(level) + " WHERE sample > " +
                                                      std::to_string(long(stored[level].sample)));
        EXPECT_GE(added, level == 8 ? kSamplesPerLevel : 1);
        EXPECT_LE(added, kSamplesPerLevel + 1);
        const std::string oldestAdded =
            sql(file(level), "SELECT min(time) FROM " + table(level) + " WHERE sample > " +
                                 std::to_string(long(stored[level].sample)));
        EXPECT_GE(std::atof(oldestAdded.c_str()), now - (kSamplesPerLevel + 1) * interval) << oldestAdded;
    }
    // Samples go on from there.
    const double hourBefore = again->idForInterval(1);
    dispatch::MainLoop::runFor(60);
    EXPECT_EQ(again->idForInterval(1), hourBefore + 10);
    EXPECT_EQ(again->sampleAtIndex(0, 1).empty, 0);
    again->cleanup();
}

}  // namespace
