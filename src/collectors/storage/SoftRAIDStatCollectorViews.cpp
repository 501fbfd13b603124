// SoftRAIDStatCollector: the look-ups by BSD name, the sets as a list, the delayed scan after
// a disk change, and the client side's updates from received items.
#include <algorithm>

#include "collectors/storage/SoftRAIDStatCollector.h"
#include "platform/dispatch/Queue.h"

namespace telvo {

// Answers the first match in collection order. Items of other types are skipped.
std::shared_ptr<SoftRAIDStatCollectorItem> SoftRAIDStatCollector::itemWithBSD(const std::string& bsd) const {
    for (const auto& item : items()) {
        auto set = std::dynamic_pointer_cast<SoftRAIDStatCollectorItem>(item);
        if (set && set->bsd == bsd) return set;
    }
    return nullptr;
}

// Members of every matching set are appended in collection order, and duplicates are kept.
std::vector<std::string> SoftRAIDStatCollector::disksForBSDKey(const std::string& bsd) const {
    std::vector<std::string> disks;
    for (const auto& item : items()) {
        auto set = std::dynamic_pointer_cast<SoftRAIDStatCollectorItem>(item);
        if (set && set->bsd == bsd) disks.insert(disks.end(), set->members.begin(), set->members.end());
    }
    return disks;
}

// Splits on every comma and keeps empty pieces. For example, "a,b" adds "a" and then "b", "a,"
// adds "a" and "", and an empty text adds one "" name unless "" is already present. Names already
// held are never removed, so the list only grows.
void SoftRAIDStatCollector::xmlUpdateItem(SoftRAIDStatCollectorItem& item, const Value& attributes, int64_t index) const {
    if (index > 0) return;
    if (attributes.has("bsd") && attributes["bsd"].stringValue() != item.bsd) item.bsd = attributes["bsd"].stringValue();
    if (!attributes.has("members")) return;
    const std::string text = attributes["members"].stringValue();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = std::min(text.find(',', start), text.size());
        std::string name = text.substr(start, comma - start);
        if (std::find(item.members.begin(), item.members.end(), name) == item.members.end()) item.members.push_back(name);
        start = comma + 1;
    }
}

// The block holds only a weak pointer, so a pending scan does not keep the collector alive; it
// does nothing once the collector is gone or stopped. Each call schedules its own scan, so three
// changes within 2 s give three scans.
void SoftRAIDStatCollector::diskChange() {
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->after(2.0, [weak] {
        auto self = std::static_pointer_cast<SoftRAIDStatCollector>(weak.lock());
        if (self && !self->stopped()) self->fetchDisks();
    });
}

// Members go out as an array of strings, unlike the comma-joined text of xmlSamplesFromAttributes.
// Only "key" is always written.
ValueArray SoftRAIDStatCollector::arrayRepresentation() const {
    ValueArray sets;
    for (const auto& item : items()) {
        auto set = std::dynamic_pointer_cast<SoftRAIDStatCollectorItem>(item);
        if (!set) continue;
        Value d;
        d.set("key", Value(set->key()));
        if (!set->name.empty()) d.set("name", Value(set->name));
        if (!set->bsd.empty()) d.set("bsd", Value(set->bsd));
        if (!set->members.empty()) {
            ValueArray members;
            for (const auto& m : set->members) members.push_back(Value(m));
            d.set("members", Value(std::move(members)));
        }
        sets.push_back(std::move(d));
    }
    return sets;
}

// Same test as the RAID item; "name" is added only when set.
ValueArray SoftRAIDStatCollectorItem::xmlSamplesSinceID(double sinceID, int64_t, int64_t) const {
    if (key().empty() || bsd.empty() || !(idForInterval(0) > sinceID)) return ValueArray();
    Value d;
    d.set("key", Value(key()));
    d.set("bsd", Value(bsd));
    if (!name.empty()) d.set("name", Value(name));
    return ValueArray{d};
}

}  // namespace telvo
