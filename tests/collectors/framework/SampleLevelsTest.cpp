// Rings, slot writing, acceptance of new samples, averaging and clearing.
#include <gtest/gtest.h>

#include "collectors/framework/SampleTypes.h"
#include "collectors/framework/StatCollector.h"
#include "collectors/framework/TestCollectors.h"
#include "platform/time/Clock.h"

using namespace telvo;
using telvo::fwtest::TestValuesCollector;

namespace {

// Exercises the nine per-level sample rings that collectors and their items hold, under a virtual
// clock so every time-dependent result repeats. Tests write slots directly through
// `storageForType` and read them back through `sampleAtIndex`, `sampleIndex` and
// `averagesForIndex`. They check that `PushSamples` shifts a ring while keeping slot 0, which
// samples `addSample` accepts by number, how a dictionary maps into a slot, windowed averages,
// clearing, starting values and the per-level updated flag. Each test builds its own collectors,
// so no ring state carries between tests. `sample` wraps a brace list into the dictionary `Value`
// that `addSample` takes.
Value sample(std::initializer_list<std::pair<const std::string, Value>> entries) {
    return Value(ValueDictionary(entries));
}

class SampleLevelsTest : public ::testing::Test {
protected:
    // A fixed clock makes the collector's average "time" equal a known `Clock::now()`, and
    // `TearDown` puts the real clock back for later suites.
    void SetUp() override { platform::Clock::useVirtual(1700000000.0); }
    void TearDown() override { platform::Clock::useReal(); }
};

TEST_F(SampleLevelsTest, PushSamplesShiftsByOneAndKeepsSlotZero) {
    auto c = std::make_shared<TestValuesCollector>(2);
    SampleRing ring = c->storageForType(0);
    // Every slot gets distinct contents, so any shift shows up. For example, slot 3 holds id 997,
    // time 4997, empty 1 and values 3 and -3; odd slots are empty.
    auto fillRing = [&] {
        for (int s = 0; s < kSamplesPerLevel; ++s) {
            ring[s].sampleID = 1000 - s;
            ring[s].time = 5000 - s;
            ring[s].empty = s % 2;
            ring[s].values[0] = s;
            ring[s].values[1] = -s;
        }
    };
    fillRing();
    // With a count of 2, slot 0 keeps a copy of its own contents and both of its values, and slot
    // s takes what slot s-1 held.
    PushSamples(ring, 2);
    EXPECT_EQ(ring[0].sampleID, 1000);  // slot 0 reads as before
    EXPECT_EQ(ring[0].time, 5000);
    EXPECT_EQ(ring[0].empty, 0);
    EXPECT_EQ(ring[0].values[0], 0);
    EXPECT_EQ(ring[0].values[1], 0);
    // Compares the value pointers. Slot 0 must own a separate array, or the writes below would
    // change the sample that moved to slot 1.
    EXPECT_NE(ring[0].values, ring[1].values) << "slot 0 is a slot of its own, not an alias of slot 1";
    for (int s = 1; s < kSamplesPerLevel; ++s) {  // slot s holds what slot s-1 held; old slot 601 is gone
        ASSERT_EQ(ring[s].sampleID, 1000 - (s - 1)) << s;
        ASSERT_EQ(ring[s].time, 5000 - (s - 1)) << s;
        ASSERT_EQ(ring[s].empty, (s - 1) % 2) << s;
        ASSERT_EQ(ring[s].values[0], s - 1) << s;
        ASSERT_EQ(ring[s].values[1], -(s - 1)) << s;
    }
    // Writing the new slot 0 leaves the sample that moved to slot 1 as it was.
    ring[0].values[0] = 77;
    ring[0].sampleID = 1001;
    EXPECT_EQ(ring[1].values[0], 0);
    EXPECT_EQ(ring[1].sampleID, 1000);

    // Around the whole ring and further: the numbering holds after any number of pushes.
    for (int n = 0; n < 3 * kSamplesPerLevel + 5; ++n) {
        PushSamples(ring, 2);
        ring[0].sampleID = 1002 + n;
        ring[0].values[0] = 1002 + n;
    }
    const double newest = 1002 + 3 * kSamplesPerLevel + 4;
    for (int s = 0; s < kSamplesPerLevel; ++s) {
        ASSERT_EQ(ring[s].sampleID, newest - s) << s;
        ASSERT_EQ(ring[s].values[0], newest - s) << s;
    }

    // A count of 0 copies no values into slot 0; the samples still move.
    fillRing();
    // Count 0 still duplicates the sample number into slot 0 (1000 in slots 0 and 1), while slot 2
    // takes old slot 1 (id 999, value 1).
    PushSamples(ring, 0);
    EXPECT_EQ(ring[0].sampleID, 1000);
    EXPECT_EQ(ring[1].sampleID, 1000);
    EXPECT_EQ(ring[2].sampleID, 999);
    EXPECT_EQ(ring[2].values[0], 1);
}

TEST_F(SampleLevelsTest, RingsExistOnlyForLevelsZeroToEight) {
    auto c = std::make_shared<TestValuesCollector>(1);
    // Levels outside 0..8 give a null ring, and `sampleAtIndex` answers with an empty sample
    // instead of reading one.
    for (int64_t level : {-1L, 9L, 100L}) {
        EXPECT_EQ(c->storageForType(level), nullptr) << level;
        EXPECT_EQ(c->sampleAtIndex(0, level).empty, 1);
    }
    for (int64_t level = 0; level < 9; ++level) EXPECT_NE(c->storageForType(level), nullptr);
    // These pins tie level 1 to a 6 s interval and level 8 to 300 s. They also fix the history
    // index of levels 2, 3, 7 and 8.
    EXPECT_EQ(c->sampleIndex(1).interval, 6);
    EXPECT_EQ(c->sampleIndex(2).historyIndex, 1);
    EXPECT_EQ(c->sampleIndex(3).historyIndex, 1);
    EXPECT_EQ(c->sampleIndex(7).historyIndex, 2);
    EXPECT_EQ(c->sampleIndex(8).interval, 300);
    EXPECT_EQ(c->sampleIndex(8).historyIndex, 0);
}

// `addSampleIDKeys` names the dictionary keys that carry the sample number, and slot 0 is preset
// to 5. A missing or zero number becomes 5+1 = 6, and any number of 5 or less is dropped. With
// keys a and b both present, b's 9 wins over a's larger 100.
TEST_F(SampleLevelsTest, NewestSampleAcceptanceFollowsTheSampleNumber) {
    struct Case {
        const char* what;
        Value config_ids;
        Value dict;
        bool accepted;
        double number;
    } cases[] = {
        {"no number key: slot 0 + 1", Value(ValueArray{Value("sample")}), sample({{"v0", Value(1.0)}}), true, 6},
        {"zero number: slot 0 + 1", Value(ValueArray{Value("sample")}), sample({{"sample", Value(0)}}), true, 6},
        {"equal to slot 0: dropped", Value(ValueArray{Value("sample")}), sample({{"sample", Value(5)}}), false, 5},
        {"below slot 0: dropped", Value(ValueArray{Value("sample")}), sample({{"sample", Value(3)}}), false, 5},
        {"negative: dropped", Value(ValueArray{Value("sample")}), sample({{"sample", Value(-4)}}), false, 5},
        {"later key of two wins", Value(ValueArray{Value("a"), Value("b")}),
         sample({{"a", Value(100)}, {"b", Value(9)}}), true, 9},
        {"only first key present", Value(ValueArray{Value("a"), Value("b")}), sample({{"a", Value(12)}}), true, 12},
    };
    for (const auto& k : cases) {
        // A fresh collector per case keeps one case's accepted push from moving the next case's
        // slot 0.
        auto c = std::make_shared<TestValuesCollector>(1);
        c->config().set("addSampleIDKeys", k.config_ids);
        c->storageForType(1)[0].sampleID = 5;
        c->addSample(k.dict, 1);
        EXPECT_EQ(c->storageForType(1)[0].sampleID, k.number) << k.what;
        // Slot 1 reads 5 only if a push happened. A dropped sample leaves the ring unshifted, so
        // slot 1 keeps its initial 0.
        EXPECT_EQ(c->storageForType(1)[1].sampleID, k.accepted ? 5 : 0) << k.what;
    }
}

TEST_F(SampleLevelsTest, SlotWriterMapsValuesTimeAndEmpty) {
    auto c = std::make_shared<TestValuesCollector>(2);
    // `addSampleMap` sends each dictionary key to a value position, and position -1 sends that
    // key's value to the slot's time.
    c->config().set("addSampleMap", Value(ValueDictionary{
                                        {"v0", NSInt(0)}, {"v1", NSInt(1)}, {"when", NSInt(-1)}, {"far", NSInt(7)}}));
    c->addSample(sample({{"v0", Value(1.5)}, {"v1", Value(2.5)}, {"when", Value(77.0)}, {"far", Value(9.0)},
                         {"empty", Value(2)}}),
                 1);
    statsample s = c->sampleAtIndex(0, 1);
    EXPECT_EQ(s.values[0], 1.5);
    EXPECT_EQ(s.values[1], 2.5);
    EXPECT_EQ(s.time, 77.0) << "position -1 is the time";
    EXPECT_EQ(s.empty, 2) << "the collector stores the integer value of \"empty\"";
    // This dictionary has no "empty" key, so the slot's empty goes back to 0. Its "time" entry
    // overrides the -1 position.
    c->addSample(sample({{"when", Value(77.0)}, {"time", Value(80.0)}}), 1);
    EXPECT_EQ(c->sampleAtIndex(0, 1).time, 80.0) << "\"time\" wins over a -1 position";
    EXPECT_EQ(c->sampleAtIndex(0, 1).empty, 0);
}

TEST_F(SampleLevelsTest, StorageTypeTwoRingKeepsOnlyNumbersAndTimes) {
    auto c = std::make_shared<fwtest::TestDevicesCollector>();
    // The devices collector's level 2 stores only numbers and times, and it pushes a lower number
    // (2 after 4) without the number test the values collector uses.
    c->addSample(sample({{"sample", Value(4)}, {"time", Value(100.0)}}), 2);
    c->addSample(sample({{"sample", Value(2)}, {"time", Value(200.0)}}), 2);  // no acceptance test
    EXPECT_EQ(c->sampleAtIndex(0, 2).sampleID, 2);
    EXPECT_EQ(c->sampleAtIndex(1, 2).sampleID, 4);
    EXPECT_EQ(c->sampleAtIndex(1, 2).time, 100.0);
}

TEST_F(SampleLevelsTest, AveragingWindowsOfCollectorsAndItems) {
    auto c = std::make_shared<TestValuesCollector>(1);
    // Level 0 holds samples at t = 100..111 with value t.
    SampleRing live = c->storageForType(0);
    // After the twelve pushes, slot 0 holds t = 111 and slot 11 holds t = 100. Only the sample at
    // t = 105 is marked empty.
    for (int t = 100; t <= 111; ++t) {
        PushSamples(live, 1);
        live[0].sampleID = t;
        live[0].time = t;
        live[0].empty = (t == 105);
        live[0].values[0] = t;
    }
    sampleindexconfig* hour = c->sampleIndexRecord(1);
    // The window runs from time minus the 6 s level interval, exclusive, up to time + 0.99. Here
    // (102, 108.99] gives 528/5 = 105.6.
    hour->time = 108;  // window (102, 108.99]: 103,104,106,107,108 (105 empty)
    Value avg = c->averagesForIndex(1);
    EXPECT_FALSE(avg["empty"].boolValue());
    EXPECT_DOUBLE_EQ(avg["v0"].doubleValue(), (103 + 104 + 106 + 107 + 108) / 5.0);
    EXPECT_EQ(avg["time"].doubleValue(), platform::Clock::now()) << "the collector form carries now";

    // 50 gives (44, 50.99], which holds no slot, so the average reports empty and zero values.
    hour->time = 50;  // nothing in (44, 50.99]
    avg = c->averagesForIndex(1);
    EXPECT_TRUE(avg["empty"].boolValue());
    EXPECT_EQ(avg["v0"].doubleValue(), 0);

    // Every non-empty slot counts: 100..111 sums to 1266, minus 105 leaves 1161, and 1161/11 ≈
    // 105.55.
    hour->time = 0;  // a level that never advanced averages every non-empty slot
    avg = c->averagesForIndex(1);
    EXPECT_FALSE(avg["empty"].boolValue());
    EXPECT_DOUBLE_EQ(avg["v0"].doubleValue(), (100 + 101 + 102 + 103 + 104 + 106 + 107 + 108 + 109 + 110 + 111) / 11.0);

    // An item level in the same state finds nothing in its window.
    auto d = std::make_shared<fwtest::TestDevicesCollector>();
    auto item = d->newItemWithKey("en0");
    SampleRing itemLive = item->storageForType(0);
    itemLive[0].sampleID = 1;
    itemLive[0].time = 100;
    itemLive[0].empty = 0;
    itemLive[0].values[0] = 4;
    // The item's reported -6 is a zero record time minus the 6 s interval. The slot at t = 100
    // lies outside, and the item does not widen the window to all slots as the collector does.
    Value itemAvg = item->averagesForIndex(1);
    EXPECT_TRUE(itemAvg["empty"].boolValue());
    EXPECT_EQ(itemAvg["time"].doubleValue(), -6) << "the item form carries the window's start";
}

TEST_F(SampleLevelsTest, ClearingMarksEverySlotEmpty) {
    auto d = std::make_shared<fwtest::TestDevicesCollector>();
    auto item = d->newItemWithKey("en0");
    // Fills item slot 7 at level 3 with nonzero fields. It reuses the slot's own values pointer,
    // so the ring's value storage stays in place.
    item->storageForType(3)[7] = statsample{9, 9, 0, 4, item->storageForType(3)[7].values};
    item->storageForType(3)[7].values[1] = 3;
    d->storageForType(3)[2].sampleID = 4;
    d->storageForType(3)[2].time = 44;
    // Every item field drops to zero with empty set to 1. The collector's slot loses its number
    // but not its time.
    d->clearStorageForType(3);  // also clears the items' level
    statsample s = item->sampleAtIndex(7, 3);
    EXPECT_EQ(s.empty, 1);
    EXPECT_EQ(s.sampleID, 0);
    EXPECT_EQ(s.time, 0);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.values[1], 0);
    EXPECT_EQ(d->sampleAtIndex(2, 3).sampleID, 0);
    EXPECT_EQ(d->sampleAtIndex(2, 3).time, 44) << "a collector slot keeps its time";
}

TEST_F(SampleLevelsTest, InitialStateOfCollectorsAndItems) {
    auto c = std::make_shared<TestValuesCollector>(1);
    auto d = std::make_shared<fwtest::TestDevicesCollector>();
    auto item = d->newItemWithKey("x");
    // Collectors number from 1 and items from 0, and the last slot, 601, starts empty at every
    // level.
    for (int64_t l = 0; l < 9; ++l) {
        EXPECT_EQ(c->idForInterval(l), 1);
        EXPECT_EQ(item->idForInterval(l), 0);
        EXPECT_EQ(c->sampleAtIndex(601, l).empty, 1);
    }
    // An item's empty template reads as empty, while a collector's does not.
    EXPECT_EQ(item->emptyValue().empty, 1);
    EXPECT_EQ(c->emptyValue().empty, 0);
    // An id found in no slot still comes back as an empty sample carrying that id.
    statsample missing = c->sampleWithIdentifier(42, 0);
    EXPECT_EQ(missing.empty, 1);
    EXPECT_EQ(missing.sampleID, 42);
    // The dictionary form has "empty" set to 1 and lists every value key with 0.
    Value e = c->emptySampleWithIdentifier(3, 99);
    EXPECT_EQ(e["empty"].intValue(), 1);
    EXPECT_EQ(e["v0"].doubleValue(), 0);
    EXPECT_TRUE(e.has("v0"));
}

TEST_F(SampleLevelsTest, UpdatedFlagBelongsToOneLevelOfOneOwner) {
    auto c = std::make_shared<TestValuesCollector>(1);
    auto d = std::make_shared<fwtest::TestDevicesCollector>();
    auto item = d->newItemWithKey("x");
    for (int64_t l = 0; l < 9; ++l) {
        EXPECT_FALSE(c->updatedForInterval(l)) << l;
        EXPECT_FALSE(item->updatedForInterval(l)) << l;
    }
    c->setUpdated(true, 3);
    item->setUpdated(true, 8);
    for (int64_t l = 0; l < 9; ++l) {
        EXPECT_EQ(c->updatedForInterval(l), l == 3) << l;
        // The flag lives in the level's index record as 1 or 0.
        EXPECT_EQ(c->sampleIndex(l).updated, l == 3 ? 1 : 0) << l;
        EXPECT_EQ(item->updatedForInterval(l), l == 8) << l;
        EXPECT_FALSE(d->updatedForInterval(l)) << "the item's flag is not its collector's: " << l;
    }
    // Only the owner changes it: writing samples and clearing the rings leave it.
    c->addSample(sample({{"sample", Value(5)}, {"v0", Value(1.0)}}), 3);
    c->clearAllStorages();
    item->clearAllStorages();
    EXPECT_TRUE(c->updatedForInterval(3));
    EXPECT_TRUE(item->updatedForInterval(8));
    c->setUpdated(false, 3);
    EXPECT_FALSE(c->updatedForInterval(3));
    // Levels without a record take nothing and answer no.
    for (int64_t level : {-1L, 9L}) {
        // Out-of-range levels have no record, so `setUpdated` is ignored; the loop below shows
        // that no in-range flag changed.
        c->setUpdated(true, level);
        item->setUpdated(true, level);
        EXPECT_FALSE(c->updatedForInterval(level)) << level;
        EXPECT_FALSE(item->updatedForInterval(level)) << level;
    }
    for (int64_t l = 0; l < 9; ++l) EXPECT_FALSE(c->updatedForInterval(l)) << l;
}

}  // namespace
