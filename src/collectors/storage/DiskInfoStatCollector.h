#pragma once
// DiskInfoStatCollector: the machine's physical disks and their partitions, served as stat
// type "diskinfo" (session-based: a client gets the disks again only after a disk event has
// raised the session), without samples or history. The information records of the last
// registry scan are kept apart from the items, under a lock, so that other queues can look
// disks up (infoForBSD, physicalDiskForBSD, sizeForDiskWithBSD) while the items themselves
// change only on the main queue.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/framework/StatCollector.h"
#include "collectors/storage/DiskInfoStatCollectorItem.h"

namespace telvo {

class DiskInfoStatCollector : public StatCollector {
public:
    DiskInfoStatCollector();
    static std::string statTypeName() { return "diskinfo"; }
    std::string statType() const override { return statTypeName(); }
    std::string description() const override { return "DiskInfoStatCollector"; }
    ItemFactory itemClass() const override {
        return [] { return std::make_shared<DiskInfoStatCollectorItem>(); };
    }

    // The info record of the disk whose "bsd" is the name; null when none.
    Value infoForBSD(const std::string& bsd) const;
    // The info record of the disk that is, or holds as a partition, the name; null when none.
    Value physicalDiskForBSD(const std::string& bsd) const;
    // The disk's "size" (a number), else the "size" of its first partition of that name (text).
    Value sizeForDiskWithBSD(const std::string& bsd) const;
    // The records of the last scan, in scan order.
    std::vector<Value> records() const;
    // The "serial" of the disk whose "bsd" is the name; null when none.
    Value serialForBSD(const std::string& bsd) const;
    // Whether any disk's "type" is "Solid State".
    bool hasSSD() const;
    // The key of the disk that is, or holds as a partition, the name; empty when none.
    std::string physicalBSDForPartition(const std::string& bsd) const;
    // The disks holding the name as a partition, then the disk of that key itself.
    std::vector<std::shared_ptr<DiskInfoStatCollectorItem>> stuctureForBSD(const std::string& bsd) const;
    // Client side: the disk of that key, else a new one appended (not temporary).
    std::shared_ptr<DiskInfoStatCollectorItem> createWithKey(const std::string& key);
    // Client side: the same, marking the list changed when the disk is new.
    std::shared_ptr<DiskInfoStatCollectorItem> xmlItemWithKey(const std::string& key);
    // Client side: a received disk's attributes become its info, "partitions" (BSD names
    // joined by ",") turned back into partition records, and the disk is named.
    void xmlUpdateItemForSessionChange(DiskInfoStatCollectorItem& item, const Value& attributes) const;
    // One dictionary per item: "key", and "info" and "name" when set. Main queue.
    ValueArray arrayRepresentation() const;

protected:
    // Replaces the records (any queue).
    void setRecords(std::vector<Value> records);
    // Makes the items match the records: found or made by "bsd", given the record, its name and
    // the collector's session; the others removed. Main queue.
    void applyRecords(const std::vector<Value>& records);

private:
    mutable std::mutex recordsMutex_;
    std::vector<Value> records_;
};

}  // namespace telvo
