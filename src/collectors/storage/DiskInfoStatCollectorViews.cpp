// DiskInfoStatCollector: the disk look-ups and views no served reply uses.
#include <algorithm>

#include "collectors/storage/DiskInfoStatCollector.h"

namespace telvo {

// The serial is whatever the record found by infoForBSD holds under "serial".
Value DiskInfoStatCollector::serialForBSD(const std::string& bsd) const { return infoForBSD(bsd)["serial"]; }

// Any one record whose "type" is exactly "Solid State" is enough, and the match is case-sensitive.
// With no records the answer is false.
bool DiskInfoStatCollector::hasSSD() const {
    for (const Value& r : records())
        if (r["type"].stringValue() == "Solid State") return true;
    return false;
}

// Builds one dictionary per disk item, in item order, and skips items of any other class. "key" is
// always present, while "info" and "name" appear only when set, so readers must allow for their
// absence.
ValueArray DiskInfoStatCollector::arrayRepresentation() const {
    ValueArray disks;
    for (const auto& item : items()) {
        auto disk = std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(item);
        if (!disk) continue;
        Value d;
        d.set("key", Value(disk->key()));
        if (!disk->info().isNull()) d.set("info", disk->info());
        if (!disk->name().empty()) d.set("name", Value(disk->name()));
        disks.push_back(std::move(d));
    }
    return disks;
}

// The name falls back in this order: name, then maker and model joined by a space, then model,
// then maker, then the key. Non-string values count as empty. For example, no name with maker "M"
// and model "X" gives "M X".
void DiskInfoStatCollectorItem::createName() {
    auto text = [&](const char* key) { return info_[key].isString() ? info_[key].string() : std::string(); };
    const std::string name = text("name"), maker = text("manufacturer"), model = text("model");
    if (!name.empty()) name_ = name;
    else if (!maker.empty() && !model.empty()) name_ = maker + " " + model;
    else if (!model.empty()) name_ = model;
    else if (!maker.empty()) name_ = maker;
    else name_ = key();
}

}  // namespace telvo

namespace telvo {

namespace {
// Compares the BSD name with the "bsd" entry of each partition in the disk's info.
bool holdsPartition(const DiskInfoStatCollectorItem& disk, const std::string& bsd) {
    for (const Value& p : disk.info()["partitions"].array())
        if (p["bsd"].stringValue() == bsd) return true;
    return false;
}
}  // namespace

// Returns the first disk keyed by the name or holding a partition with it, so a whole-disk name
// maps to itself. Returns empty when no disk matches.
std::string DiskInfoStatCollector::physicalBSDForPartition(const std::string& bsd) const {
    for (const auto& item : items()) {
        auto disk = std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(item);
        if (disk && (disk->key() == bsd || holdsPartition(*disk, bsd))) return disk->key();
    }
    return std::string();
}

// Collects, in item order, every disk that holds the partition or is keyed by the name. A disk
// meeting both tests is pushed twice.
std::vector<std::shared_ptr<DiskInfoStatCollectorItem>> DiskInfoStatCollector::stuctureForBSD(const std::string& bsd) const {
    std::vector<std::shared_ptr<DiskInfoStatCollectorItem>> found;
    for (const auto& item : items()) {
        auto disk = std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(item);
        if (!disk) continue;
        if (holdsPartition(*disk, bsd)) found.push_back(disk);
        if (disk->key() == bsd) found.push_back(disk);
    }
    return found;
}

// Reuses an item already carrying the key; otherwise creates one without marking the children
// changed. If the existing item is of another class, the cast yields null.
std::shared_ptr<DiskInfoStatCollectorItem> DiskInfoStatCollector::createWithKey(const std::string& key) {
    for (const auto& item : items())
        if (item->key() == key) return std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(item);
    return std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(newItemWithKey(key));
}

std::shared_ptr<DiskInfoStatCollectorItem> DiskInfoStatCollector::xmlItemWithKey(const std::string& key) {
    for (const auto& item : items())
        if (item->key() == key) return std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(item);
    // Only a newly created item marks the children changed, so a known key reuses its item without
    // a change.
    setChildrenChanged(true);
    return std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(newItemWithKey(key));
}

void DiskInfoStatCollector::xmlUpdateItemForSessionChange(DiskInfoStatCollectorItem& item, const Value& attributes) const {
    // Non-dictionary attributes become an empty dictionary, so the item still gets a name (its
    // key).
    Value info = attributes.isDictionary() ? attributes : Value(ValueDictionary{});
    if (info.has("partitions")) {
        ValueArray partitions;
        // The partitions arrive as comma-separated BSD names. "a,b" gives two {"bsd"} entries;
        // "a," gives one; "a,,b" gives an empty middle entry; empty text gives none.
        const std::string text = info["partitions"].stringValue();
        size_t start = 0;
        while (start < text.size()) {
            // Taking the min turns npos into the text's end, so the last name runs to the end and
            // the loop stops.
            size_t comma = std::min(text.find(',', start), text.size());
            Value partition;
            partition.set("bsd", Value(text.substr(start, comma - start)));
            partitions.push_back(std::move(partition));
            start = comma + 1;
        }
        info.set("partitions", Value(std::move(partitions)));
    }
    item.setInfo(info);
    // createName reads info_, so it must follow setInfo.
    item.createName();
}

}  // namespace telvo
