// RaidStatCollector and its sets: the look-ups by slice, the sets as a list, and the client
// side's updates from received items.
#include "collectors/storage/RaidStatCollector.h"

namespace telvo {

namespace {
// Builds the per-member dictionary for arrayRepresentation, using the same three keys that the
// collector's list shows for each member.
Value memberDictionary(const RaidStatCollectorMember& m) {
    Value d;
    d.set("key", Value(m.key));
    d.set("bsd", Value(m.bsd));
    d.set("status", Value(m.status));
    return d;
}
}  // namespace

// Asks each RAID item in collection order and returns the first non-empty answer. When several
// sets have a member under the same prefix, the earliest item wins, and items of any other type
// are skipped.
std::string RaidStatCollector::partitionForSlice(const std::string& slice) const {
    for (const auto& item : items()) {
        auto raid = std::dynamic_pointer_cast<RaidStatCollectorItem>(item);
        if (!raid) continue;
        std::string partition = raid->partitionForSlice(slice);
        if (!partition.empty()) return partition;
    }
    return std::string();
}

// Members keep the item's vector order. Unlike the SoftRAID list, every field is written here even
// when it is empty.
ValueArray RaidStatCollector::arrayRepresentation() const {
    ValueArray sets;
    for (const auto& item : items()) {
        auto raid = std::dynamic_pointer_cast<RaidStatCollectorItem>(item);
        if (!raid) continue;
        ValueArray members;
        for (const auto& m : raid->members) members.push_back(memberDictionary(*m));
        Value d;
        d.set("key", Value(raid->key()));
        d.set("name", Value(raid->name));
        d.set("bsd", Value(raid->bsd));
        d.set("status", Value(raid->status));
        d.set("type", Value(raid->type));
        d.set("members", Value(std::move(members)));
        sets.push_back(std::move(d));
    }
    return sets;
}

// Each field is changed only when its key is present and its text differs. An absent key leaves
// the field as it was.
void RaidStatCollector::xmlUpdateItem(RaidStatCollectorItem& item, const Value& attributes, int64_t index) const {
    if (index > 0) return;
    if (attributes.has("bsd") && attributes["bsd"].stringValue() != item.bsd) item.bsd = attributes["bsd"].stringValue();
    if (attributes.has("status") && attributes["status"].stringValue() != item.status)
        item.status = attributes["status"].stringValue();
}

// Level and protocol are ignored. The scan number comes from interval 0, which updateSampleID
// sets. Because the test is written as !(id > sinceID), a NaN on either side also counts as not
// newer.
ValueArray RaidStatCollectorItem::xmlSamplesSinceID(double sinceID, int64_t, int64_t) const {
    if (key().empty() || bsd.empty() || !(idForInterval(0) > sinceID)) return ValueArray();
    Value d;
    d.set("key", Value(key()));
    d.set("bsd", Value(bsd));
    d.set("name", Value(name));
    d.set("status", Value(status));
    return ValueArray{d};
}

// rfind(slice, 0) == 0 is a prefix test, so slice "disk2" matches member "disk2s1" and any other
// name starting with "disk2". An empty slice matches every member, so any set with at least one
// member answers.
std::string RaidStatCollectorItem::partitionForSlice(const std::string& slice) const {
    for (const auto& m : members)
        if (m->bsd.rfind(slice, 0) == 0) return bsd;
    return std::string();
}

// Uses the same prefix test as partitionForSlice, but answers the set's status word instead of its
// BSD name.
std::string RaidStatCollectorItem::statusForSlice(const std::string& slice) const {
    for (const auto& m : members)
        if (m->bsd.rfind(slice, 0) == 0) return status;
    return std::string();
}

// Only "key" and "status" are checked for. The member is appended without looking for an existing
// key, so receiving the same member twice lists it twice.
Value RaidStatCollectorItem::attributeFromAttributes(const Value& attributes) {
    if (!attributes.has("key") || !attributes.has("status")) return Value();
    auto member = std::make_shared<RaidStatCollectorMember>();
    member->key = attributes["key"].stringValue();
    member->status = attributes["status"].stringValue();
    member->bsd = attributes["bsd"].stringValue();
    member->exists = true;
    members.push_back(member);
    return attributes;
}

}  // namespace telvo
