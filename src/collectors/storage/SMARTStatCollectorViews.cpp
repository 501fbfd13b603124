// SMARTStatCollector: the look-up by BSD name, the overview of the drives, their lowest
// sample number and the client side's update of a drive from a received item.
#include <cstdio>

#include "collectors/storage/SMARTStatCollector.h"

namespace telvo {

namespace {
// "%.0f" rounds to the nearest whole number, so 99.6 becomes "100" and 12.2 becomes "12".
std::string wholeNumber(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}
}  // namespace

// Temporary items are skipped, so among items sharing a BSD name the first non-temporary one in
// collection order answers.
std::shared_ptr<SMARTStatCollectorItem> SMARTStatCollector::itemWithBSD(const std::string& bsd) const {
    for (const auto& item : items()) {
        auto drive = std::dynamic_pointer_cast<SMARTStatCollectorItem>(item);
        if (drive && !drive->temporary() && drive->bsd == bsd) return drive;
    }
    return nullptr;
}

// The status is the bool converted to int, so it reads "1" or "0". Attributes come out in the
// std::map's string-key order, not in order of their numeric id.
Value SMARTStatCollector::overview() const {
    ValueArray drives;
    for (const auto& item : items()) {
        auto drive = std::dynamic_pointer_cast<SMARTStatCollectorItem>(item);
        if (!drive) continue;
        Value d;
        d.set("status", Value(std::to_string(int(drive->overallStatus))));
        d.set("model", Value(drive->model));
        d.set("firmware", Value(drive->firmware));
        if (!drive->serial.empty()) d.set("serial", Value(drive->serial));
        ValueArray attributes;
        for (const auto& entry : drive->attributes) {
            const SMARTStatCollectorAttribute& a = *entry.second;
            const smartattribute& reading = a.currentValue();
            Value ad;
            ad.set("id", Value(std::to_string(a.attributeID)));
            ad.set("current", Value(wholeNumber(reading.current)));
            ad.set("worst", Value(wholeNumber(reading.worst)));
            ad.set("threshold", Value(wholeNumber(reading.threshold)));
            if (!a.value.empty()) ad.set("value", Value(a.value));
            if (!a.name.empty()) ad.set("name", Value(a.name));
            attributes.push_back(std::move(ad));
        }
        d.set("attributes", Value(std::move(attributes)));
        drives.push_back(std::move(d));
    }
    Value overview;
    overview.set("items", Value(std::move(drives)));
    return overview;
}

// Every item is asked, not only SMART items. The first value replaces the -1 start whatever it is,
// so items at 5 and 3 give 3, and a negative item value can be the answer. Only an empty
// collection keeps -1.
double SMARTStatCollector::lowestSampleForStorageType(int64_t level) const {
    bool any = false;
    double lowest = -1;
    for (const auto& item : items()) {
        double v = item->lowestSampleForStorageType(level);
        if (!any || v < lowest) lowest = v;
        any = true;
    }
    return lowest;
}

// Unlike the RAID and SoftRAID versions, the index is ignored, so every level updates the item.
// "status" is assigned whenever it is present, even when it is unchanged.
void SMARTStatCollector::xmlUpdateItem(SMARTStatCollectorItem& item, const Value& attributes, int64_t) const {
    if (attributes.has("name") && attributes["name"].stringValue() != item.model) item.model = attributes["name"].stringValue();
    if (attributes.has("bsd") && attributes["bsd"].stringValue() != item.bsd) item.bsd = attributes["bsd"].stringValue();
    if (attributes.has("status")) item.overallStatus = attributes["status"].boolValue();
}

}  // namespace telvo

namespace telvo {

// Only obj is set. Every other field keeps its default, including a fresh unopened handle.
std::shared_ptr<SMARTStatCollectorItem> SMARTStatCollectorItem::initWithObject(registry::EntryRef object) {
    auto item = std::make_shared<SMARTStatCollectorItem>();
    item->obj = std::move(object);
    return item;
}

}  // namespace telvo
