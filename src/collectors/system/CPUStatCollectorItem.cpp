// One processor's ring of percentages.
#include "collectors/system/CPUStatCollectorItem.h"

namespace telvo {

void CPUStatCollectorItem::addSample(float user, float system, float nice) {
    SampleRing ring = storageForType(0);
    if (!ring) return;
    // The item numbers its own samples: the counter rises only when a level-0 ring exists, so the
    // first stored sample gets 1, the next 2.
    sampleID_ += 1;
    PushSamples(ring, sampleValueCount());
    ring[0].values[0] = user;
    ring[0].values[1] = system;
    ring[0].values[2] = nice;
    ring[0].sampleID = sampleID_;
    ring[0].empty = 0;
}

// Every level asked for is served from level 0, the only ring addSample fills.
statsample CPUStatCollectorItem::sampleAtIndex(int64_t slot, int64_t) const {
    return StatCollectorItem::sampleAtIndex(slot, 0);
}

statsample CPUStatCollectorItem::sampleWithIdentifier(double sampleID, int64_t) {
    return StatCollectorItem::sampleWithIdentifier(sampleID, 0);
}

}  // namespace telvo
