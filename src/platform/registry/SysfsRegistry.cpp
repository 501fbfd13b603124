/*
 * Builds the device registry from a sysfs tree, either the real /sys or a fixture folder chosen by
 * sysfsRoot. Builder::build makes the platform entry from the DMI attributes, adds a "FakeSMC"
 * service when the SMC is emulated, then adds block devices, RAID sets, LVM groups and graphics
 * devices in that order. Two maps are shared across these steps: devices_ keys each device entry
 * by its sysfs path relative to the root, so parents are made once and reused, and media_ keys
 * media by BSD name. RAID and LVM objects hang below media that addBlockDevices recorded there,
 * which is why they come after it. Disk counters, RAID status and GPU use are attached as live
 * properties, which read their sources each time they are accessed.
 */
#include "platform/registry/SysfsRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/diskarb/VolumeProbe.h"
#include "platform/display/GpuUsage.h"
#include "platform/host/DeviceNameOrder.h"
#include "platform/host/KeptFile.h"
#include "platform/host/ProcFile.h"
#include "platform/host/ProcRoot.h"
#include "platform/host/SysfsAttribute.h"
#include "platform/raid/LvmVolumeGroups.h"
#include "platform/raid/MdArrays.h"
#include "platform/registry/GraphicsDeviceName.h"
#include "platform/registry/RegistryBuilder.h"
#include "platform/smart/SmartDevice.h"
#include "platform/smc/EmulatedSMCKeys.h"

namespace telvo::registry {
namespace {

namespace stdfs = std::filesystem;

// Guards gRoot. An empty gRoot means no override has been set, so sysfsRoot falls back to the
// environment variable or "/sys".
std::mutex gRootMutex;
std::string gRoot;

using host::readSysfsAttribute;
using host::trimmedText;

// Empty text returns false and leaves `value` untouched, so callers that preset a default keep it.
// Otherwise the result is true only when strtoll consumed every character: "512" gives 512 and
// true.
bool readNumber(const stdfs::path& file, long long& value) {
    std::string text = readSysfsAttribute(file);
    if (text.empty()) return false;
    char* end = nullptr;
    value = strtoll(text.c_str(), &end, 10);
    return end && *end == '\0';
}

// Gives the last component of a symlink's target: a "subsystem" link ending in "bus/pci" gives
// "pci". Gives empty when the path is not a link or cannot be read.
std::string linkTarget(const stdfs::path& link) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink(link, ec);
    return ec ? "" : target.filename().string();
}

// Single-use builder: build() is meant to be called once, since builder_, devices_ and media_ keep
// everything added so far.
class Builder {
public:
    explicit Builder(stdfs::path root) : root_(std::move(root)) {}

    std::shared_ptr<Registry> build() {
        std::string product = readSysfsAttribute(root_ / "class/dmi/id/product_name");
        // The platform entry is the root that every device chain ends at. It is named after the
        // DMI product name, or "Linux" when sysfs gives none.
        platform_ = builder_.add(nullptr, "IOPlatformExpertDevice", product.empty() ? "Linux" : product);
        if (!product.empty()) platform_->setProperty("model", Value(product));
        std::string serial = readSysfsAttribute(root_ / "class/dmi/id/product_serial");
        if (!serial.empty()) platform_->setProperty("IOPlatformSerialNumber", Value(serial));
        std::string board = readSysfsAttribute(root_ / "class/dmi/id/board_name");
        // The board name is stored as data bytes, not as a string value.
        if (!board.empty()) platform_->setProperty("board-id", Value::data(board));
        // Pre-seeding the key "devices" makes deviceEntry's climb up a path stop at the platform
        // entry instead of making an entry for the "devices" directory.
        devices_["devices"] = platform_;
        // Without applesmc, the machine's hardware-monitoring readings make an emulated SMC,
        // which shows itself as a "FakeSMC" service.
        if (!smc::appleSMCPresent(root_.string()) && !smc::emulatedSMCKeys(root_.string()).empty())
            builder_.add(platform_, "FakeSMC", "FakeSMC");
        // mounted_ must be filled before any media are added, because setMediaProperties asks
        // isOpen, which checks against it.
        readMountedDevices();
        addBlockDevices();
        // RAID sets and volume groups look their members up in media_, so they can only run once
        // addBlockDevices has filled it.
        addRaidSets();
        addVolumeGroups();
        addGraphicsDevices();
        return builder_.registry();
    }

private:
    // The sysfs path relative to the root ("devices/pci0000:00/..."), following links.
    std::string relative(const stdfs::path& p) const {
        // Canonicalising resolves links such as "block/sda" into the real device directory under
        // "devices/...".
        std::error_code ec;
        stdfs::path canonical = stdfs::canonical(p, ec);
        if (ec) return "";
        stdfs::path rootCanonical = stdfs::canonical(root_, ec);
        if (ec) return "";
        // The root is canonicalised as well so both paths compare in the same form. A path outside
        // the root yields ".." and is rejected below, as is the root itself, which yields "." or
        // empty.
        stdfs::path rel = canonical.lexically_relative(rootCanonical);
        std::string s = rel.string();
        if (s.empty() || s.compare(0, 2, "..") == 0) return "";
        return s;
    }

    // The entry of a device directory, its parents made first.
    std::shared_ptr<Entry> deviceEntry(const std::string& rel) {
        // "." or an empty path stand for the root itself, which is the platform entry.
        if (rel.empty() || rel == "." ) return platform_;
        if (auto it = devices_.find(rel); it != devices_.end()) return it->second;
        stdfs::path p(rel);
        std::string parentRel = p.parent_path().string();
        // The parents are made recursively first. For "devices/pci0000:00/0000:00:1f.2" the parent
        // is "devices/pci0000:00", whose parent "devices" is already in devices_ as the platform.
        // A path with no "/" attaches straight to the platform.
        std::shared_ptr<Entry> parent = rel.find('/') == std::string::npos ? platform_ : deviceEntry(parentRel);
        std::string subsystem = linkTarget(root_ / rel / "subsystem");
        // Only PCI devices get the PCI class. Every other device is a plain service named after
        // its directory.
        auto entry = builder_.add(parent, subsystem == "pci" ? "IOPCIDevice" : "IOService", p.filename().string());
        entry->setProperty("Linux Sysfs Path", Value("/sys/" + rel));
        if (!subsystem.empty()) entry->setProperty("Linux Subsystem", Value(subsystem));
        if (subsystem == "usb") {
            std::string serial = readSysfsAttribute(root_ / rel / "serial");
            if (!serial.empty()) entry->setProperty("USB Serial Number", Value(serial));
        }
        if (subsystem == "scsi") {
            std::string serial = vpdSerial(root_ / rel / "vpd_pg80");
            if (!serial.empty()) entry->setProperty("INQUIRY Unit Serial Number", Value(serial));
        }
        // Memoised so that sibling devices share one parent entry and a directory never gets two
        // entries.
        devices_[rel] = entry;
        return entry;
    }

    // Interconnect and location from the subsystems on the way up from the device.
    std::pair<std::string, std::string> interconnect(const std::string& deviceRel, bool removable) {
        std::string kind;
        // Walks from the device up to, but not including, "devices"; the nearest matching ancestor
        // decides. A SCSI disk below "ata1" is SATA, unless a USB, NVMe, virtio or MMC subsystem
        // is met closer to the device first.
        for (stdfs::path p(deviceRel); !p.empty() && p != "devices"; p = p.parent_path()) {
            std::string sub = linkTarget(root_ / p / "subsystem");
            if (sub == "usb") { kind = "USB"; break; }
            if (sub == "nvme") { kind = "PCI-Express"; break; }
            if (sub == "virtio") { kind = "Virtio"; break; }
            if (sub == "mmc") { kind = "Secure Digital"; break; }
            if (p.filename().string().compare(0, 3, "ata") == 0) { kind = "SATA"; break; }
        }
        // With no match, loop devices placed under "devices/virtual" count as virtual and
        // everything else as SCSI.
        if (kind.empty()) kind = deviceRel.compare(0, 15, "devices/virtual") == 0 ? "Virtual Interface" : "SCSI";
        // USB disks are always external; other kinds are external only when the kernel marks them
        // removable.
        bool external = removable || kind == "USB";
        return {kind, external ? "External" : "Internal"};
    }

    // The unit serial number page of a SCSI device: a 4-byte header, then the serial.
    static std::string vpdSerial(const stdfs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Byte 1 must be page code 0x80. Bytes 2 and 3 hold the serial's length in big-endian
        // order, clamped to what was actually read, so a header of 00 80 00 08 takes the next
        // eight bytes. Unprintable bytes are dropped and the result is trimmed.
        if (page.size() <= 4 || static_cast<unsigned char>(page[1]) != 0x80) return "";
        const size_t length = std::min<size_t>(page.size() - 4, (static_cast<unsigned char>(page[2]) << 8) |
                                                                     static_cast<unsigned char>(page[3]));
        std::string serial;
        for (char c : page.substr(4, length))
            if (c >= 0x20 && c < 0x7f) serial += c;
        return trimmedText(serial);
    }

    // "KEY=value" lines of a sysfs uevent file.
    static std::map<std::string, std::string> ueventKeys(const stdfs::path& file) {
        std::map<std::string, std::string> keys;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            // Lines without "=" are ignored, and a repeated key keeps its last value.
            if (size_t eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return keys;
    }

    // The logical unit of a SCSI device, the last number of its "host:channel:target:lun" name.
    static bool scsiLun(const std::string& deviceRel, long long& lun) {
        const std::string name = stdfs::path(deviceRel).filename().string();
        // Only names with exactly three colons count: "0:0:0:1" gives 1, while "host0" or
        // "target0:0:0" give false.
        if (std::count(name.begin(), name.end(), ':') != 3) return false;
        const std::string last = name.substr(name.rfind(':') + 1);
        if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos) return false;
        // The digits were checked above, so atoll reads the whole number.
        lun = atoll(last.c_str());
        return true;
    }

    // Devices the daemon uses; mounted or stacked under another device.
    void readMountedDevices() {
        // Only the first three fields are read: mount ID, parent ID and "major:minor". The third
        // field ("8:1") is what gets matched against a block device's "dev" attribute.
        std::ifstream in(host::ProcRoot::path("/proc/self/mountinfo"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, parent, dev;
            if (fields >> id >> parent >> dev) mounted_.insert(dev);
        }
    }

    // A device counts as open when its "major:minor" is mounted or when anything is listed in its
    // "holders" directory, such as a mapper or RAID device built on it. A directory that cannot be
    // read counts as no holders.
    bool isOpen(const stdfs::path& dir) const {
        std::error_code ec;
        if (mounted_.count(readSysfsAttribute(dir / "dev"))) return true;
        for (const auto& d : stdfs::directory_iterator(dir / "holders", ec)) {
            (void)d;
            return true;
        }
        return false;
    }

    // A disk's "stat" file, read each second by the disk activity collector: kept open.
    struct StatFile {
        // Both the live "Statistics" property and its number reader use one StatFile, and the lock
        // makes each read and parse of the kept buffer a single step.
        std::mutex mutex;
        host::KeptFile file;
        explicit StatFile(const stdfs::path& path) : file(host::KeptFile::atHostPath(path.string())) {}
    };

    // The first eight fields of the stat file.
    static bool statFields(StatFile& stat, long long (&f)[8]) {
        std::lock_guard<std::mutex> lock(stat.mutex);
        if (!stat.file.read()) return false;
        std::string_view text = stat.file.text();
        for (long long& field : f) {
            uint64_t v = 0;
            if (!host::parseUnsigned(text, v)) return false;
            field = static_cast<long long>(v);
        }
        return true;
    }

    // What "Statistics" holds under `name`, from the stat file's fields (0 for another name).
    static double statisticsNumber(std::string_view name, const long long (&f)[8]) {
        if (name == "Operations (Read)") return double(f[0]);
        if (name == "Bytes (Read)") return double(f[2] * 512);
        if (name == "Total Time (Read)") return double(f[3] * 1000000);
        if (name == "Operations (Write)") return double(f[4]);
        if (name == "Bytes (Write)") return double(f[6] * 512);
        if (name == "Total Time (Write)") return double(f[7] * 1000000);
        return 0;
    }

    // Must agree with statistics() as setLiveNumbers requires. Names outside these six, such as
    // the error and retry counters, give 0, just as the dictionary holds.
    static bool statisticsNumbers(StatFile& stat, const std::string_view* names, size_t count, double* out) {
        long long f[8] = {};
        if (!statFields(stat, f)) return false;
        for (size_t i = 0; i < count; ++i) out[i] = statisticsNumber(names[i], f);
        return true;
    }

    static Value statistics(StatFile& stat) {
        long long f[8] = {};
        // When the stat file cannot be read, the property is the null value rather than a
        // dictionary of zeros.
        if (!statFields(stat, f)) return Value();
        // Sectors are 512 bytes whatever the device's block size; times are in milliseconds.
        return Value(ValueDictionary{
            {"Operations (Read)", Value(f[0])},
            {"Bytes (Read)", Value(f[2] * 512)},
            {"Total Time (Read)", Value(f[3] * 1000000)},
            {"Operations (Write)", Value(f[4])},
            {"Bytes (Write)", Value(f[6] * 512)},
            {"Total Time (Write)", Value(f[7] * 1000000)},
            {"Errors (Read)", Value(0)},
            {"Errors (Write)", Value(0)},
            {"Retries (Read)", Value(0)},
            {"Retries (Write)", Value(0)},
        });
    }

    // Shared by whole disks, partitions and RAID media. It records the medium in media_ under its
    // BSD name, so a later medium with the same name replaces the earlier one there.
    void setMediaProperties(const std::shared_ptr<Entry>& media, const stdfs::path& dir, const std::string& bsd,
                            bool whole, long long blockSize) {
        long long sectors = 0;
        // An unreadable "size" leaves 0 sectors, so "Size" becomes 0.
        readNumber(dir / "size", sectors);
        media->setProperty("BSD Name", Value(bsd));
        std::string dev = readSysfsAttribute(dir / "dev");
        // "dev" reads as "major:minor", so "8:16" gives major 8 and minor 16. Without a colon,
        // neither property is set.
        if (size_t colon = dev.find(':'); colon != std::string::npos) {
            media->setProperty("BSD Major", Value(atoll(dev.substr(0, colon).c_str())));
            media->setProperty("BSD Minor", Value(atoll(dev.substr(colon + 1).c_str())));
        }
        // Size is counted in 512-byte sectors whatever the block size is: 2048 sectors give
        // 1048576 bytes.
        media->setProperty("Size", Value(sectors * 512));
        media->setProperty("Preferred Block Size", Value(blockSize));
        media->setProperty("Whole", Value(whole));
        long long ro = 0;
        readNumber(dir / "ro", ro);
        media->setProperty("Writable", Value(ro == 0));
        media->setProperty("Open", Value(isOpen(dir)));
        media->setLocation(bsd);
        media_[bsd] = media;
    }

    // Software-RAID sets in the shape of the RAID driver's objects: below each member's medium a
    // member object ("AppleRAIDMember": the member's and the set's UUIDs and live status), below
    // it a set object ("AppleRAIDSet": set UUID, name, level and live status); the set's own
    // medium is the first child of the set object under the first member. A set built on other
    // sets is added after them.
    void addRaidSets() {
        // Works in passes. An array waits while any of its members is itself a still-pending
        // array. With md1 built on md0, the first pass adds only md0 and the second adds md1,
        // whose member medium is then in media_. The loop stops once a pass adds nothing, so
        // arrays whose members never resolve stay unadded.
        std::vector<raid::MdArray> pending = raid::readMdArrays(root_.string());
        for (bool progress = true; progress && !pending.empty();) {
            progress = false;
            for (auto it = pending.begin(); it != pending.end();) {
                const bool waits = std::any_of(it->members.begin(), it->members.end(), [&](const raid::MdMember& m) {
                    return std::any_of(pending.begin(), pending.end(),
                                       [&](const raid::MdArray& a) { return a.bsd == m.bsd; });
                });
                if (waits) {
                    ++it;
                    continue;
                }
                addRaidSet(*it);
                it = pending.erase(it);
                progress = true;
            }
        }
    }

    // Splits "9:0" into 9 and 0 for the udev lookup. Without a colon it gives an empty map.
    std::map<std::string, std::string> udevOf(const std::string& dev) {
        const size_t colon = dev.find(':');
        if (colon == std::string::npos) return {};
        return diskarb::udevProperties(atoi(dev.substr(0, colon).c_str()), atoi(dev.substr(colon + 1).c_str()));
    }

    void addRaidSet(const raid::MdArray& a) {
        auto udev = udevOf(a.dev);
        // The set's UUID comes from the array reader first, then udev's MD_UUID, and finally the
        // array's device name.
        std::string setUUID = a.uuid.empty() ? udev["MD_UUID"] : a.uuid;
        if (setUUID.empty()) setUUID = a.bsd;
        const std::string name = udev["MD_NAME"];
        const std::string sys = root_.string();
        const std::string md = a.bsd;
        // Only the first member that has a medium in media_ carries the set's own medium. Members
        // with no medium are skipped and do not use up that place.
        bool first = true;
        for (const raid::MdMember& m : a.members) {
            auto media = media_.find(m.bsd);
            if (media == media_.end()) continue;
            // The member's own UUID: udev's record, else the superblock; metadata 0.90 has none,
            // so a key of the set's UUID and the member's name stands in.
            const Value major = media->second->property("BSD Major"), minor = media->second->property("BSD Minor");
            std::string memberUUID =
                diskarb::udevProperties(int(major.intValue()), int(minor.intValue()))["ID_FS_UUID_SUB"];
            // Probing opens "/dev/<name>", which only matches the tree when the root is the real
            // /sys.
            if (memberUUID.empty() && realSysfs()) {
                diskarb::VolumeFacts facts;
                diskarb::probeVolume("/dev/" + m.bsd, facts);
                memberUUID = facts.subUUID;
            }
            // For example, set "abc" with member "sdb1" gives "abc/sdb1".
            if (memberUUID.empty()) memberUUID = setUUID + "/" + m.name;
            auto member = builder_.add(media->second, "AppleRAIDMember", m.bsd,
                                       {{"CFBundleIdentifier", Value("com.apple.driver.AppleRAID")},
                                        {"AppleRAID-MemberUUID", Value(memberUUID)},
                                        {"AppleRAID-SetUUID", Value(setUUID)}});
            const std::string memberName = m.name;
            // The lambda captures by value, so the status is looked up on each access after the
            // build. Empty status reads as the null value.
            member->setLiveProperty("AppleRAID-MemberStatus", [sys, md, memberName] {
                std::string status = raid::memberStatusNow(sys, md, memberName);
                return status.empty() ? Value() : Value(status);
            });
            ValueDictionary setProperties{{"AppleRAID-SetUUID", Value(setUUID)},
                                          {"AppleRAID-LevelName", Value(a.level)}};
            if (!name.empty()) setProperties["AppleRAID-SetName"] = Value(name);
            // Each member gets its own set object; only the one under the first member carries the
            // set's medium.
            auto set = builder_.add(member, "AppleRAIDSet", name.empty() ? md : name, std::move(setProperties));
            set->setLiveProperty("AppleRAID-SetStatus", [sys, md] { return Value(raid::setStatusNow(sys, md)); });
            if (first) {
                long long blockSize = 512;
                // The block size stays 512 when the array's queue attribute cannot be read.
                readNumber(root_ / "block" / md / "queue/logical_block_size", blockSize);
                auto whole = builder_.add(set, "IOMedia", (name.empty() ? md : name) + " Media");
                // This registers the array's own device in media_, so an array or volume group
                // built on it and added later finds its medium.
                setMediaProperties(whole, root_ / "block" / md, md, true, blockSize);
                whole->setProperty("Leaf", Value(true));
                whole->setProperty("Removable", Value(false));
                first = false;
            }
        }
    }

    // LVM's volume groups in the shape of the logical volume manager's objects: below each
    // physical volume's medium (the first of its devices the registry shows) a physical-volume
    // object with the driver's bundle identifier, the group's and its own UUIDs and status
    // "Online" (it is there), and below the first of them the group object, whose children are
    // the group's logical volumes (their device names as "BSD Name"; they are no media, so the
    // disk lists are not changed by them).
    void addVolumeGroups() {
        for (const raid::LvmVolumeGroup& g : raid::readLvmVolumeGroups(root_.string())) {
            std::shared_ptr<Entry> first;
            for (const raid::LvmPhysicalVolume& pv : g.physical) {
                // The physical-volume object goes under the first of its devices that has a
                // medium. Its name and UUID still come from the first listed device, even when
                // that device had none.
                auto media = std::find_if(pv.devices.begin(), pv.devices.end(),
                                          [&](const std::string& d) { return media_.count(d) != 0; });
                if (media == pv.devices.end()) continue;
                const std::string& device = pv.devices.front();
                auto physical = builder_.add(media_[*media], "CoreStoragePhysical", device,
                                             {{"CFBundleIdentifier", Value("com.apple.driver.CoreStorage")},
                                              {"com.apple.corestorage.lvg.uuid", Value(g.uuid)},
                                              {"com.apple.corestorage.pv.uuid", Value(physicalVolumeUUID(g, device))},
                                              {"com.apple.corestorage.pv.status", Value("Online")}});
                // The group object hangs below the first physical volume that found a medium. A
                // group with no such volume is skipped entirely.
                if (!first) first = physical;
            }
            if (!first) continue;
            auto group = builder_.add(first, "CoreStorageGroup", g.name.empty() ? g.uuid : g.name,
                                      {{"com.apple.corestorage.lvg.uuid", Value(g.uuid)}});
            for (const raid::LvmLogicalVolume& lv : g.volumes)
                builder_.add(group, "CoreStorageLogical", lv.name, {{"BSD Name", Value(lv.bsd)}});
        }
    }

    // A physical volume's UUID as LVM writes it in its label: udev's record, else the label
    // read from the device; without either the group's UUID and the device name stand in.
    std::string physicalVolumeUUID(const raid::LvmVolumeGroup& g, const std::string& device) {
        // The device number comes from sysfs, else from the medium's "BSD Major" and "BSD Minor".
        // If neither is available, udevOf gets no colon and returns nothing.
        std::string dev = readSysfsAttribute(root_ / "block" / device / "dev");
        if (dev.empty())
            if (auto media = media_.find(device); media != media_.end())
                dev = std::to_string(media->second->property("BSD Major").intValue()) + ":" +
                      std::to_string(media->second->property("BSD Minor").intValue());
        auto udev = udevOf(dev);
        // udev's UUID is taken only when udev also identifies the device as an LVM member.
        if (udev["ID_FS_TYPE"] == "LVM2_member" && !udev["ID_FS_UUID"].empty()) return udev["ID_FS_UUID"];
        if (realSysfs()) {
            diskarb::VolumeFacts facts;
            if (diskarb::probeVolume("/dev/" + device, facts) && facts.type == "LVM2_member" && !facts.uuid.empty())
                return facts.uuid;
        }
        // Falls back to the group's UUID and the device name, for example "uuid/sdb".
        return g.uuid + "/" + device;
    }

    // The display controllers of the DRM cards, each as the graphics collector looks for them:
    // below the PCI device (which holds "device-id" and "vendor-id") a port and the "display"
    // entry with "IOName", "model", the slot name, "built-in" on the root bus, "VRAM,totalsize"
    // where the driver tells it, and the device's sysfs path.
    void addGraphicsDevices() {
        std::error_code ec;
        std::vector<std::string> cards;
        // Takes "card0"-style names and leaves out connector entries such as "card0-HDMI-A-1". A
        // missing drm class yields no cards.
        for (const auto& d : stdfs::directory_iterator(root_ / "class/drm", ec)) {
            const std::string name = d.path().filename().string();
            if (name.compare(0, 4, "card") == 0 && name.find('-') == std::string::npos) cards.push_back(name);
        }
        // Sorting in the host's device-name order keeps the order of graphics entries stable from
        // one build to the next.
        std::sort(cards.begin(), cards.end(), host::deviceNameLess);
        std::set<std::string> done;
        for (const std::string& card : cards) {
            const std::string rel = relative(root_ / "class/drm" / card / "device");
            // Several cards can resolve to the same PCI device; it is added only once.
            if (rel.empty() || !done.insert(rel).second) continue;
            const stdfs::path dir = root_ / rel;
            // PCI base class 0x03 is a display controller; devices of any other class are skipped.
            if (readSysfsAttribute(dir / "class").compare(0, 4, "0x03") != 0) continue;
            // Strips the "0x" prefix: "0x8086" becomes "8086", the form graphicsDeviceName
            // expects.
            auto hex = [&](const char* file) {
                std::string v = readSysfsAttribute(dir / file);
                return v.compare(0, 2, "0x") == 0 ? v.substr(2) : v;
            };
            const std::string vendor = hex("vendor"), device = hex("device");
            auto pci = deviceEntry(rel);
            // The IDs are parsed as hex numbers: "8086" gives 32902. Text that does not parse
            // gives 0.
            pci->setProperty("device-id", Value(static_cast<long long>(strtoll(device.c_str(), nullptr, 16))));
            pci->setProperty("vendor-id", Value(static_cast<long long>(strtoll(vendor.c_str(), nullptr, 16))));
            auto port = builder_.add(pci, "IOPCIDevice", "GFX0");
            auto display = builder_.add(port, "IOPCIDevice", "display");
            const std::string slot = stdfs::path(rel).filename().string();
            // These properties are data ending in a NUL byte, that is, C strings.
            display->setProperty("IOName", Value::data(std::string("display") + '\0'));
            display->setProperty("model", Value::data(graphicsDeviceName(vendor, device, linkTarget(dir / "driver")) + '\0'));
            display->setProperty("AAPL,slot-name", Value::data(slot + '\0'));
            display->setProperty("Linux Sysfs Path", Value("/sys/" + rel));
            // On the root bus (no bridge between it and the host): built into the chipset.
            if (stdfs::path(rel).parent_path().filename().string().compare(0, 3, "pci") == 0)
                display->setProperty("built-in", Value::data(std::string(1, '\0')));
            long long vram = 0;
            // VRAM is set only when the driver gives a positive total.
            if (readNumber(dir / "mem_info_vram_total", vram) && vram > 0) display->setProperty("VRAM,totalsize", Value(vram));
            addGraphicsUsage(display, dir);
        }
    }

    // Where the driver reports the processor's use (amdgpu), a child of the "display" entry
    // holds it as live "PerformanceStatistics": "Device Utilization %" and "vramUsedBytes".
    void addGraphicsUsage(const std::shared_ptr<Entry>& displayEntry, const stdfs::path& dir) {
        // Devices whose driver reports no usage get no accelerator child at all.
        if (!display::GpuUsage::reportsUsage(dir.string())) return;
        auto usage = std::make_shared<display::GpuUsage>(dir.string());
        auto stats = builder_.add(displayEntry, "IOAccelerator", linkTarget(dir / "driver") + " accelerator");
        // The shared GpuUsage is captured so it lives as long as the property. Readings the driver
        // leaves out are omitted, which can leave the dictionary empty.
        stats->setLiveProperty("PerformanceStatistics", [usage] {
            const display::GpuUsage::Reading r = usage->read();
            ValueDictionary perf;
            if (r.busyPercent) perf["Device Utilization %"] = Value(*r.busyPercent);
            if (r.vramUsedBytes) perf["vramUsedBytes"] = Value(static_cast<long long>(*r.vramUsedBytes));
            return Value(std::move(perf));
        });
    }

    void addBlockDevices() {
        std::error_code ec;
        std::vector<std::string> names;
        // An unreadable "block" directory yields no disks.
        for (const auto& d : stdfs::directory_iterator(root_ / "block", ec)) names.push_back(d.path().filename().string());
        // Sorting fixes the order of the disks among their parent's children.
        std::sort(names.begin(), names.end(), host::deviceNameLess);
        for (const std::string& bsd : names) addDisk(bsd);
    }

    // Adds one disk as device, then driver, then whole medium, then partition scheme, then
    // partitions, each entry below the one before.
    void addDisk(const std::string& bsd) {
        const stdfs::path link = root_ / "block" / bsd;
        const std::string diskRel = relative(link);
        // Block names that do not resolve inside the root are skipped.
        if (diskRel.empty()) return;
        const stdfs::path dir = root_ / diskRel;
        long long sectors = 0;
        readNumber(dir / "size", sectors);
        std::error_code ec;
        const bool hasDevice = stdfs::exists(dir / "device", ec);
        if (!hasDevice) {
            // Of the virtual block devices only attached loop devices stand for disks (images);
            // RAM disks are memory, and mapper and software-RAID devices are volumes on other
            // disks, without a device or driver of their own.
            if (bsd.compare(0, 4, "loop") != 0) return;
            // A loop device with 0 sectors and no backing file has nothing attached and is
            // skipped.
            if (sectors == 0 && !stdfs::exists(dir / "loop/backing_file", ec)) return;
        }

        // Loop devices have no device link, so they hang below one shared entry for
        // "devices/virtual".
        const std::string deviceRel = hasDevice ? relative(dir / "device") : "devices/virtual";
        std::shared_ptr<Entry> parent = deviceEntry(deviceRel);

        std::string vendor = readSysfsAttribute(dir / "device/vendor");
        // virtio and PCI devices give a numeric vendor id ("0x1af4") there, not a name.
        if (vendor.compare(0, 2, "0x") == 0) vendor.clear();
        std::string model = readSysfsAttribute(dir / "device/model");
        std::string serial = readSysfsAttribute(dir / "serial");
        // The serial is taken from the block directory first, then the device, then its WWID.
        if (serial.empty()) serial = readSysfsAttribute(dir / "device/serial");
        if (serial.empty()) serial = readSysfsAttribute(dir / "device/wwid");
        // These defaults stand when an attribute is missing: the disk counts as rotational,
        // non-removable, with 512-byte blocks.
        long long rotational = 1, removable = 0, blockSize = 512;
        readNumber(dir / "queue/rotational", rotational);
        readNumber(dir / "removable", removable);
        readNumber(dir / "queue/logical_block_size", blockSize);

        // The product is "vendor model" trimmed, or the model alone; when both are empty it is the
        // BSD name.
        std::string product = trimmedText(vendor.empty() ? model : vendor + " " + model);
        if (product.empty()) product = bsd;

        auto device = builder_.add(parent, "IOBlockStorageDevice", product);
        device->setLocation(bsd);
        ValueDictionary characteristics;
        if (!vendor.empty()) characteristics["Vendor Name"] = Value(vendor);
        characteristics["Product Name"] = Value(model.empty() ? bsd : model);
        if (!serial.empty()) characteristics["Serial Number"] = Value(serial);
        characteristics["Medium Type"] = Value(rotational ? "Rotational" : "Solid State");
        device->setProperty("Device Characteristics", Value(std::move(characteristics)));
        auto [kind, location] = interconnect(deviceRel, removable != 0);
        ValueDictionary protocol{{"Physical Interconnect", Value(kind)},
                                 {"Physical Interconnect Location", Value(location)}};
        // Only disks with a device directory get a logical unit, taken from the device directory's
        // name.
        if (long long lun = 0; hasDevice && scsiLun(deviceRel, lun)) protocol["SCSI Logical Unit Number"] = Value(lun);
        device->setProperty("Protocol Characteristics", Value(std::move(protocol)));
        // SMART: IDENTIFY word 82 bit 0 of SATA and SAT-bridged disks; NVMe drives always.
        if ((bsd.compare(0, 2, "sd") == 0 || bsd.compare(0, 4, "nvme") == 0) &&
            (realSysfs() ? smartCapable(bsd, readSysfsAttribute(dir / "dev") + "/" + serial)
                         : smart::openerInstalledForTesting() && smart::smartCapable(bsd)))
            device->setProperty("SMART Capable", Value(true));

        auto driver = builder_.add(device, "IOBlockStorageDriver", "IOBlockStorageDriver");
        driver->setLocation(bsd);
        const stdfs::path statFile = dir / "stat";
        // One StatFile is shared by both readers and kept alive by their captures after the
        // builder is gone.
        auto stat = std::make_shared<StatFile>(statFile);
        driver->setLiveProperty("Statistics", [stat] { return statistics(*stat); });
        driver->setLiveNumbers("Statistics", [stat](const std::string_view* names, size_t count, double* out) {
            return statisticsNumbers(*stat, names, count, out);
        });

        auto whole = builder_.add(driver, "IOMedia", product + " Media");
        setMediaProperties(whole, dir, bsd, true, blockSize);
        whole->setProperty("Removable", Value(removable != 0));
        whole->setProperty("Ejectable", Value(removable != 0));
        // "BSD Unit" is the whole disk's minor number; its partitions below repeat this same
        // value.
        whole->setProperty("BSD Unit", whole->property("BSD Minor"));

        std::vector<std::pair<long long, std::string>> partitions;
        // Partitions are the subdirectories that have a readable "partition" number.
        for (const auto& d : stdfs::directory_iterator(dir, ec)) {
            long long number = 0;
            if (d.is_directory() && readNumber(d.path() / "partition", number))
                partitions.emplace_back(number, d.path().filename().string());
        }
        // Sorting sorts by partition number first, so "sda2" comes before "sda10".
        std::sort(partitions.begin(), partitions.end());
        // A disk is a leaf only when it has no partitions; a partitioned disk gets a scheme below
        // it.
        whole->setProperty("Leaf", Value(partitions.empty()));
        if (partitions.empty()) return;

        // The partition table's entries: the kernel's uevent when it names them, udev's record,
        // else the table itself read from the disk's node.
        std::map<int, diskarb::PartitionFacts> table;
        // The table is read from the device node only on the real /sys; on a fixture it stays
        // empty.
        if (realSysfs()) table = diskarb::probePartitions("/dev/" + bsd);
        auto scheme = builder_.add(whole, "IOPartitionScheme", "Partition Scheme");
        scheme->setLocation("1");
        std::string schemeContent;
        for (const auto& [number, name] : partitions) {
            auto part = builder_.add(scheme, "IOMedia", name);
            setMediaProperties(part, dir / name, name, false, blockSize);
            part->setProperty("Partition ID", Value(number));
            part->setProperty("Leaf", Value(true));
            part->setProperty("BSD Unit", whole->property("BSD Minor"));
            // A partition the probe did not report starts from empty facts.
            diskarb::PartitionFacts facts = table.count(int(number)) ? table[int(number)] : diskarb::PartitionFacts{};
            auto uevent = ueventKeys(dir / name / "uevent");
            if (facts.uuid.empty()) facts.uuid = uevent["PARTUUID"];
            if (facts.name.empty()) facts.name = uevent["PARTNAME"];
            const Value major = part->property("BSD Major"), minor = part->property("BSD Minor");
            // udev is asked only when the UUID or type is still missing. The scheme's content type
            // is taken from the first partition that needed udev.
            if (facts.uuid.empty() || facts.type.empty()) {
                auto udev = diskarb::udevProperties(int(major.intValue()), int(minor.intValue()));
                if (facts.uuid.empty()) facts.uuid = udev["ID_PART_ENTRY_UUID"];
                if (facts.type.empty()) facts.type = udev["ID_PART_ENTRY_TYPE"];
                if (facts.name.empty()) facts.name = udev["ID_PART_ENTRY_NAME"];
                if (schemeContent.empty()) schemeContent = udev["ID_PART_ENTRY_SCHEME"];
            }
            if (!facts.uuid.empty()) part->setProperty("UUID", Value(facts.uuid));
            if (!facts.type.empty()) part->setProperty("Content", Value(facts.type));
            if (!facts.name.empty()) part->setProperty("Partition Name", Value(facts.name));
        }
        if (!schemeContent.empty()) scheme->setProperty("Content Table", Value(schemeContent));
    }

    // The drive is asked once per device number and serial: rebuilds after device events do
    // not send it IDENTIFY again.
    static bool smartCapable(const std::string& bsd, const std::string& identity) {
        // The cache is process-wide, so it outlives each Builder. The lock is not held during the
        // query, so two callers may both query the same key; the later one to finish overwrites it
        // with its answer.
        static std::mutex mutex;
        static std::map<std::string, bool> known;
        const std::string key = bsd + "/" + identity;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (auto it = known.find(key); it != known.end()) return it->second;
        }
        const bool capable = smart::smartCapable(bsd);
        std::lock_guard<std::mutex> lock(mutex);
        known[key] = capable;
        return capable;
    }

    // Compares by file identity, so a fixture folder, or an error such as /sys not existing, gives
    // false.
    bool realSysfs() const {
        std::error_code ec;
        return stdfs::equivalent(root_, "/sys", ec);
    }

    stdfs::path root_;
    RegistryBuilder builder_;
    std::shared_ptr<Entry> platform_;
    std::map<std::string, std::shared_ptr<Entry>> devices_;
    std::map<std::string, std::shared_ptr<Entry>> media_;  // by BSD name
    std::set<std::string> mounted_;
};

}  // namespace

// Lookup order: the test override first, then a non-empty environment variable, then "/sys".
std::string sysfsRoot() {
    std::lock_guard<std::mutex> lock(gRootMutex);
    if (!gRoot.empty()) return gRoot;
    const char* fixture = std::getenv(kSysfsRootVariable);
    return fixture && *fixture ? fixture : "/sys";
}

// Passing an empty folder clears the override.
void setSysfsRootForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> lock(gRootMutex);
    gRoot = folder;
}

// Each call uses a fresh Builder, so no entries carry over between builds; only the SMART cache is
// shared.
std::shared_ptr<Registry> buildFromSysfs(const std::string& sysRoot) {
    return Builder(sysRoot).build();
}

}  // namespace telvo::registry
