/*
 * Implements the volume item's type word, its XML storage item and samples, and its description
 * text. pushSample stores the four space fields the collector set beforehand into a fresh level-0
 * slot. xmlSampleFromSample fills in a missing percentage from used and size.
 */
#include "collectors/storage/DiskStatCollectorItem.h"

#include <cstdio>

#include "foundation/extensions/XmlSafeText.h"

namespace telvo {

std::string DiskStatCollectorItem::stringForType() const {
    static const char* const words[] = {"physical", "zfs", "network", "disk image", "optical", "unknown"};
    // A type outside 0 to 5 gives an empty word.
    return type >= 0 && type <= 5 ? words[type] : "";
}

Value DiskStatCollectorItem::xmlStorageItem() const {
    Value d{ValueDictionary{}};
    d.set("name", Value(xmlSafeText(name)));
    d.set("uuid", Value(key()));
    d.set("type", Value(std::to_string(type)));
    // Keeps only the last path component once trailing slashes are removed: "/dev/disk1s1/" gives
    // "disk1s1", while a lone "/" stays as it is.
    std::string last = bsd;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    if (size_t slash = last.rfind('/'); slash != std::string::npos && last.size() > 1) last = last.substr(slash + 1);
    d.set("bsd", Value(last));
    if (path == "/") d.set("boot", Value("1"));
    return d;
}

Value DiskStatCollectorItem::xmlSampleFromSample(const statsample& sample, int64_t level, int64_t protocol) const {
    Value d = StatCollectorItem::xmlSampleFromSample(sample, level, protocol);
    // Used 25 of size 100 gives "25.00". A zero size is skipped, so there is no division by zero.
    if (sample.values && sample.values[kPercentage] == 0 && sample.values[kSize] > 0) {
        char text[32];
        snprintf(text, sizeof text, "%.2f", sample.values[kUsed] / sample.values[kSize] * 100.0);
        d.set("p", Value(text));
    }
    return d;
}

void DiskStatCollectorItem::pushSample(double sampleID, double time) {
    SampleRing ring = storageForType(0);
    // Without a level-0 ring nothing is stored, and the sample number and time stay unchanged.
    if (!ring) return;
    PushSamples(ring, sampleValueCount());
    statsample& slot = ring[0];
    slot.values[kUsed] = storageUsed;
    slot.values[kFree] = storageFree;
    slot.values[kSize] = storageSize;
    slot.values[kPercentage] = storagePercentage;
    slot.sampleID = sampleID;
    slot.time = time;
    slot.empty = 0;
    slot.index = 0;
    setSampleID(sampleID, 0);
    setTime(time, 0);
}

std::string DiskStatCollectorItem::description() const {
    char text[128];
    snprintf(text, sizeof text, ", temporary = %d, type = %s, ejectable = %d, size = %.2f, used = %.2f", temporary(),
             stringForType().c_str(), ejectable, storageSize, storageUsed);
    return "name = " + name + ", uuid = " + key() + ", bsd = " + bsd + text;
}

}  // namespace telvo
