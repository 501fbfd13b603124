// Cost of the collector framework's steady work: one tick with its history advance, and the
// answer to a statistics request for every level, serialised.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "collectors/framework/StatNodeXML.h"
#include "collectors/framework/TestCollectors.h"
#include "history/HistoryDatabaseController.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/time/Clock.h"
#include "platform/xml/XmlDocument.h"

using namespace telvo;

namespace {

// Start of the virtual clock for every benchmark here; the tick benchmarks start half a second
// past it, and fillEveryLevel counts sample times back from it.
constexpr double kStart = 1700000000.0;

// One tick as the clock runs it: level 0's time and number, the sample, the level advance.
void tick(StatCollector& c) {
    // Level 0's record gets its new time and number first, so updateStats and updateHistory both
    // see them; the sequence rises only after both have used the old one, and the virtual clock
    // then moves one second so the next tick lands a second later.
    sampleindexconfig* live = c.sampleIndexRecord(0);
    live->time = platform::Clock::now();
    live->sampleID += 1;
    c.updateStats(c.updateSequence());
    c.updateHistory();
    c.setUpdateSequence(c.updateSequence() + 1);
    platform::Clock::advance(1);
}

// With history files under a temporary root (rows queued, pruned and committed every 144 s),
// or in memory only.
struct Files {
    std::string root;
    // With use false the root stays empty, and attach and the destructor then do nothing.
    // Otherwise every fs path below resolves under the new directory, so the databases directory
    // must exist before attach points the collector at files in it.
    explicit Files(bool use) {
        if (!use) return;
        char tmpl[] = "/tmp/telvo-bench-XXXXXX";
        root = mkdtemp(tmpl);
        fs::setRootForTesting(root);
        fs::createDirectories("/Library/Application Support/Telvo Server/databases");
    }
    void attach(StatCollector& c) {
        if (root.empty()) return;
        c.setDbpath("/Library/Application Support/Telvo Server/databases/local.db");
        c.setDbpathLong("/Library/Application Support/Telvo Server/databases/longterm.db");
        c.prepareDatabase(false);
    }
    ~Files() {
        if (root.empty()) return;
        // Queued rows are committed and the shared controller reset while the root still names the
        // temporary directory; only then is the root cleared and the directory removed. A failing
        // rm aborts the process.
        HistoryDatabaseController::sharedHistoryDatabaseController().commitAllSync();
        HistoryDatabaseController::resetForTesting();
        fs::setRootForTesting("");
        std::string cmd = "rm -rf '" + root + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
};

void prime(StatCollector& c) {
    // Levels 1 to 8 get their next time worked out before any tick; the 1200 ticks that follow run
    // one per virtual second.
    for (int64_t level = 1; level <= 8; ++level) c.checkNextTimeAtIndex(level);
    for (int i = 0; i < 1200; ++i) tick(c);  // rings and levels in their steady state
}

void BM_TickStorageType1TenValues(benchmark::State& state) {
    platform::Clock::useVirtual(kStart + 0.5);
    // state.range(0) picks the case: 0 keeps samples in memory only, 1 also writes history files.
    Files files(state.range(0) != 0);
    auto c = std::make_shared<fwtest::TestValuesCollector>(10);
    files.attach(*c);
    prime(*c);
    // Only the ticks are timed; construction, attach and priming happen before the loop.
    for (auto _ : state) tick(*c);
    state.SetLabel(state.range(0) ? "with history files" : "memory only");
    // The real clock comes back so the next benchmark starts from it and not from this one's
    // virtual time.
    platform::Clock::useReal();
}
BENCHMARK(BM_TickStorageType1TenValues)->Arg(0)->Arg(1);

void BM_TickStorageType2HundredItems(benchmark::State& state) {
    platform::Clock::useVirtual(kStart + 0.5);
    Files files(state.range(0) != 0);
    std::vector<std::string> keys;
    for (int i = 0; i < 100; ++i) keys.push_back(std::string("item").append(std::to_string(i)));
    auto c = std::make_shared<fwtest::TestDevicesCollector>(keys);
    files.attach(*c);
    prime(*c);
    for (auto _ : state) tick(*c);
    state.SetLabel(state.range(0) ? "with history files" : "memory only");
    platform::Clock::useReal();
}
BENCHMARK(BM_TickStorageType2HundredItems)->Arg(0)->Arg(1);

// One live sample pushed into a level-0 ring, as the collectors write each second: make room
// at slot 0, write its values and number. Ten values (a memory sample), three (a processor).
void BM_PushLiveSample(benchmark::State& state) {
    // state.range(0) is the value count per sample, 3 or 10.
    auto c = std::make_shared<fwtest::TestValuesCollector>(state.range(0));
    SampleRing ring = c->storageForType(0);
    double number = 0;
    for (auto _ : state) {
        // Values are written with the number before it rises. With 10 values and number 4 before a
        // round, slot 0 gets values 4 to 13, sampleID 5 and time kStart + 5.
        PushSamples(ring, c->sampleValueCount());
        statsample& slot = ring[0];
        for (int64_t v = 0; v < c->sampleValueCount(); ++v) slot.values[v] = number + double(v);
        slot.sampleID = ++number;
        slot.time = kStart + number;
        slot.empty = 0;
        // Keeps the writes to the slot from being optimised away.
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_PushLiveSample)->Arg(3)->Arg(10);

// A request naming every level with the sample number 600 below each level's newest, so that
// each stat element carries 600 samples; answered and serialised.
std::string everyLevel(StatCollector& c) {
    // One entry per level, joined by '|'. After fillEveryLevel every level's newest number is
    // 1000, so each entry is 400, as in "400|400|...".
    std::string samples;
    for (int64_t level = 0; level < kSampleLevelCount; ++level)
    {
        if (level) samples += '|';
        samples += std::to_string(int64_t(c.storageForType(level)[0].sampleID) - 600);
    }
    return samples;
}

void fillEveryLevel(StatCollector& c, const std::vector<StatCollectorItemPtr>& items) {
    for (int64_t level = 0; level < kSampleLevelCount; ++level) {
        auto fill = [&](SampleRing ring, int64_t count) {
            for (int s = 0; s < kSamplesPerLevel; ++s) {
                // Slot s gets number 1000 - s and a time s intervals before kStart, so slot 0 is
                // the newest. For a level of interval 10, slot 2 has time kStart - 20 and values
                // 1000/3 + v.
                ring[s].sampleID = 1000 - s;
                ring[s].time = kStart - s * kSampleLevelIntervals[level];
                ring[s].empty = 0;
                for (int64_t v = 0; v < count; ++v) ring[s].values[v] = 1000.0 / (s + 1) + v;
            }
        };
        fill(c.storageForType(level), c.sampleValueCount());
        // The collector's id for the level matches slot 0's number, 1000.
        c.setID(1000, level);
        // Each item is filled with its own value count, as the collector is.
        for (const auto& item : items) fill(item->storageForType(level), item->sampleValueCount());
    }
}

void BM_RequestEveryLevelStorageType1(benchmark::State& state) {
    platform::Clock::useVirtual(kStart);
    auto c = std::make_shared<fwtest::TestValuesCollector>(10);
    fillEveryLevel(*c, {});
    Value request(ValueDictionary{{"samples", Value(everyLevel(*c))}, {"protocol", NSInt(3)}});
    size_t bytes = 0;
    for (auto _ : state) {
        // The request is built once, outside the loop; each round times the answer, its XML nodes
        // and the serialised text.
        auto nodes = c->xmlNodesFromAttributes(request);
        xml::XmlDocument doc("tvx");
        appendStatNodes(nodes, doc.root());
        std::string text = doc.xmlString();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Size of the last round's reply, the same every round since the data never changes.
    state.counters["reply_bytes"] = double(bytes);
    platform::Clock::useReal();
}
BENCHMARK(BM_RequestEveryLevelStorageType1)->Unit(benchmark::kMillisecond);

void BM_RequestEveryLevelStorageType2TenItems(benchmark::State& state) {
    platform::Clock::useVirtual(kStart);
    std::vector<std::string> keys;
    for (int i = 0; i < 10; ++i) keys.push_back(std::string("item").append(std::to_string(i)));
    auto c = std::make_shared<fwtest::TestDevicesCollector>(keys);
    std::vector<StatCollectorItemPtr> items;
    for (const auto& k : keys) {
        items.push_back(c->newItemWithKey(k));
        items.back()->setLoadedHistory(true);
    }
    fillEveryLevel(*c, items);
    Value request(ValueDictionary{{"samples", Value(everyLevel(*c))}, {"protocol", NSInt(3)}});
    size_t bytes = 0;
    for (auto _ : state) {
        auto nodes = c->xmlNodesFromAttributes(request);
        xml::XmlDocument doc("tvx");
        appendStatNodes(nodes, doc.root());
        std::string text = doc.xmlString();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["reply_bytes"] = double(bytes);
    platform::Clock::useReal();
}
BENCHMARK(BM_RequestEveryLevelStorageType2TenItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
