// DiskActivityStatCollector: the look-up by BSD name, the disks as a list, and the client
// side's update of a disk from a received item.
#include "collectors/storage/DiskActivityStatCollector.h"

namespace telvo {

// Temporary items are skipped, so only a lasting disk answers for a BSD name.
std::shared_ptr<DiskActivityStatCollectorItem> DiskActivityStatCollector::itemWithBSD(const std::string& bsd) const {
    for (const auto& item : items()) {
        auto disk = std::dynamic_pointer_cast<DiskActivityStatCollectorItem>(item);
        if (disk && !disk->temporary() && disk->bsd == bsd) return disk;
    }
    return nullptr;
}

ValueArray DiskActivityStatCollector::arrayRepresentation() const {
    ValueArray disks;
    for (const auto& item : items()) {
        auto disk = std::dynamic_pointer_cast<DiskActivityStatCollectorItem>(item);
        if (!disk) continue;
        Value d;
        d.set("key", Value(disk->key()));
        if (!disk->name.empty()) d.set("name", Value(disk->name));
        if (!disk->bsd.empty()) d.set("bsd", Value(disk->bsd));
        // The driver's "Statistics" are read live from the registry at call time, not taken from
        // the stored samples.
        if (disk->wrapper && disk->wrapper->registryEntry) {
            Value stats = disk->wrapper->registryEntry->property("Statistics");
            if (!stats.isNull()) d.set("stats", stats);
        }
        disks.push_back(std::move(d));
    }
    return disks;
}

void DiskActivityStatCollector::xmlUpdateItem(DiskActivityStatCollectorItem& item, const Value& attributes,
                                              int64_t index) const {
    // Only level 0 and below carry the disk's attributes; deeper levels are ignored.
    if (index >= 1) return;
    if (attributes.has("bsd") && attributes["bsd"].stringValue() != item.bsd) item.bsd = attributes["bsd"].stringValue();
    // The name is taken only while the item has none, and "n" wins over "name".
    if (item.name.empty()) {
        if (attributes.has("n")) item.name = attributes["n"].stringValue();
        else if (attributes.has("name")) item.name = attributes["name"].stringValue();
    }
    // Fills the mount list only once. For example, "/,/Volumes/X" gives "/" and "/Volumes/X"; an
    // empty text gives one empty entry, and a trailing comma gives a trailing empty entry.
    if (item.mounts.empty() && attributes.has("mounts")) {
        const std::string text = attributes["mounts"].stringValue();
        size_t start = 0;
        while (true) {
            size_t comma = text.find(',', start);
            item.mounts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
}

}  // namespace telvo
