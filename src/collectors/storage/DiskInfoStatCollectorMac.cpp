// The disk information collector's registry scan and disk-arbitration handlers.
#include "collectors/storage/DiskInfoStatCollectorMac.h"

#include "collectors/framework/FrameworkLog.h"
#include "collectors/framework/SharedCollector.h"
#include "collectors/storage/StorageNotifications.h"
#include "foundation/extensions/KXRIOKitUtilities.h"
#include "foundation/extensions/XmlSafeText.h"
#include "platform/diskarb/DiskDescription.h"
#include "platform/diskarb/DiskScanner.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/time/Clock.h"

namespace telvo {
namespace {

namespace dk = diskarb::key;

// Text made only of whitespace becomes empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The copy operation: numbers and booleans become their text ("1"/"0"), strings are trimmed
// unless told otherwise; nothing happens when the source lacks the key.
void copyKey(Value& to, const std::string& toKey, const Value& from, const std::string& fromKey, bool trimmed = true) {
    if (!from.has(fromKey)) return;
    const Value& v = from[fromKey];
    std::string text = v.isString() ? v.string() : v.description();
    to.set(toKey, Value(trimmed ? trim(text) : text));
}

// The removing variant: the target key goes when the source lacks it.
void copyOrRemove(Value& to, const std::string& toKey, const Value& from, const std::string& fromKey) {
    if (from.has(fromKey))
        copyKey(to, toKey, from, fromKey);
    else
        to.remove(toKey);
}

// Removes every occurrence, restarting from the front each time; "Disk Media" becomes "Disk".
std::string removeAll(std::string s, const std::string& what) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
    return s;
}

// The child tree of an entry, without the BSD clients.
Value childTree(const RegistryEntry& entry) {
    // Recursive: each record is a child's properties plus "_name", and "_children" when it has
    // descendants. A skipped BSD client takes its whole subtree with it.
    ValueArray children;
    auto it = KXRIOKitUtilities::childIteratorFromObject(entry);
    for (Value props = it.next(); !props.isNull(); props = it.next()) {
        if (it.objectName() == "IOMediaBSDClient") continue;
        Value record = props;
        Value grand = childTree(it.object());
        if (grand.count() > 0) record.set("_children", grand);
        record.set("_name", Value(it.objectName()));
        children.push_back(record);
    }
    return Value(std::move(children));
}

// Looks only at the medium's direct children. When several carry RAID member properties, the last
// one's values stay. RAIDBsd is the BSD name of the set's first child.
void findRAIDDisks(const Value& media, Value& partition) {
    for (const Value& child : media["_children"].array()) {
        if (!child.has("AppleRAID-MemberUUID")) continue;
        partition.set("RAIDMemberUUID", child["AppleRAID-MemberUUID"]);
        partition.set("RAIDSetUUID", child["AppleRAID-SetUUID"]);
        partition.set("RAIDMemberStatus", child["AppleRAID-MemberStatus"]);
        for (const Value& set : child["_children"].array()) {
            if (!set.has("AppleRAID-SetUUID")) continue;
            partition.set("RAIDMembers", set["AppleRAID-Members"]);
            partition.set("RAIDSetName", set["AppleRAID-SetName"]);
            partition.set("RAIDSetStatus", set["AppleRAID-SetStatus"]);
            partition.set("RAIDType", set["AppleRAID-LevelName"]);
            if (set["_children"].count() > 0) partition.set("RAIDBsd", set["_children"].at(0)["BSD Name"]);
        }
    }
}

// Depth first: a child's descendants come before the child itself.
void processPartitions(const Value& entry, ValueArray& partitions) {
    // Only descendants with a BSD name are recorded, and the registry's "Open" is stored as
    // "visible".
    for (const Value& child : entry["_children"].array()) {
        processPartitions(child, partitions);
        if (!child.has("BSD Name")) continue;
        Value p{ValueDictionary{}};
        copyKey(p, "bsd", child, "BSD Name");
        copyKey(p, "visible", child, "Open");
        copyKey(p, "name", child, "_name");
        copyKey(p, "size", child, "Size");
        findRAIDDisks(child, p);
        partitions.push_back(p);
    }
}

// The record holds the driver's properties plus "_parent" (properties of the entry one level up),
// "_children" and "_name".
Value driverRecord(KXRIOKitUtilities& it, const Value& props) {
    const RegistryEntry& driver = it.object();
    Value record{ValueDictionary{}};
    Value parent = KXRIOKitUtilities::dictionaryForParentAtIndex(1, driver);
    if (!parent.isNull()) record.set("_parent", parent);
    record.set("_children", childTree(driver));
    for (const auto& [k, v] : props.dictionary()) record.set(k, v);
    const std::string name = it.objectName();
    if (!name.empty()) record.set("_name", Value(name));

    Value serial;
    // Each key is searched in turn, and a later hit replaces an earlier one, so an INQUIRY unit
    // serial wins over a USB serial, which wins over a GUID.
    for (auto [key, limit] : {std::pair<const char*, int>{"GUID", 5}, {"USB Serial Number", 10},
                              {"INQUIRY Unit Serial Number", 8}}) {
        Value hit = KXRIOKitUtilities::searchForKeyInParents(key, limit, driver);
        if (!hit.isNull()) serial = hit;
    }
    // A serial of all zeros is treated as none.
    if (!serial.isNull() && trim(serial.isString() ? serial.string() : serial.description()) == "000000000000")
        serial = Value();
    // Fallback: the UUID of the first-child chain three levels down, prefixed by vendor and
    // product; vendor "V", product "P" and UUID "U" give "VP-U".
    if (serial.isNull()) {
        const Value& third = record["_children"].at(0)["_children"].at(0)["_children"].at(0);
        if (third.has("UUID")) {
            const Value chars = parent["Device Characteristics"];
            std::string text;
            if (chars.has("Vendor Name")) text += trim(chars["Vendor Name"].stringValue());
            if (chars.has("Product Name")) text += trim(chars["Product Name"].stringValue());
            serial = Value(text + "-" + third["UUID"].stringValue());
        }
    }
    if (!serial.isNull()) record.set("Serial-Alternate", serial);
    return record;
}

}  // namespace

std::shared_ptr<DiskInfoStatCollectorMac> DiskInfoStatCollectorMac::sharedDiskInfoCollector() {
    return SharedCollector<DiskInfoStatCollectorMac>::get([] { return std::make_shared<DiskInfoStatCollectorMac>(); });
}

void DiskInfoStatCollectorMac::cleanupShared() { SharedCollector<DiskInfoStatCollectorMac>::drop(); }

DiskInfoStatCollectorMac::DiskInfoStatCollectorMac() = default;

// Base cleanup runs first, then the monitor subscription and session are released and reset, so a
// second call does nothing more and setupDiskArbitration can build them again.
void DiskInfoStatCollectorMac::cleanup() {
    StatCollector::cleanup();
    if (registryWatch_) diskarb::DeviceEventMonitor::shared().unsubscribe(registryWatch_);
    registryWatch_ = 0;
    if (daSession_) daSession_->unschedule();
    daSession_.reset();
}

// IOBlockStorageDriver entries come before GoFlexBlockSizeAdjuster ones, and each driver yields
// one record per child medium that has a BSD name; drivers without children yield none.
std::vector<Value> DiskInfoStatCollectorMac::scanRegistry() {
    std::vector<Value> drivers;
    for (const char* name : {"IOBlockStorageDriver", "GoFlexBlockSizeAdjuster"}) {
        auto it = KXRIOKitUtilities::iteratorWithServiceNameMatch(name);
        for (Value props = it.next(); !props.isNull(); props = it.next()) drivers.push_back(driverRecord(it, props));
    }
    std::vector<Value> records;
    for (const Value& driver : drivers) {
        if (driver["_children"].count() == 0) continue;
        const Value parent = driver["_parent"];
        const Value chars = parent["Device Characteristics"];
        const Value protocol = parent["Protocol Characteristics"];
        for (const Value& media : driver["_children"].array()) {
            if (!media.has("BSD Name")) continue;
            ValueArray partitions;
            processPartitions(media, partitions);
            Value r{ValueDictionary{}};
            copyKey(r, "serial", driver, "Serial-Alternate");
            copyKey(r, "manufacturer", chars, "Vendor Name");
            copyKey(r, "model", chars, "Product Name");
            // Copied after Serial-Alternate, so the device's own "Serial Number" replaces the
            // fallback serial whenever it is present.
            copyKey(r, "serial", chars, "Serial Number");
            copyKey(r, "type", chars, "Medium Type");
            copyKey(r, "connectionType", protocol, "Physical Interconnect");
            copyKey(r, "connectionLocation", protocol, "Physical Interconnect Location");
            copyKey(r, "scsiLun", protocol, "SCSI Logical Unit Number");
            // A model name containing "SSD" forces the type, whatever Medium Type said.
            if (r["model"].stringValue().find("SSD") != std::string::npos) r.set("type", Value("Solid State"));
            if (media.has("Size")) r.set("size", media["Size"]);
            r.set("name", Value(removeAll(media["_name"].stringValue(), " Media")));
            r.set("bsd", media["BSD Name"]);
            r.set("partitions", Value(std::move(partitions)));
            records.push_back(r);
        }
    }
    return records;
}

void DiskInfoStatCollectorMac::fetchInfo() { rescanRegistry(false); }

void DiskInfoStatCollectorMac::diskChange() { rescanRegistry(true); }

void DiskInfoStatCollectorMac::rescanRegistry(bool raiseSession) {
    std::vector<Value> records = scanRegistry();
    // Records are published right away so lookups on other queues see the new scan. The
    // notification below is posted at once, which can be before the main queue has applied the
    // items when this runs off the main queue.
    setRecords(records);
    // The items and the session are read by the main queue's replies: they change there,
    // together, so that a reply never sees new disks under an old session.
    auto apply = [records, raiseSession](DiskInfoStatCollectorMac& self) {
        self.applyRecords(records);
        if (raiseSession) self.setSession(self.session() + 1);
    };
    if (dispatch::Queue::main()->isCurrent()) {
        apply(*this);
    } else {
        std::weak_ptr<StatCollector> weak = weak_from_this();
        dispatch::Queue::main()->async([weak, apply] {
            if (auto self = std::static_pointer_cast<DiskInfoStatCollectorMac>(weak.lock())) apply(*self);
        });
    }
    notify::NotificationCenter::defaultCenter().post(storage::kDiskInfoHardwareInfoChanged);
}

// Disk arbitration is set up on the main queue, through a weak pointer so a collector freed in the
// meantime is skipped.
void DiskInfoStatCollectorMac::listenForChanges() {
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        if (auto self = std::static_pointer_cast<DiskInfoStatCollectorMac>(weak.lock())) self->setupDiskArbitration();
    });
}

void DiskInfoStatCollectorMac::setupDiskArbitration() {
    // Returns at once if a session already exists, so repeated calls build nothing twice.
    if (daSession_) return;
    std::weak_ptr<StatCollector> weak = weak_from_this();
    daSession_ = diskarb::Session::create(
        queue(),
        [weak](diskarb::Session::Event event, const Value& description) {
            if (auto self = std::static_pointer_cast<DiskInfoStatCollectorMac>(weak.lock()))
                self->handleEvent(event, description);
        },
        scanner_);
    // The monitor rebuilds the registry before it tells anyone of an event: a check queued
    // now reads a registry at least as new as the event.
    registryWatch_ = diskarb::DeviceEventMonitor::shared().subscribe([weak](const diskarb::Uevent*) {
        auto self = std::static_pointer_cast<DiskInfoStatCollectorMac>(weak.lock());
        if (!self) return;
        // The monitor's callback only queues the check on the collector's queue, so the registry
        // scan runs there rather than inside the monitor.
        self->queue()->async([weak] {
            if (auto self = std::static_pointer_cast<DiskInfoStatCollectorMac>(weak.lock())) self->recheckRegistry();
        });
    });
    daSession_->schedule();
}

void DiskInfoStatCollectorMac::recheckRegistry() {
    // Nothing happens when a fresh scan equals the stored records; otherwise diskChange scans
    // again and raises the session.
    if (scanRegistry() == records()) return;
    diskChange();
    updateDiskIDS();
    notify::NotificationCenter::defaultCenter().post(storage::kDiskChangedNotification);
}

// Each event first updates the arbitration records; then the registry is always rescanned, the
// session raised, serials and sizes refreshed and the change posted.
void DiskInfoStatCollectorMac::handleEvent(diskarb::Session::Event event, const Value& description) {
    switch (event) {
        case diskarb::Session::Event::Appeared: DADiskAppeared(description); break;
        case diskarb::Session::Event::Disappeared: DADiskDisappeared(description); break;
        case diskarb::Session::Event::Changed: DADiskChanged(description); break;
    }
    diskChange();
    updateDiskIDS();
    notify::NotificationCenter::defaultCenter().post(storage::kDiskChangedNotification);
}

// The BSD name is used when present. A network volume without one is keyed by its path as file-URL
// text, and autofs gets an empty key, which every caller ignores. A zfs volume is keyed by its
// volume name even over a network path.
std::string DiskInfoStatCollectorMac::keyFromDADisk(const Value& d) {
    std::string key = d[dk::kMediaBSDName].stringValue();
    if (!key.empty()) return key;
    if (d[dk::kVolumeNetwork].boolValue()) {
        if (d[dk::kVolumeKind].stringValue() == "autofs") return "";
        key = diskarb::fileURLText(d[dk::kVolumePath].stringValue());
    }
    if (d[dk::kVolumeKind].stringValue() == "zfs") key = d[dk::kVolumeName].stringValue();
    return key;
}

// Checks run in order and the first match decides; for example, a zfs volume that is also on a
// network gets 2, not 1.
int DiskInfoStatCollectorMac::volumeTypeFromDAInfo(const Value& d) {
    if (!d.isDictionary()) return 5;
    if (d[dk::kVolumeName].stringValue() == "Time Machine Backups") return 2;
    if (d[dk::kVolumeNetwork].boolValue()) return 2;
    if (d[dk::kDeviceProtocol].stringValue() == "Virtual Interface") return 3;
    const std::string kind = d[dk::kMediaKind].stringValue();
    if (kind == "IODVDMedia" || kind == "IOCDMedia") return 4;
    if (d[dk::kVolumeKind].stringValue() == "zfs") return 1;
    return 0;
}

Value DiskInfoStatCollectorMac::createDADiskWhole(const std::string& key, const Value& d) {
    Value r{ValueDictionary{}};
    r.set("bsd", Value(key));
    copyKey(r, "model", d, dk::kDeviceModel);
    copyKey(r, "protocol", d, dk::kDeviceProtocol);
    copyKey(r, "vendor", d, dk::kDeviceVendor);
    copyKey(r, "ejectable", d, dk::kMediaEjectable);
    // Network volumes are always marked ejectable, whatever the media reported.
    if (d[dk::kVolumeNetwork].boolValue()) r.set("ejectable", Value(true));
    return r;
}

// Find-or-append by "bsd". The returned reference points into daDisks_, so it is valid only until
// the next append or erase; callers hold disksMutex_.
Value& DiskInfoStatCollectorMac::processDADiskWhole(const std::string& key, const Value& d) {
    for (Value& r : daDisks_)
        if (r["bsd"].stringValue() == key) return r;
    daDisks_.push_back(createDADiskWhole(key, d));
    return daDisks_.back();
}

void DiskInfoStatCollectorMac::copyVolumeKeys(Value& record, const Value& d) {
    copyKey(record, "bsdMajor", d, dk::kMediaBSDMajor);
    copyKey(record, "bsdMinor", d, dk::kMediaBSDMinor);
    copyKey(record, "mountable", d, dk::kVolumeMountable);
    // Names pass through xmlSafeText before trimming; the path is copied untrimmed.
    if (d.has(dk::kMediaName)) record.set("mediaName", Value(trim(xmlSafeText(d[dk::kMediaName].stringValue()))));
    if (d.has(dk::kVolumeName)) record.set("name", Value(trim(xmlSafeText(d[dk::kVolumeName].stringValue()))));
    copyKey(record, "path", d, dk::kVolumePath, false);
    copyKey(record, "ejectable", d, dk::kMediaEjectable);
    if (d[dk::kVolumeNetwork].boolValue()) record.set("ejectable", Value(true));
    copyKey(record, "uuid", d, dk::kVolumeUUID);
    record.set("type", Value(volumeTypeFromDAInfo(d)));
    // A volume without a UUID is keyed by its BSD name instead.
    if (!record.has("uuid")) record.set("uuid", record["bsd"]);
    record.set("modificationTime", Value(platform::Clock::now()));
    if (d.has(dk::kMediaBSDUnit)) record.set("BSD Unit", d[dk::kMediaBSDUnit]);
    if (d.has(dk::kMediaPartitionID)) record.set("Partition ID", d[dk::kMediaPartitionID]);
    // Without them, a name such as "disk2s3" tells both (unit 2, partition 3) as text.
    const std::string bsd = record["bsd"].stringValue();
    // For example, "disk2s3" leaves "2s3" with one 's', giving unit "2" and partition "3" as text.
    // "disk2" has no 's' and "disk2s3s1" has two, so neither sets anything.
    if ((!record.has("BSD Unit") || !record.has("Partition ID")) && bsd.rfind("disk", 0) == 0) {
        std::string rest = bsd.substr(4);
        size_t s = rest.find('s');
        if (s != std::string::npos && rest.find('s', s + 1) == std::string::npos) {
            record.set("BSD Unit", Value(rest.substr(0, s)));
            record.set("Partition ID", Value(rest.substr(s + 1)));
        }
    }
}

// Whole disks, network volumes and zfs volumes become top-level records. Any other disk is treated
// as a partition of its whole disk, whose record is made on demand; the partition is then updated
// in place or appended.
void DiskInfoStatCollectorMac::DADiskAppeared(const Value& d) {
    if (!d.isDictionary()) return;
    const std::string key = keyFromDADisk(d);
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(disksMutex_);
    if (d[dk::kMediaWhole].boolValue() || d[dk::kVolumeNetwork].boolValue() ||
        d[dk::kVolumeKind].stringValue() == "zfs") {
        copyVolumeKeys(processDADiskWhole(key, d), d);
        return;
    }
    Value whole = daSession_ ? daSession_->copyWholeDisk(key) : Value();
    // Gives up without a session, without a whole-disk description, or when the whole disk is the
    // disk itself.
    if (!whole.isDictionary() || whole[dk::kMediaBSDName].stringValue() == key) return;
    Value& wholeRecord = processDADiskWhole(whole[dk::kMediaBSDName].stringValue(), whole);
    ValueArray& partitions = wholeRecord.mutableDictionary()["partitions"].mutableArray();
    for (Value& p : partitions) {
        if (p["bsd"].stringValue() == key) {
            copyVolumeKeys(p, d);
            return;
        }
    }
    Value p{ValueDictionary{{"bsd", Value(key)}}};
    copyVolumeKeys(p, d);
    partitions.push_back(p);
}

// A matching whole disk is erased with its partitions. Otherwise the first matching partition in
// each record goes, and a record left with no partitions loses the "partitions" key.
void DiskInfoStatCollectorMac::DADiskDisappeared(const Value& d) {
    const std::string key = keyFromDADisk(d);
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(disksMutex_);
    for (size_t i = 0; i < daDisks_.size(); ++i) {
        Value& r = daDisks_[i];
        if (r["bsd"].stringValue() == key) {
            daDisks_.erase(daDisks_.begin() + static_cast<long>(i));
            return;
        }
        if (!r.has("partitions")) continue;
        ValueArray& partitions = r.mutableDictionary()["partitions"].mutableArray();
        for (size_t k = 0; k < partitions.size(); ++k) {
            if (partitions[k]["bsd"].stringValue() != key) continue;
            partitions.erase(partitions.begin() + static_cast<long>(k));
            break;
        }
        if (partitions.empty()) r.remove("partitions");
    }
}

// Unlike the appear handler, a field the description lacks is removed here. Only the first record
// or partition with the key is updated, and an unknown key changes nothing.
void DiskInfoStatCollectorMac::DADiskChanged(const Value& d) {
    const std::string key = keyFromDADisk(d);
    if (key.empty()) return;
    std::lock_guard<std::mutex> lock(disksMutex_);
    auto update = [&](Value& r) {
        copyOrRemove(r, "mountable", d, dk::kVolumeMountable);
        if (d.has(dk::kMediaName))
            r.set("mediaName", Value(trim(xmlSafeText(d[dk::kMediaName].stringValue()))));
        else
            r.remove("mediaName");
        if (d.has(dk::kVolumeName))
            r.set("name", Value(trim(xmlSafeText(d[dk::kVolumeName].stringValue()))));
        else
            r.remove("name");
        copyOrRemove(r, "path", d, dk::kVolumePath);
        copyOrRemove(r, "ejectable", d, dk::kMediaEjectable);
        if (d[dk::kVolumeNetwork].boolValue()) r.set("ejectable", Value(true));
        r.set("modificationTime", Value(platform::Clock::now()));
    };
    for (Value& r : daDisks_) {
        if (r["bsd"].stringValue() == key) return update(r);
        if (!r.has("partitions")) continue;
        for (Value& p : r.mutableDictionary()["partitions"].mutableArray())
            if (p["bsd"].stringValue() == key) return update(p);
    }
}

// Serials come from the registry-scan record of the physical disk, and sizes from
// sizeForDiskWithBSD for both disks and partitions; a missing value leaves the old one in place.
void DiskInfoStatCollectorMac::updateDiskIDS() {
    std::lock_guard<std::mutex> lock(disksMutex_);
    for (Value& r : daDisks_) {
        const std::string bsd = r["bsd"].stringValue();
        Value disk = physicalDiskForBSD(bsd);
        if (disk.has("serial")) r.set("serial", disk["serial"]);
        Value size = sizeForDiskWithBSD(bsd);
        if (!size.isNull()) r.set("size", size);
        if (!r.has("partitions")) continue;
        for (Value& p : r.mutableDictionary()["partitions"].mutableArray()) {
            Value partSize = sizeForDiskWithBSD(p["bsd"].stringValue());
            if (!partSize.isNull()) p.set("size", partSize);
        }
    }
}

// Returns a copy taken under the lock, so callers never share the live list.
ValueArray DiskInfoStatCollectorMac::DADisks() const {
    std::lock_guard<std::mutex> lock(disksMutex_);
    return daDisks_;
}

}  // namespace telvo
