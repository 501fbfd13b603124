// CoreStorageStatCollector: the look-ups by BSD name, the groups as a list, the delayed scan
// after a disk change, and the client side's updates from received items.
#include "collectors/storage/CoreStorageStatCollector.h"
#include "platform/dispatch/Queue.h"

namespace telvo {

// Walks the items in order; the dynamic cast skips items of other types, and an empty bsd matches
// a group whose BSD name is not yet known.
std::shared_ptr<CoreStorageStatCollectorItem> CoreStorageStatCollector::itemWithBSD(const std::string& bsd) const {
    for (const auto& item : items()) {
        auto group = std::dynamic_pointer_cast<CoreStorageStatCollectorItem>(item);
        if (group && group->bsd == bsd) return group;
    }
    return nullptr;
}

// Matches every group with that BSD name, not only the first, and keeps duplicates in member
// order; members with an empty BSD name are left out.
std::vector<std::string> CoreStorageStatCollector::disksForBSDKey(const std::string& bsd) const {
    std::vector<std::string> disks;
    for (const auto& item : items()) {
        auto group = std::dynamic_pointer_cast<CoreStorageStatCollectorItem>(item);
        if (!group || group->bsd != bsd) continue;
        for (const auto& m : group->members)
            if (!m->bsd.empty()) disks.push_back(m->bsd);
    }
    return disks;
}

void CoreStorageStatCollector::xmlUpdateItem(CoreStorageStatCollectorItem& item, const Value& attributes,
                                             int64_t index) const {
    // Only level 0 and below update the item; deeper levels are ignored.
    if (index > 0) return;
    if (attributes.has("bsd") && attributes["bsd"].stringValue() != item.bsd) item.bsd = attributes["bsd"].stringValue();
}

// The notification's content is unused. A weak pointer keeps the pending timer from holding the
// collector alive, and the scan runs 2 s later only if the collector still exists and has not been
// stopped.
void CoreStorageStatCollector::diskChange(const Value&) {
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->after(2.0, [weak] {
        auto self = std::static_pointer_cast<CoreStorageStatCollector>(weak.lock());
        if (self && !self->stopped()) self->fetchDisks();
    });
}

// Unlike description, members are listed with their fields even when those fields are empty
// strings.
ValueArray CoreStorageStatCollector::arrayRepresentation() const {
    ValueArray groups;
    for (const auto& item : items()) {
        auto group = std::dynamic_pointer_cast<CoreStorageStatCollectorItem>(item);
        if (!group) continue;
        ValueArray members;
        for (const auto& m : group->members) {
            Value member;
            member.set("key", Value(m->key));
            member.set("bsd", Value(m->bsd));
            member.set("status", Value(m->status));
            members.push_back(std::move(member));
        }
        Value d;
        d.set("key", Value(group->key()));
        d.set("name", Value(group->name));
        d.set("bsd", Value(group->bsd));
        d.set("members", Value(std::move(members)));
        groups.push_back(std::move(d));
    }
    return groups;
}

Value CoreStorageStatCollectorItem::attributeFromAttributes(const Value& attributes) {
    if (!attributes.has("key")) return Value();
    // The member is found or made by the received key, so a repeated key updates the same member
    // instead of adding another.
    auto member = memberWithKey(attributes["key"].stringValue());
    member->bsd = attributes["bsd"].stringValue();
    member->status = attributes["status"].stringValue();
    member->key = attributes["key"].stringValue();
    member->exists = true;
    return attributes;
}

}  // namespace telvo
