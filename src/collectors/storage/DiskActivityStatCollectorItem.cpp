/*
 * Turns a disk driver's cumulative read/write byte and operation counters into per-second rates.
 * updateWithTime reads the four counters from the wrapper's registry entry and hands them to
 * addSample, which passes zeros when the entry or its statistics are missing. addSample subtracts
 * the counters kept in the newest slot and divides by the wall-clock time since the previous
 * sample. It then pushes a slot holding the rates in values 0 to 3 and the raw counters in 4 to 7.
 * xmlStorageItem reports the newest raw byte counters.
 */
#include "collectors/storage/DiskActivityStatCollectorItem.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/time/Clock.h"

namespace telvo {

double DiskActivityStatCollectorItem::diskActivityValue(double now, double before) {
    // A zero counter is taken as unread. For example, now 1500 and before 1000 gives 500, while
    // now 900 and before 1000, a counter that went back, gives 0.
    if (now == 0 || before == 0) return 0;
    const double d = now - before;
    return std::isnan(d) || d < 0 ? 0 : d;
}

void DiskActivityStatCollectorItem::updateWithTime(double time, double identifier) {
    if (!wrapper) return;
    // The four counters straight from the driver's statistics, without their dictionary.
    static constexpr std::string_view kCounters[4] = {"Bytes (Read)", "Bytes (Write)", "Operations (Read)",
                                                      "Operations (Write)"};
    double v[4] = {};
    if (!wrapper->registryEntry || !wrapper->registryEntry->propertyNumbers("Statistics", kCounters, 4, v))
        return addSample(0, 0, 0, 0, time, identifier);
    addSample(v[0], v[1], v[2], v[3], time, identifier);
}

void DiskActivityStatCollectorItem::addSample(double readBytes, double writeBytes, double readOps, double writeOps,
                                              double time, double identifier) {
    SampleRing ring = storageForType(0);
    if (!ring) return;
    readTotal = readBytes;
    writeTotal = writeBytes;
    // The previous counters are read from slot 0's values 4 to 7 before PushSamples moves the
    // ring.
    const double* previous = ring[0].values;
    const double counters[4] = {readBytes, writeBytes, readOps, writeOps};
    double differences[4];
    for (int i = 0; i < 4; ++i) differences[i] = diskActivityValue(counters[i], previous[4 + i]);

    const double now = platform::Clock::now();
    // On the first sample elapsed is 0, so all rates stay 0. Elapsed time comes from the clock,
    // not from the time argument.
    if (lastTime == 0) lastTime = now;
    const double elapsed = now - lastTime;
    lastTime = now;
    double rates[4] = {0, 0, 0, 0};
    // For example, 5,000,000 bytes read over 2 s gives a read rate of 2,500,000 per second.
    if (elapsed > 0) {
        for (int i = 0; i < 4; ++i) {
            rates[i] = differences[i] / elapsed;
            if (std::isnan(rates[i]) || rates[i] < 0) rates[i] = 0;
        }
    }
    read = rates[0];
    write = rates[1];
    readIOPS = rates[2];
    writeIOPS = rates[3];

    PushSamples(ring, sampleValueCount());
    statsample& slot = ring[0];
    for (int i = 0; i < 4; ++i) {
        slot.values[i] = rates[i];
        slot.values[4 + i] = counters[i];
    }
    slot.sampleID = identifier;
    slot.time = time;
    slot.empty = 0;
    slot.index = 0;
    setSampleID(identifier, 0);
    setTime(time, 0);
}

Value DiskActivityStatCollectorItem::xmlStorageItem() const {
    Value d{ValueDictionary{}};
    d.set("uuid", Value(key()));
    d.set("bsd", Value(bsd));
    const statsample newest = sampleAtIndex(0, 0);
    char text[64];
    // The newest cumulative counter is written as a whole number, or 0 when the slot has no
    // values.
    snprintf(text, sizeof text, "%.0f", newest.values ? newest.values[4] : 0.0);
    d.set("r", Value(text));
    snprintf(text, sizeof text, "%.0f", newest.values ? newest.values[5] : 0.0);
    d.set("w", Value(text));
    if (!name.empty()) d.set("n", Value(name));
    return d;
}

std::string DiskActivityStatCollectorItem::description() const {
    return "key = " + key() + ", serial = " + serial + ", bsd = " + bsd + ", name = " + name +
           " temporary = " + std::to_string(temporary() ? 1 : 0);
}

}  // namespace telvo
