// LVM volume groups from device-mapper's sysfs folders.
#include "platform/raid/LvmVolumeGroups.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "platform/host/DeviceNameOrder.h"
#include "platform/host/SysfsAttribute.h"

namespace telvo::raid {

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kUuidLength = 32;
const std::string kPrefix = "LVM-";

struct MapperDevice {
    std::string bsd, groupRaw, name;
    bool visible = false;  // a volume itself, not one of its layers
};

// A folder that cannot be opened gives an empty list. Sorting by deviceNameLess makes groups,
// volumes and slave chains follow device order rather than directory order.
std::vector<std::string> listed(const stdfs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end(), host::deviceNameLess);
    return names;
}

}  // namespace

// The parts add up to 32, so the whole raw text is used: 6 characters, a dash, 4, and so on,
// giving 6-4-4-4-4-4-6.
std::string lvmUuidText(const std::string& raw) {
    if (raw.size() != kUuidLength) return raw;
    static const size_t parts[] = {6, 4, 4, 4, 4, 4, 6};
    std::string out;
    size_t at = 0;
    for (size_t length : parts) {
        if (!out.empty()) out += '-';
        out += raw.substr(at, length);
        at += length;
    }
    return out;
}

// Example: in "vg--data-lv" the doubled dash adds one '-' to group, "data" follows, the single
// dash switches to volume, and "lv" goes there, giving {"vg-data", "lv"}. In "vg-lv-tpool" the
// second single dash stays, giving volume "lv-tpool".
bool splitLvmName(const std::string& dmName, std::string& group, std::string& volume) {
    std::string* into = &group;
    group.clear();
    volume.clear();
    bool split = false;
    for (size_t i = 0; i < dmName.size(); ++i) {
        if (dmName[i] != '-') {
            *into += dmName[i];
        } else if (i + 1 < dmName.size() && dmName[i + 1] == '-') {
            *into += '-';
            // This skips the second dash of the pair, so it cannot count as a separator.
            ++i;
        } else if (!split) {
            split = true;
            into = &volume;
        } else {
            *into += '-';  // a layer's suffix ("-tpool"): part of the name
        }
    }
    return split;
}

std::vector<LvmVolumeGroup> readLvmVolumeGroups(const std::string& sysRoot) {
    const stdfs::path block = stdfs::path(sysRoot) / "block";
    std::map<std::string, MapperDevice> lvm;  // by device name
    std::vector<std::string> order;
    for (const std::string& bsd : listed(block)) {
        if (bsd.compare(0, 3, "dm-") != 0) continue;
        const std::string uuid = host::readSysfsAttribute(block / bsd / "dm/uuid");
        // Only devices with the prefix and both uuids are kept. A uuid of exactly that length is a
        // volume itself; anything longer carries a layer's suffix.
        if (uuid.compare(0, kPrefix.size(), kPrefix) != 0 || uuid.size() < kPrefix.size() + 2 * kUuidLength) continue;
        MapperDevice d;
        d.bsd = bsd;
        d.groupRaw = uuid.substr(kPrefix.size(), kUuidLength);
        d.visible = uuid.size() == kPrefix.size() + 2 * kUuidLength;
        d.name = host::readSysfsAttribute(block / bsd / "dm/name");
        // Devices are kept by name so that slaves can be looked up, and `order` keeps them in the
        // listed order.
        lvm[bsd] = d;
        order.push_back(bsd);
    }

    std::vector<LvmVolumeGroup> groups;
    std::map<std::string, size_t> byRaw;
    for (const std::string& bsd : order) {
        const MapperDevice& d = lvm[bsd];
        // The first device seen with a group uuid creates the group. So groups come in the order
        // of their first LVM device, whether that device is a layer or a volume.
        auto [it, added] = byRaw.emplace(d.groupRaw, groups.size());
        if (added) {
            groups.emplace_back();
            groups.back().uuid = lvmUuidText(d.groupRaw);
        }
        LvmVolumeGroup& g = groups[it->second];
        std::string groupName, volumeName;
        const bool split = splitLvmName(d.name, groupName, volumeName);
        // The name comes from the first device whose name splits. A visible volume whose name does
        // not split keeps its whole device-mapper name.
        if (g.name.empty() && split) g.name = groupName;
        if (d.visible) g.volumes.push_back({bsd, split ? volumeName : d.name});

        // The devices below: another layer of this group's, or a physical volume.
        for (const std::string& slave : listed(block / bsd / "slaves")) {
            // A slave that is another device of the same group is a layer. Its own slaves are
            // handled when that device's turn comes.
            if (auto inner = lvm.find(slave); inner != lvm.end() && inner->second.groupRaw == d.groupRaw) continue;
            // Several volumes can stand on the same physical volume, so a physical volume is
            // recorded once, keyed by its top device.
            const bool known = std::any_of(g.physical.begin(), g.physical.end(),
                                           [&](const LvmPhysicalVolume& p) { return p.devices.front() == slave; });
            if (known) continue;
            LvmPhysicalVolume pv;
            pv.devices.push_back(slave);
            // Down through device-mapper devices (an encrypted partition) to a disk's.
            std::set<std::string> seen{slave};
            // Only each device's first slave is followed; `seen` stops a loop. Example: dm-0 over
            // sda5 gives {dm-0, sda5}, and the walk stops because sda5 is not a dm- device.
            for (std::string below = slave; below.compare(0, 3, "dm-") == 0;) {
                const std::vector<std::string> next = listed(block / below / "slaves");
                if (next.empty() || !seen.insert(next.front()).second) break;
                below = next.front();
                pv.devices.push_back(below);
            }
            g.physical.push_back(std::move(pv));
        }
    }
    // Physical volumes are sorted by their top device once all volumes are read, so the order in
    // which they were found does not matter.
    for (LvmVolumeGroup& g : groups)
        std::sort(g.physical.begin(), g.physical.end(), [](const LvmPhysicalVolume& a, const LvmPhysicalVolume& b) {
            return host::deviceNameLess(a.devices.front(), b.devices.front());
        });
    return groups;
}

}  // namespace telvo::raid
