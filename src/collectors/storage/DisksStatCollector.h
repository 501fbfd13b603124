#pragma once
// DisksStatCollector: the mounted volumes with their used, free and total space and use in
// percent, served as stat type "disks" (storage type 2, tables with prefix "disk"). Clients of
// protocols 0 to 2 get the sizes in mebibytes, later ones in bytes; history rows hold bytes and
// carry "format" 1 (older rows of "format" 0, in mebibytes, are migrated once).
#include <sys/stat.h>

#include <string>

#include "collectors/framework/StatCollector.h"
#include "collectors/storage/DiskStatCollectorItem.h"

namespace telvo {

class DisksStatCollector : public StatCollector {
public:
    DisksStatCollector();
    static int64_t sampleCount() { return 4; }
    static std::string statTypeName() { return "disks"; }
    std::string statType() const override { return statTypeName(); }
    std::string description() const override { return "DisksStatCollector"; }
    double updateFrequencyForVersion(int64_t) const override { return 6.0; }
    ItemFactory itemClass() const override {
        return [] { return std::make_shared<DiskStatCollectorItem>(); };
    }
    // Disk images and optical volumes are sampled but never sent.
    bool xmlShouldAddSampleItem(const StatCollectorItem& item) override;
    // Adds the "format" column to the item tables that lack it and turns their old
    // mebibyte rows into bytes.
    bool migrateDatabase(bool flag) override;
    // The volume type of a disk description as the disk information collector tells it, but
    // without its backup-volume and network tests: 3 disk image, 4 optical, 1 zfs, else 0; 5
    // for no description.
    static int volumeTypeFromDAInfo(const Value& description);
    // The key a volume's item gets from a disk description: the volume UUID text, else what
    // keys the disk (its BSD name; a network volume's mount URL text; a ZFS volume's name).
    // Empty for no description and for what the disk information ignores ("autofs").
    static std::string uuidFromDAInfo(const Value& description);
    // The key of the volume a file status belongs to: the volume on the block device of its
    // `st_dev`, else (network volumes, file systems with an anonymous device number) the
    // volume mounted at `name`, its mount path. Empty when the machine describes neither.
    // Scans the disks afresh: not for a tick.
    static std::string uuidFromStat(const struct stat& status, const std::string& name);
    // The volume mounted at "/"; null when none.
    std::shared_ptr<DiskStatCollectorItem> bootDisk() const;
    // Client side, for level 0 only: the name ("n", else "name", entities decoded; "Unknown
    // Disk" when none), "boot" (the path "/"), "mount" and "label" (when none yet), "sizes"
    // with the six "s-" sizes, then "type" and "bsd".
    void xmlUpdateItem(DiskStatCollectorItem& item, const Value& attributes, int64_t index) const;
    // The first non-temporary volume whose BSD name is `bsd`; null when none.
    std::shared_ptr<DiskStatCollectorItem> itemWithBSD(const std::string& bsd) const;

    // The volume-icon cache, filled by the agent of the user at the console (nothing starts it
    // in the daemon). The folder and the name of a volume's cached image:
    static constexpr const char* kIconCacheFolder = "/Library/Application Support/Telvo Server/Cache";
    static constexpr const char* kIconRequestNotification = "TELVOSERVER_DISK_ICON_REQUEST";
    static std::string iconCachePath(const std::string& key);
    // An agent has started: asks it for the icons.
    void agentAvailable(const Value& notification);
    // Posts kIconRequestNotification with "icons", a list of {"path", "key"} for every volume
    // with a path and no cached image.
    void requestIcons();
    // Writes each entry of the answer's user info (volume key -> image data) to its cache file.
    void iconResponse(const Value& userInfo);
    // The cached image of a volume (any size: the cache holds one); null when none.
    static Value iconForDisk(const std::string& key, double size);
};

}  // namespace telvo
