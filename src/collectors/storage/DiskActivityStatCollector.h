#pragma once
// DiskActivityStatCollector: bytes and operations per second read and written by each
// physical disk, served as stat type "diskactivity" (storage type 2, tables with prefix
// "diskactivity"). Items are keyed by the disk's serial number (and logical unit), so a disk
// finds its history again under another BSD name.
#include <string>

#include "collectors/framework/StatCollector.h"
#include "collectors/storage/DiskActivityStatCollectorItem.h"

namespace telvo {

class DiskActivityStatCollector : public StatCollector {
public:
    DiskActivityStatCollector();
    // Rates 0 to 3 ("r", "w", "rIOPS", "wIOPS"), then the four driver counters (level 0 only).
    static int64_t sampleCount() { return 8; }
    static std::string statTypeName() { return "diskactivity"; }
    std::string statType() const override { return statTypeName(); }
    std::string description() const override { return "DiskActivityStatCollector"; }
    // The first non-temporary disk whose BSD name is `bsd`; null when none.
    std::shared_ptr<DiskActivityStatCollectorItem> itemWithBSD(const std::string& bsd) const;
    // One dictionary per disk: "key", "name" and "bsd" when set, and "stats", the driver's
    // current "Statistics", when the disk has a driver.
    ValueArray arrayRepresentation() const;
    // Client side: takes a received item's attributes (level `index`; only 0 and below count):
    // "bsd" when it differs, the name ("n", else "name") and "mounts" (split at ",") when the
    // disk has none yet.
    void xmlUpdateItem(DiskActivityStatCollectorItem& item, const Value& attributes, int64_t index) const;
};

}  // namespace telvo
