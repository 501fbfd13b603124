#pragma once
// RaidStatCollectorItem: one software-RAID set (UUID key, volume BSD name, name, status word,
// level) with its members in the order they were first found. Served with one "a" child per
// member; no samples.
#include <memory>
#include <string>
#include <vector>

#include "collectors/framework/StatCollectorItem.h"
#include "collectors/storage/RaidStatCollectorMember.h"

namespace telvo {

class RaidStatCollectorItem : public StatCollectorItem {
public:
    RaidStatCollectorItem() : StatCollectorItem(0) {}

    int64_t session = 0;
    std::string bsd, name, status, type;
    std::vector<std::shared_ptr<RaidStatCollectorMember>> members;

    void resetMembers();
    void removeInvalidMembers();
    std::shared_ptr<RaidStatCollectorMember> memberWithKey(const std::string& key);
    void updateSampleID(double sampleID) { setID(sampleID, 0); }

    // "key", "bsd", "name", "status" (each when known), "uuid", and "attributes": one
    // dictionary "key", "status", "bsd" per member.
    Value xmlSamplesFromAttributes(const Value& attributes) const override;
    void xmlResetAttributes() override { resetMembers(); }
    void xmlRemoveInvalidAttributes() override { removeInvalidMembers(); }
    std::string description() const override;
    // One dictionary "key", "bsd", "name", "status" while the set has a key and a BSD name
    // and its newest scan number is above `sinceID`; else none.
    ValueArray xmlSamplesSinceID(double sinceID, int64_t level, int64_t protocol) const override;
    // The set's BSD name (its status) when a member's BSD name begins with `slice`; else empty.
    std::string partitionForSlice(const std::string& slice) const;
    std::string statusForSlice(const std::string& slice) const;
    // Client side: a received member ("key", "status", and "bsd") appended; answers it, or
    // null for a dictionary without "key" or "status".
    Value attributeFromAttributes(const Value& attributes) override;
};

}  // namespace telvo
