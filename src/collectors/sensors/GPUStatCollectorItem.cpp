/*
 * Builds one graphics-processor item: the storage it is created with is sized by the collector's
 * sample count of 5, and addSampleWithProcessor writes one memory and processor reading into the
 * newest level-0 slot.
 */
#include "collectors/sensors/GPUStatCollectorItem.h"

#include "collectors/sensors/GPUStatCollector.h"
#include "platform/values/Format.h"

namespace telvo {

GPUStatCollectorItem::GPUStatCollectorItem() : StatCollectorItem(sampleCount()) {}

int64_t GPUStatCollectorItem::sampleCount() { return GPUStatCollector::sampleCount(); }

std::string GPUStatCollectorItem::description() const {
    return format("key = '%@', model = %@, intergrated = %i, connected = %i, temporary %d", key(), model,
                  int(intergrated), int(connected), int(temporary()));
}

void GPUStatCollectorItem::addSampleWithProcessor(double processorUse, double memory, double time, double identifier) {
    SampleRing ring = storageForType(0);
    // Without level-0 storage the reading is dropped.
    if (!ring) return;
    PushSamples(ring, sampleValueCount());
    // The value order is the reverse of the argument order: processor use goes to value 1 and
    // memory to value 0.
    ring[0].values[1] = processorUse;
    ring[0].values[0] = memory;
    ring[0].sampleID = identifier;
    ring[0].time = time;
    ring[0].empty = 0;
}

}  // namespace telvo
