// Level-0 writes shared by the CPU, load and memory collectors.
#include "collectors/system/LiveSample.h"

#include "platform/time/Clock.h"

namespace telvo::livesample {

// Stamps the new newest slot with the collector's current level-0 sample number and the wall-clock
// time; the caller fills the values.
statsample& push(StatCollector& collector) {
    SampleRing ring = collector.storageForType(0);
    PushSamples(ring, collector.sampleValueCount());
    statsample& slot = ring[0];
    slot.sampleID = collector.sampleIndex(0).sampleID;
    slot.empty = 0;
    slot.time = platform::Clock::now();
    return slot;
}

// A failed reading still adds one slot per tick, zeroed and marked empty.
void pushEmpty(StatCollector& collector) {
    statsample& slot = push(collector);
    for (int64_t i = 0; i < collector.sampleValueCount(); ++i) slot.values[i] = 0;
    slot.empty = 1;
}

// With no finish block set, nothing runs.
void finish(StatCollector& collector) {
    if (const auto& done = collector.updaterFinishBlock()) done(collector);
}

}  // namespace telvo::livesample
