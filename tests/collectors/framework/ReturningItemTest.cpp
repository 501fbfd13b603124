// Items that go and come back: a gone item leaves its rings behind, and a key that returns is
// served the samples it had before it went, read back from the history files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "collectors/framework/HistoryFixture.h"
#include "collectors/framework/TestCollectors.h"

using namespace telvo;
using fwtest::kLocalDB;

namespace {

// The device collector with items that go: a key not in `liveKeys` is absent, and absent items
// expire after `expiry` seconds.
class ComingAndGoing : public fwtest::TestDevicesCollector {
public:
    static constexpr double kExpiry = 20;
    void updateStats() override {
        for (const auto& item : items())
            if (item) item->setExists(false);
        fwtest::TestDevicesCollector::updateStats();
        removeItemsAbsentFor(kExpiry);
    }
};

class ReturningItemTest : public fwtest::HistoryFixture {};

struct Kept {
    double id = 0;
    double rx = 0;
    double tx = 0;
};

TEST_F(ReturningItemTest, ANameBackAfterFifteenMinutesIsServedItsEarlierSamplesAtEveryLevel) {
    auto c = std::make_shared<ComingAndGoing>();
    startCollector(*c);
    // Sixteen hours: every level, the year level (52560 s) included, has stored samples.
    dispatch::MainLoop::runFor(16 * 3600.0);
    auto before = c->itemWithKey("en1");
    ASSERT_TRUE(before);
    std::map<int64_t, Kept> newest;
    std::map<int64_t, int64_t> heldBefore;
    // Level 8 is kept in the long-term file only.
    c->runDatabaseQueue();
    flush();
    const std::string longTerm = sql(fwtest::kLongTermDB, "SELECT sample || ' ' || rx || ' ' || tx FROM "
                                                          "testdeviceshistory WHERE uuid = 'en1' ORDER BY sample DESC "
                                                          "LIMIT 1");
    {
        char* rest = nullptr;
        newest[8].id = std::strtod(longTerm.c_str(), &rest);
        newest[8].rx = std::strtod(rest, &rest);
        newest[8].tx = std::strtod(rest, nullptr);
        ASSERT_GE(newest[8].id, 1) << longTerm;
    }
    for (int64_t level = 1; level <= 7; ++level) {
        const statsample s = before->sampleAtIndex(0, level);
        ASSERT_GE(s.sampleID, 1) << "level " << level << " has a sample";
        newest[level] = {s.sampleID, s.values[0], s.values[1]};
        for (int64_t slot = 0; slot < kSamplesPerLevel; ++slot)
            if (!before->sampleAtIndex(slot, level).empty) ++heldBefore[level];
    }
    std::weak_ptr<StatCollectorItem> gone = before;
    before.reset();

    // en1 goes for fifteen minutes: nothing of it is held meanwhile.
    c->liveKeys = {"en0"};
    dispatch::MainLoop::runFor(60);
    EXPECT_FALSE(c->itemWithKey("en1"));
    EXPECT_TRUE(gone.expired()) << "a gone item keeps no rings";
    dispatch::MainLoop::runFor(14 * 60);

    // Back: a request for it reads its history as after a start.
    c->liveKeys = {"en0", "en1"};
    dispatch::MainLoop::runFor(30);
    auto back = c->itemWithKey("en1");
    ASSERT_TRUE(back);
    Value request(ValueDictionary{{"samples", Value("0|0|0|0|0|0|0|0|0")}, {"keys", Value("en1")}, {"protocol", NSInt(3)}});
    c->xmlNodesFromAttributes(request);
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !c->loadingHistory(); }, 60));
    ASSERT_TRUE(back->loadedHistory());
    for (int64_t level = 1; level <= 8; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Kept& kept = newest[level];
        bool found = false;
        for (int64_t s = 0; s < kSamplesPerLevel && !found; ++s) {
            const statsample slot = back->sampleAtIndex(s, level);
            if (slot.sampleID != kept.id) continue;
            found = true;
            EXPECT_EQ(slot.empty, 0);
            EXPECT_DOUBLE_EQ(slot.values[0], kept.rx);
            EXPECT_DOUBLE_EQ(slot.values[1], kept.tx);
        }
        EXPECT_TRUE(found) << "sample " << kept.id << " is back";
        // Older samples come with it: all it held that are still within the level's reach
        // (the intervals it was away take their part of the reach).
        int64_t held = 0;
        for (int64_t s = 0; s < kSamplesPerLevel; ++s)
            if (!back->sampleAtIndex(s, level).empty) ++held;
        if (level <= 7) {
            const int64_t away = int64_t(c->idForInterval(level) - kept.id);
            EXPECT_GE(held, std::min(heldBefore[level], kSamplesPerLevel - away));
        }
    }
    // The reply carries them.
    Value level1(ValueDictionary{{"sampleKey", Value(newest[1].id - 1)}, {"index", NSInt(1)}, {"protocol", NSInt(3)},
                                 {"keys", Value("en1")}});
    bool served = false;
    for (const Value& entry : c->xmlSampleItemsFromAttributes(level1))
        for (const Value& sample : entry["samples"].array())
            served = served || sample["id"].stringValue() == std::to_string(int64_t(newest[1].id));
    EXPECT_TRUE(served);
    c->cleanup();
}

}  // namespace
