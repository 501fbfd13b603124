// The RAID collector on fixture machines with md sets: the registry shape, the wire form of a
// mirror, members that fail, rebuild or wait as spares, nested sets, the scans after disk
// changes and on the clock; and the SoftRAID and CoreStorage collectors on fixture registries.
#include <gtest/gtest.h>

#include "collectors/storage/CoreStorageStatCollector.h"
#include "collectors/storage/RaidStatCollectorMac.h"
#include "collectors/storage/SoftRAIDStatCollector.h"
#include "collectors/storage/StorageFixture.h"
#include "platform/raid/LvmVolumeGroups.h"
#include "platform/registry/RegistryBuilder.h"
#include "platform/time/Clock.h"

using namespace telvo;
using namespace telvo::storagetest;

namespace {

// Builds on StorageFixture's fake machine tree: two SCSI disks with one partition each, which the
// tests join into md sets by writing kernel-style md folders under a virtual disk.
class RaidTest : public StorageFixture {
protected:
    void SetUp() override {
        StorageFixture::SetUp();
        const std::string sda = scsiDisk("sda", 0, 0, 100000, "8:0", "ATA", "Disk A");
        const std::string sdb = scsiDisk("sdb", 1, 0, 100000, "8:16", "ATA", "Disk B");
        partition(sda, "sda1", 1, 90000, "8:1");
        partition(sdb, "sdb1", 1, 90000, "8:17");
        // Kept as machine-relative folders; member() prefixes machine_ when it links to them.
        sda1_ = sda + "/sda1";
        sdb1_ = sdb + "/sdb1";
        // ID_FS_UUID_SUB gives each partition its member key; FailingRebuildingAndSpareMembers
        // clears sdb1's to reach the fallback key.
        udev("8:1", {{"ID_FS_UUID_SUB", "aaaa-1111"}});
        udev("8:17", {{"ID_FS_UUID_SUB", "bbbb-2222"}});
    }
    void TearDown() override {
        // Each shared collector is reset so the next test starts from a fresh instance, which
        // SoftRAIDVolumesOnAFixtureRegistry relies on when it expects session 1.
        RaidStatCollectorMac::resetForTesting();
        SoftRAIDStatCollector::resetForTesting();
        CoreStorageStatCollector::resetForTesting();
        StorageFixture::TearDown();
    }
    // An md set with its members: (member folder, state, slot, recovery_start).
    struct Member {
        std::string folder, state, slot, recovery;
    };
    // Writes the md attribute files of a raid1 set; degraded and sync default to a healthy idle
    // mirror, and raid_disks counts every listed member, spares included.
    std::string mdSet(const std::string& md, const std::string& dev, const std::string& uuid,
                      const std::vector<Member>& members, const std::string& degraded = "0",
                      const std::string& sync = "idle") {
        // md sets live under the virtual block devices, so the set's folder is made with
        // virtualDisk rather than scsiDisk.
        const std::string dir = virtualDisk(md, 180000, dev);
        file(dir + "/md/level", "raid1\n");
        file(dir + "/md/array_state", "clean\n");
        file(dir + "/md/degraded", degraded + "\n");
        file(dir + "/md/sync_action", sync + "\n");
        file(dir + "/md/raid_disks", std::to_string(members.size()) + "\n");
        file(dir + "/md/uuid", uuid + "\n");
        for (const Member& m : members) member(dir, m);
        return dir;
    }
    void member(const std::string& dir, const Member& m) {
        // The dev- folder takes the member's last path component, so a folder ending in sda1 gives
        // dev-sda1, and a nested member md0 gives dev-md0.
        const std::string bsd = stdfs::path(m.folder).filename().string();
        const std::string d = dir + "/md/dev-" + bsd;
        file(d + "/state", m.state + "\n");
        file(d + "/slot", m.slot + "\n");
        file(d + "/recovery_start", m.recovery + "\n");
        // block points back at the member's own device folder, as in the kernel's md layout.
        link(d + "/block", machine_ + m.folder);
    }
    // Registry first, then the scan, so fetchDisks reads objects built from the current fixture
    // tree.
    std::shared_ptr<RaidStatCollectorMac> scan() {
        registry::Registry::refreshShared();
        auto c = RaidStatCollectorMac::sharedRaidCollector();
        c->fetchDisks();
        return c;
    }
    // at() throws on a missing index instead of reading past the end of the item list.
    static std::shared_ptr<RaidStatCollectorItem> item(RaidStatCollector& c, size_t i = 0) {
        return std::static_pointer_cast<RaidStatCollectorItem>(c.items().at(i));
    }
    // Minimal request attributes for xmlNodesFromAttributes in the golden-file comparisons.
    static Value wire() { return Value(ValueDictionary{{"samples", Value("0")}, {"protocol", Value(3)}}); }

    std::string sda1_, sdb1_;
};

}  // namespace

TEST_F(RaidTest, MirrorInTheRegistryAndOnTheWire) {
    const std::string md0 = mdSet("md0", "9:0", "11111111:22222222:33333333:44444444",
                                  {{sda1_, "in_sync", "0", "none"}, {sdb1_, "in_sync", "1", "none"}});
    // MD_NAME from udev becomes the set's name; without it no name is asserted.
    udev("9:0", {{"MD_NAME", "fixture:mirror"}});
    auto c = scan();
    ASSERT_EQ(c->items().size(), 1u);
    auto set = item(*c);
    // The set's key is the text written to md/uuid.
    EXPECT_EQ(set->key(), "11111111:22222222:33333333:44444444");
    EXPECT_EQ(set->bsd, "md0") << "the set's medium under the first member";
    EXPECT_EQ(set->name, "fixture:mirror");
    EXPECT_EQ(set->status, "Online");
    EXPECT_EQ(set->type, "raid1");
    ASSERT_EQ(set->members.size(), 2u);
    EXPECT_EQ(set->members[0]->bsd, "sda1");
    EXPECT_EQ(set->members[0]->key, "aaaa-1111");
    EXPECT_EQ(set->members[1]->bsd, "sdb1");

    // The md medium sits once in the registry, under the first member's set object.
    auto media = registry::Registry::shared()->matchingServices(registry::Registry::bsdNameMatching("md0"));
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0]->parent()->className(), "AppleRAIDSet");
    // Three steps up from the md medium: its set object, the member object, then the member's
    // medium sda1.
    EXPECT_EQ(media[0]->parent()->parent()->parent()->bsdName(), "sda1");

    // A fixed session keeps the golden output independent of how many scans ran before.
    c->setSession(5);
    expectGolden("raid.xml", c->xmlNodesFromAttributes(wire()));
}

TEST_F(RaidTest, FailingRebuildingAndSpareMembers) {
    // Replaces sdb1's udev properties with none, so it has no ID_FS_UUID_SUB.
    udev("8:17", {});  // no member UUID: the fallback key
    const std::string sdc = scsiDisk("sdc", 2, 0, 100000, "8:32", "ATA", "Disk C");
    const std::string sdd = scsiDisk("sdd", 3, 0, 100000, "8:48", "ATA", "Disk D");
    // degraded 1 with sync_action recover makes the set Rebuilding; sdc is a spare already given
    // slot 2 with a recovery_start, sdd a spare with no slot.
    const std::string md0 = mdSet("md0", "9:0", "u0",
                                  {{sda1_, "in_sync", "0", "none"},
                                   {sdb1_, "in_sync", "1", "none"},
                                   {sdc, "spare", "2", "4096"},
                                   {sdd, "spare", "none", "none"}},
                                  "1", "recover");
    auto c = scan();
    ASSERT_EQ(c->items().size(), 1u);
    auto set = item(*c);
    EXPECT_EQ(set->status, "Rebuilding");
    ASSERT_EQ(set->members.size(), 4u);
    EXPECT_EQ(set->members[1]->key, "u0/dev-sdb1") << "metadata without member UUIDs";
    EXPECT_EQ(set->members[2]->status, "Rebuilding") << "a spare holding a slot is being rebuilt";
    EXPECT_EQ(set->members[3]->status, "Spare");

    // A member marked faulty shows at the next scan, under a new session.
    const int64_t session = c->session();
    // faulty on a member plus an idle sync_action turn the set from Rebuilding into Degraded.
    file(md0 + "/md/dev-sdb1/state", "faulty\n");
    file(md0 + "/md/sync_action", "idle\n");
    c->fetchDisks();  // the registry is not rebuilt: the states are read live
    EXPECT_GT(c->session(), session);
    // set is the item fetched before the change, so the rescan updated that same object in place.
    EXPECT_EQ(set->members[1]->status, "Failed");
    EXPECT_EQ(set->status, "Degraded");

    // A member that leaves the set is dropped; a set that goes away is removed.
    stdfs::remove_all(machine_ + md0 + "/md/dev-sdb1");
    c = scan();
    EXPECT_EQ(item(*c)->members.size(), 3u);
    // Both the folder and the fixture's disk entry go, so the rebuilt registry holds no md0 at
    // all.
    stdfs::remove_all(machine_ + md0);
    removeDisk("md0");
    c = scan();
    EXPECT_TRUE(c->items().empty());
}

// The debugging text of every set with its members, in the order the scan found them.
TEST_F(RaidTest, Description1ListsEachSetWithItsMembers) {
    // Before any set exists the text is empty rather than a bare header.
    EXPECT_EQ(RaidStatCollectorMac::sharedRaidCollector()->description1(), "") << "no set, no text";
    const std::string sdc = scsiDisk("sdc", 2, 0, 100000, "8:32", "ATA", "Disk C");
    const std::string sdd = scsiDisk("sdd", 3, 0, 100000, "8:48", "ATA", "Disk D");
    mdSet("md0", "9:0", "u0", {{sda1_, "in_sync", "0", "none"}, {sdb1_, "in_sync", "1", "none"}});
    udev("9:0", {{"MD_NAME", "fixture:mirror"}});
    // degraded 1 and a faulty member make md1 Degraded with sdd Failed; sdc and sdd carry no
    // ID_FS_UUID_SUB, so their keys fall back to set uuid plus /dev-name.
    mdSet("md1", "9:1", "u1", {{sdc, "in_sync", "0", "none"}, {sdd, "faulty", "1", "none"}}, "1");
    udev("9:1", {{"MD_NAME", "fixture:degraded"}});
    auto c = scan();
    ASSERT_EQ(c->items().size(), 2u);
    // Each set is a rule line, a Raid Disk block with name, key, bsd and status, another rule,
    // then Slices with one blank-line-ended block per member.
    const std::string line = "------------------------------------\n";
    EXPECT_EQ(c->description1(),
              line + "Raid Disk\nname = fixture:mirror\nkey = u0\nbsd = md0\nstatus = Online\n" + line + "Slices\n" +
                  "key = aaaa-1111\nbsd = sda1\nstatus = Online\n\n" + "key = bbbb-2222\nbsd = sdb1\nstatus = Online\n\n" +
                  line + "Raid Disk\nname = fixture:degraded\nkey = u1\nbsd = md1\nstatus = Degraded\n" + line +
                  "Slices\n" + "key = u1/dev-sdc\nbsd = sdc\nstatus = Online\n\n" +
                  "key = u1/dev-sdd\nbsd = sdd\nstatus = Failed\n\n");
}

TEST_F(RaidTest, NestedSets) {
    const std::string sdc = scsiDisk("sdc", 2, 0, 100000, "8:32", "ATA", "Disk C");
    const std::string sdd = scsiDisk("sdd", 3, 0, 100000, "8:48", "ATA", "Disk D");
    // md2 mirrors md0 and md1, which come after it in name order.
    mdSet("md0", "9:0", "u0", {{sda1_, "in_sync", "0", "none"}, {sdb1_, "in_sync", "1", "none"}});
    mdSet("md1", "9:1", "u1", {{sdc, "in_sync", "0", "none"}, {sdd, "in_sync", "1", "none"}});
    // The members are md0's and md1's own device folders, so md2 nests the two other sets.
    mdSet("md2", "9:2", "u2",
          {{"/sys/devices/virtual/block/md0", "in_sync", "0", "none"},
           {"/sys/devices/virtual/block/md1", "in_sync", "1", "none"}});
    auto c = scan();
    ASSERT_EQ(c->items().size(), 3u);
    // Keyed by uuid, since the order of the three items is not asserted.
    std::map<std::string, std::shared_ptr<RaidStatCollectorItem>> byKey;
    for (size_t i = 0; i < 3; ++i) byKey[item(*c, i)->key()] = item(*c, i);
    EXPECT_EQ(byKey["u2"]->bsd, "md2");
    ASSERT_EQ(byKey["u2"]->members.size(), 2u);
    EXPECT_EQ(byKey["u2"]->members[0]->bsd, "md0");
    EXPECT_EQ(byKey["u2"]->members[1]->bsd, "md1");

    // A set object whose first child is the set object of an inner set takes the BSD name of
    // that child's first child.
    registry::RegistryBuilder b;
    // A hand-built chain disk2, member, outer set, inner set, medium disk9 replaces the registry
    // made from the fixture tree.
    auto disk = b.add(nullptr, "IOMedia", "disk", {{"BSD Name", Value("disk2")}});
    auto memberObject = b.add(disk, "AppleRAIDMember", "m",
                              {{"CFBundleIdentifier", Value("com.apple.driver.AppleRAID")},
                               {"AppleRAID-MemberUUID", Value("M1")},
                               {"AppleRAID-SetUUID", Value("OUTER")}});
    auto outer = b.add(memberObject, "AppleRAIDSet", "outer", {{"AppleRAID-SetUUID", Value("OUTER")}});
    auto inner = b.add(outer, "AppleRAIDSet", "inner", {{"AppleRAID-SetUUID", Value("INNER")}});
    b.add(inner, "IOMedia", "vol", {{"BSD Name", Value("disk9")}});
    b.install();
    // No refreshShared here: fetchDisks reads the installed tree, whose only set chain yields the
    // one item.
    c->fetchDisks();
    ASSERT_EQ(c->items().size(), 1u);
    EXPECT_EQ(item(*c)->bsd, "disk9");
}

TEST_F(RaidTest, ScansOnTheClockAndAfterDiskChanges) {
    auto c = scan();
    // Counts below are relative to the scan just made.
    const int base = c->scans();
    EXPECT_TRUE(c->shouldUpdateStateForSequence(0));
    EXPECT_FALSE(c->shouldUpdateStateForSequence(30)) << "no sets: only sequence 0";

    // Two notifications 1 s apart: a scan 2 s after each.
    notify::NotificationCenter::defaultCenter().post(storage::kDiskChangedNotification);
    platform::Clock::advance(1.0);
    dispatch::MainLoop::runUntilIdle();
    notify::NotificationCenter::defaultCenter().post(storage::kDiskChangedNotification);
    platform::Clock::advance(0.9);
    dispatch::MainLoop::runUntilIdle();
    // At t=1.9 neither delay has run yet.
    EXPECT_EQ(c->scans(), base);
    platform::Clock::advance(0.2);
    dispatch::MainLoop::runUntilIdle();
    // At t=2.1 only the first delay has fired.
    EXPECT_EQ(c->scans(), base + 1) << "2 s after the first";
    platform::Clock::advance(1.0);
    dispatch::MainLoop::runUntilIdle();
    // At t=3.1 the second one has fired too.
    EXPECT_EQ(c->scans(), base + 2) << "2 s after the second";

    // Adding a set changes the rule from sequence 0 only to every 30th tick.
    mdSet("md0", "9:0", "u0", {{sda1_, "in_sync", "0", "none"}, {sdb1_, "in_sync", "1", "none"}});
    c = scan();
    EXPECT_TRUE(c->shouldUpdateStateForSequence(30)) << "with a set: every 30 ticks";
    EXPECT_FALSE(c->shouldUpdateStateForSequence(31));
}

TEST_F(RaidTest, SoftRAIDVolumesOnAFixtureRegistry) {
    auto c = SoftRAIDStatCollector::sharedSoftRaidCollector();
    // The fresh instance starts at session 1; each fetchDisks raises it by one, even when it finds
    // nothing.
    EXPECT_EQ(c->session(), 1);
    c->fetchDisks();
    EXPECT_TRUE(c->items().empty()) << "no driver: nothing";
    EXPECT_EQ(c->session(), 2);
    EXPECT_TRUE(c->shouldUpdateStateForSequence(30));
    EXPECT_FALSE(c->shouldUpdateStateForSequence(31));

    // A diskN name loses its sN slice suffix, so disk3s2 gives disk3; a whole disk and a name not
    // of that form come back unchanged.
    EXPECT_EQ(SoftRAIDStatCollector::rootBSDDiskForKey("disk3s2"), "disk3");
    EXPECT_EQ(SoftRAIDStatCollector::rootBSDDiskForKey("disk10"), "disk10");
    EXPECT_EQ(SoftRAIDStatCollector::rootBSDDiskForKey("sda2"), "sda2");

    registry::RegistryBuilder b;
    // The first medium has a BSD name, a volume ID and two providers; the second only a BSD name,
    // the third only a volume ID; the golden file records what becomes of each.
    b.add(nullptr, "IOMedia", "SoftRAID_Media",
          {{"BSD Name", Value("disk5")},
           {"SoftRAID Volume ID", Value(12)},
           {"SoftRAID Provider Array", Value(ValueArray{Value("disk2s2"), Value("disk3s2")})}});
    b.add(nullptr, "IOMedia", "SoftRAID_Media", {{"BSD Name", Value("disk6")}});
    b.add(nullptr, "IOMedia", "SoftRAID_Media", {{"SoftRAID Volume ID", Value(13)}});  // no BSD name
    b.install();
    c->fetchDisks();
    c->setSession(9);
    expectGolden("softraid.xml", c->xmlNodesFromAttributes(wire()));
}

TEST_F(RaidTest, CoreStorageGroupsOnAFixtureRegistry) {
    auto c = CoreStorageStatCollector::sharedCoreStorageCollector();
    EXPECT_TRUE(c->description().empty());
    registry::RegistryBuilder b;
    // Each disk gets a partition with suffix s2 holding a CoreStorage physical volume of group G1,
    // so G1 gains two members, disk0 and disk1.
    for (const char* disk : {"disk0", "disk1"}) {
        auto whole = b.add(nullptr, "IOMedia", disk, {{"BSD Name", Value(disk)}});
        auto part = b.add(b.add(whole, "IOPartitionScheme", "scheme"), "IOMedia", "part",
                          {{"BSD Name", Value(std::string(disk) + "s2")}});
        b.add(part, "CoreStoragePhysical", "pv",
              {{"CFBundleIdentifier", Value("com.apple.driver.CoreStorage")},
               {"com.apple.corestorage.lvg.uuid", Value("G1")},
               {"com.apple.corestorage.pv.uuid", Value(std::string("PV-") + disk)},
               {"com.apple.corestorage.pv.status", Value("Online")}});
    }
    auto group = b.add(nullptr, "CoreStorageGroup", "group", {{"com.apple.corestorage.lvg.uuid", Value("G1")}});
    b.add(group, "IOMedia", "Macintosh HD", {{"BSD Name", Value("disk2")}});
    // G2 has no physical volume, so the scan drops it.
    b.add(nullptr, "CoreStorageGroup", "lonely", {{"com.apple.corestorage.lvg.uuid", Value("G2")}});
    b.install();
    c->fetchDisks();
    ASSERT_EQ(c->items().size(), 1u) << "a group without physical volumes is dropped";
    auto g = std::static_pointer_cast<CoreStorageStatCollectorItem>(c->items()[0]);
    EXPECT_EQ(g->bsd, "disk2");
    EXPECT_EQ(g->name, "Macintosh HD");
    ASSERT_EQ(g->members.size(), 2u);
    EXPECT_EQ(g->members[0]->bsd, "disk0");
    EXPECT_EQ(g->members[1]->bsd, "disk1");

    // An empty registry is installed, so the next scan finds G1 gone.
    registry::RegistryBuilder().install();
    c->fetchDisks();
    EXPECT_TRUE(c->items().empty()) << "a group whose volumes are gone is removed";
}

namespace {

// LVM on the fixture machine: device-mapper's LVM devices and the devices below them give the
// scan its groups and physical volumes; no disk list changes by them.
TEST_F(RaidTest, CoreStorageScanOnLVMVolumeGroups) {
    // The dm uuid of an LVM volume is LVM- followed by the 32-character group uuid and then the
    // volume uuid.
    const std::string vg1 = "Abcdef0123456789Abcdef0123456789", vg2 = "Zyxwvu9876543210Zyxwvu9876543210";
    const std::string lv = "Lv00000000000000000000000000000";  // + one character
    // dm-0: sdb1 encrypted; the group's second physical volume is on it.
    const std::string dm0 = virtualDisk("dm-0", 89000, "253:0");
    // dm-0's uuid starts with CRYPT- rather than LVM-, so it forms no group and only carries a
    // physical volume.
    file(dm0 + "/dm/uuid", "CRYPT-LUKS2-0123456789abcdef0123456789abcdef-sdb1_crypt\n");
    file(dm0 + "/dm/name", "sdb1_crypt\n");
    link(dm0 + "/slaves/sdb1", machine_ + sdb1_);
    struct Mapper {
        const char* bsd;
        const char* dev;
        std::string uuid;
        const char* name;
        std::vector<std::pair<std::string, std::string>> slaves;  // name, folder
    };
    const std::string sdc = scsiDisk("sdc", 2, 0, 100000, "8:32", "ATA", "Disk C");
    const Mapper mappers[] = {
        {"dm-1", "253:1", "LVM-" + vg1 + lv + "1", "vg--data-root", {{"sda1", sda1_}, {"dm-0", dm0}}},
        // A thin pool's inner layer, and the volume on it.
        {"dm-2", "253:2", "LVM-" + vg1 + lv + "2-tdata", "vg--data-pool_tdata", {{"sda1", sda1_}}},
        {"dm-3", "253:3", "LVM-" + vg1 + lv + "3", "vg--data-swap", {{"dm-2", "/sys/devices/virtual/block/dm-2"}}},
        // A second group on a whole disk that udev knows nothing of.
        {"dm-4", "253:4", "LVM-" + vg2 + lv + "4", "other-home", {{"sdc", sdc}}},
    };
    // Each mapper gets dm/uuid, dm/name and one slaves link per device below it.
    for (const Mapper& m : mappers) {
        const std::string dir = virtualDisk(m.bsd, 1000, m.dev);
        file(dir + "/dm/uuid", m.uuid + "\n");
        file(dir + "/dm/name", std::string(m.name) + "\n");
        for (const auto& [name, folder] : m.slaves) link(dir + "/slaves/" + name, machine_ + folder);
    }
    // sda1 and dm-0 are marked as LVM physical volumes with their PV uuids; sdc gets no udev
    // entry, so its member key takes the fallback form.
    udev("8:1", {{"ID_FS_TYPE", "LVM2_member"}, {"ID_FS_UUID", "PVaaaa-1111-2222-3333-4444-5555-666666"}});
    udev("253:0", {{"ID_FS_TYPE", "LVM2_member"}, {"ID_FS_UUID", "PVbbbb-1111-2222-3333-4444-5555-666666"}});
    // Rebuilt from the tree as it now stands, with the device-mapper folders in place.
    registry::Registry::resetForTesting();

    auto c = CoreStorageStatCollector::sharedCoreStorageCollector();
    const int64_t session = c->session();
    c->fetchDisks();
    EXPECT_EQ(c->session(), session + 1);
    ASSERT_EQ(c->items().size(), 2u);
    // groupWithKey takes the dashed form of the group uuid, as lvmUuidText makes it: 6-4-4-4-4-4-6
    // characters.
    auto data = std::static_pointer_cast<CoreStorageStatCollectorItem>(c->groupWithKey("Abcdef-0123-4567-89Ab-cdef-0123-456789"));
    auto other = std::static_pointer_cast<CoreStorageStatCollectorItem>(c->groupWithKey("Zyxwvu-9876-5432-10Zy-xwvu-9876-543210"));
    ASSERT_EQ(c->items().size(), 2u) << "both groups were found by their LVM uuids";
    EXPECT_EQ(data->bsd, "dm-1");
    // The name is the volume part of dm-1's name vg--data-root.
    EXPECT_EQ(data->name, "root");
    struct Member {
        const char* key;
        const char* bsd;  // the whole disk that holds it
    };
    auto expectMembers = [](const CoreStorageStatCollectorItem& g, const std::vector<Member>& expected) {
        ASSERT_EQ(g.members.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(g.members[i]->key, expected[i].key);
            EXPECT_EQ(g.members[i]->bsd, expected[i].bsd);
            EXPECT_EQ(g.members[i]->status, "Online");
        }
    };
    // In the registry's order of their media; the encrypted one's disk is sdb.
    expectMembers(*data, {{"PVaaaa-1111-2222-3333-4444-5555-666666", "sda"}, {"PVbbbb-1111-2222-3333-4444-5555-666666", "sdb"}});
    EXPECT_EQ(other->bsd, "dm-4");
    EXPECT_EQ(other->name, "home");
    // sdc has no PV uuid, so its key is the dashed group uuid plus /sdc.
    expectMembers(*other, {{"Zyxwvu-9876-5432-10Zy-xwvu-9876-543210/sdc", "sdc"}});

    // The volumes are no media: the disks' lists do not see them.
    for (const auto& e : registry::Registry::shared()->matchingServices(registry::Registry::serviceMatching("IOMedia")))
        EXPECT_NE(e->bsdName().compare(0, 3, "dm-"), 0) << e->bsdName();

    // The second group's volume is closed: the group is gone at the next scan.
    removeDisk("dm-4");
    // Rebuilt without dm-4, so group vg2 has no volume left.
    registry::Registry::resetForTesting();
    c->fetchDisks();
    ASSERT_EQ(c->items().size(), 1u);
    // The surviving item is the same object the earlier scan returned.
    EXPECT_EQ(c->items()[0], data);
}

TEST(LvmNames, DeviceMapperNamesAndUuids) {
    struct Case {
        const char* dmName;
        bool split;
        const char* group;
        const char* volume;
    };
    // The name splits at the first single dash, with -- turned into -: vg--data-my--lv gives
    // vg-data and my-lv, vg-lv-tpool gives vg and lv-tpool, and nodash does not split, keeping the
    // whole name as group.
    for (const Case& c : {Case{"vg0-root", true, "vg0", "root"}, Case{"vg--data-my--lv", true, "vg-data", "my-lv"},
                          Case{"vg-pool_tdata", true, "vg", "pool_tdata"}, Case{"nodash", false, "nodash", ""},
                          Case{"vg-lv-tpool", true, "vg", "lv-tpool"}}) {
        std::string group, volume;
        EXPECT_EQ(raid::splitLvmName(c.dmName, group, volume), c.split) << c.dmName;
        EXPECT_EQ(group, c.group) << c.dmName;
        EXPECT_EQ(volume, c.volume) << c.dmName;
    }
    // The 32 characters are grouped 6-4-4-4-4-4-6; the five-character "short" comes back
    // unchanged.
    EXPECT_EQ(raid::lvmUuidText("Abcdef0123456789Abcdef0123456789"), "Abcdef-0123-4567-89Ab-cdef-0123-456789");
    EXPECT_EQ(raid::lvmUuidText("short"), "short");
}

}  // namespace
