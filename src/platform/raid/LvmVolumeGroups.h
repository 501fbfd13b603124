#pragma once
// LVM's volume groups as device-mapper shows them in sysfs: every active logical volume is a
// /sys/block/dm-N whose dm/uuid is "LVM-<group uuid><volume uuid>" (32 characters each; a
// suffix such as "-tpool" marks a volume's inner layers), and the devices below it
// (dm-N/slaves) lead to the group's physical volumes. Read afresh on every call.
#include <string>
#include <vector>

namespace telvo::raid {

struct LvmLogicalVolume {
    std::string bsd;   // "dm-1"
    std::string name;  // the volume's name ("root")
};

struct LvmPhysicalVolume {
    // The physical volume's device first ("sda2", or "dm-0" for one on an encrypted
    // partition), then the devices it stands on, each its predecessor's first slave ("sda5").
    std::vector<std::string> devices;
};

struct LvmVolumeGroup {
    std::string uuid;  // LVM's form, "xxxxxx-xxxx-xxxx-xxxx-xxxx-xxxx-xxxxxx"
    std::string name;  // the group's name, from a volume's device-mapper name
    std::vector<LvmLogicalVolume> volumes;     // the active volumes a user sees, in device order
    std::vector<LvmPhysicalVolume> physical;   // in device order of their devices
};

// The groups with an active volume under `sysRoot` ("/sys" or a fixture tree), in the device
// order of their first volume.
std::vector<LvmVolumeGroup> readLvmVolumeGroups(const std::string& sysRoot);

// 32 characters of an LVM uuid in LVM's dashed form (6-4-4-4-4-4-6); the text unchanged when
// it is not 32 characters long.
std::string lvmUuidText(const std::string& raw);

// "vg--data-lv" -> {"vg-data", "lv"}: a device-mapper name of LVM split at its single dash,
// doubled dashes undone. False when it holds no single dash.
bool splitLvmName(const std::string& dmName, std::string& group, std::string& volume);

}  // namespace telvo::raid
