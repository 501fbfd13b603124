#pragma once
// SoftRAIDStatCollector: the SoftRAID collector's neutral part and process-wide instance. It
// lists the registry services named "SoftRAID_Media" (none on Linux, where that driver does not
// exist: the list stays empty) every 30 ticks from tick 0; its session counts 1, 2, 3... from
// the daemon's start, one per scan.
#include <memory>
#include <string>

#include "collectors/framework/StatCollector.h"
#include "collectors/storage/SoftRAIDStatCollectorItem.h"

namespace telvo {

class SoftRAIDStatCollector : public StatCollector {
public:
    static std::shared_ptr<SoftRAIDStatCollector> sharedSoftRaidCollector();
    static void cleanupShared();
    static void resetForTesting() { cleanupShared(); }

    SoftRAIDStatCollector();
    static int64_t storageType() { return 2; }
    ItemFactory itemClass() const override {
        return [] { return std::make_shared<SoftRAIDStatCollectorItem>(); };
    }
    std::string statType() const override { return "softraid"; }
    static std::string statType2Name() { return "softraid"; }
    std::string statType2() const { return statType2Name(); }
    // The first set whose BSD name is `bsd`; null when none.
    std::shared_ptr<SoftRAIDStatCollectorItem> itemWithBSD(const std::string& bsd) const;
    // The members of the sets whose BSD name is `bsd`; empty when none.
    std::vector<std::string> disksForBSDKey(const std::string& bsd) const;
    // Client side: "bsd" when it differs, and the names of "members" (joined by ",") not yet
    // among the set's, for level `index` 0 or below.
    void xmlUpdateItem(SoftRAIDStatCollectorItem& item, const Value& attributes, int64_t index) const;
    // Scans again on the main queue 2 s later.
    void diskChange();
    // One dictionary per set: "key", and "name", "bsd", "members" when set.
    ValueArray arrayRepresentation() const;
    using StatCollector::updateStats;
    void updateStats() override { fetchDisks(); }
    bool shouldUpdateStateForSequence(int64_t sequence) override { return sequence == 0 || sequence % 30 == 0; }
    void fetchDisks();

    std::shared_ptr<SoftRAIDStatCollectorItem> softItemWithKey(const std::string& key);
    // The whole disk of a BSD name: "disk3s2" gives "disk3", "sda2" stays "sda2".
    static std::string rootBSDDiskForKey(const std::string& key);
};

}  // namespace telvo
