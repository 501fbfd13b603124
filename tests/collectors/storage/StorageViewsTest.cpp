// The storage collectors' look-ups, lists and client-side updates on sets, groups and drives
// made by hand, and the delayed scan after a disk change.
#include <gtest/gtest.h>

#include "collectors/storage/CoreStorageStatCollector.h"
#include "collectors/storage/DiskActivityStatCollector.h"
#include "collectors/storage/DiskInfoStatCollector.h"
#include "collectors/storage/DisksStatCollector.h"
#include "collectors/storage/RaidStatCollector.h"
#include "collectors/storage/SMARTByteOrder.h"
#include "collectors/storage/SMARTStatCollector.h"
#include "collectors/storage/SoftRAIDStatCollector.h"
#include "collectors/storage/StorageFixture.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/time/Clock.h"

using namespace telvo;
using namespace telvo::storagetest;

namespace {

// Adds nothing to the storage fixture, so each test below runs on its set-up and tear-down.
class StorageViewsTest : public StorageFixture {};

// Builds a dictionary of string values, the same shape as the attributes of a received item, so
// client-side updates can be fed directly.
Value attributes(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Value d;
    for (const auto& [k, v] : entries) d.set(k, Value(v));
    return d;
}

TEST_F(StorageViewsTest, RaidSetsBySliceAndAsAList) {
    auto c = std::make_shared<RaidStatCollector>();
    // raidItemWithKey is used here to make new sets. Members are attached with memberWithKey, so
    // both sets start as the local side would have scanned them.
    auto mirror = c->raidItemWithKey("SET-1");
    mirror->bsd = "md0";
    mirror->name = "Mirror";
    mirror->status = "Online";
    mirror->type = "raid1";
    for (const char* bsd : {"sda1", "sdb1"}) {
        auto m = mirror->memberWithKey(std::string("M-") + bsd);
        m->bsd = bsd;
        m->status = "Online";
    }
    auto stripe = c->raidItemWithKey("SET-2");
    stripe->bsd = "md1";
    stripe->status = "Degraded";
    stripe->memberWithKey("M-sdc2")->bsd = "sdc2";

    // Shows the slice look-up matching a set through its members. "sdc" finds md1 through member
    // sdc2, the full slice sdb1 finds md0, and a disk with no member gives an empty string.
    EXPECT_EQ(c->partitionForSlice("sdc"), "md1");
    EXPECT_EQ(c->partitionForSlice("sdb1"), "md0");
    EXPECT_EQ(c->partitionForSlice("sdd"), "");
    // statusForSlice gives the set's own status for one of its members. For a slice that is not a
    // member of the set, it gives an empty string.
    EXPECT_EQ(stripe->statusForSlice("sdc2"), "Degraded");
    EXPECT_EQ(stripe->statusForSlice("sda"), "");

    // The list keeps the order the sets were created in, so index 0 is the mirror with its two
    // members in insertion order.
    ValueArray sets = c->arrayRepresentation();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]["type"].stringValue(), "raid1");
    ASSERT_EQ(sets[0]["members"].count(), 2u);
    EXPECT_EQ(sets[0]["members"].at(1)["bsd"].stringValue(), "sdb1");

    // The newest scan number decides whether a set is sent.
    mirror->updateSampleID(7);
    // With the newest scan at 7, asking for everything since 6 yields one sample carrying the
    // set's status. Asking since 7 yields none, because nothing is newer.
    EXPECT_EQ(mirror->xmlSamplesSinceID(6, 0, 3).size(), 1u);
    EXPECT_EQ(mirror->xmlSamplesSinceID(6, 0, 3)[0]["status"].stringValue(), "Online");
    EXPECT_TRUE(mirror->xmlSamplesSinceID(7, 0, 3).empty());

    // Client side: a received set and member.
    c->xmlUpdateItem(*stripe, attributes({{"bsd", "md9"}, {"status", "Online"}}), 1);
    EXPECT_EQ(stripe->bsd, "md1") << "only level 0 and below";
    c->xmlUpdateItem(*stripe, attributes({{"bsd", "md9"}, {"status", "Online"}}), 0);
    EXPECT_EQ(stripe->bsd, "md9");
    EXPECT_EQ(stripe->status, "Online");
    // A member record without a status is refused and returns null. The one with a status is
    // added, which takes the member count from one to two.
    EXPECT_TRUE(stripe->attributeFromAttributes(attributes({{"key", "M-x"}})).isNull()) << "no status";
    EXPECT_FALSE(stripe->attributeFromAttributes(attributes({{"key", "M-x"}, {"status", "Failed"}, {"bsd", "sdx"}})).isNull());
    ASSERT_EQ(stripe->members.size(), 2u);
    EXPECT_EQ(stripe->members[1]->bsd, "sdx");
}

TEST_F(StorageViewsTest, SoftRaidAndCoreStorageByBSDName) {
    auto soft = std::make_shared<SoftRAIDStatCollector>();
    // statType2 names this collector's data type; the test expects the fixed string "softraid".
    EXPECT_EQ(soft->statType2(), "softraid");
    auto set = std::static_pointer_cast<SoftRAIDStatCollectorItem>(soft->newItemWithKey("S-1"));
    set->bsd = "disk5";
    set->members = {"disk2", "disk3"};
    EXPECT_EQ(soft->itemWithBSD("disk5"), set);
    EXPECT_EQ(soft->disksForBSDKey("disk5"), (std::vector<std::string>{"disk2", "disk3"}));
    EXPECT_TRUE(soft->disksForBSDKey("disk6").empty());
    // Received members are merged, not replaced. "disk3,disk4" adds only disk4, because disk3 is
    // already there, giving disk2, disk3, disk4 in that order.
    soft->xmlUpdateItem(*set, attributes({{"members", "disk3,disk4"}}), 0);
    EXPECT_EQ(set->members, (std::vector<std::string>{"disk2", "disk3", "disk4"}));
    ValueArray sets = soft->arrayRepresentation();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["members"].count(), 3u);
    // The set was given no name, so its dictionary carries no "name" key at all.
    EXPECT_FALSE(sets[0].has("name"));
    set->updateSampleID(3);
    EXPECT_EQ(set->xmlSamplesSinceID(2, 0, 3).size(), 1u);
    // A set whose BSD name is empty is not sent, even though its sample ID is newer than the one
    // asked for.
    set->bsd.clear();
    EXPECT_TRUE(set->xmlSamplesSinceID(2, 0, 3).empty()) << "no BSD name";

    auto cs = std::make_shared<CoreStorageStatCollector>();
    auto group = cs->groupWithKey("LVG-1");
    group->bsd = "disk9";
    group->name = "Fusion";
    // Core storage members are keyed by their "key" attribute. A second record for PV-1 updates
    // that member in place, changing its bsd and status, rather than adding a third.
    EXPECT_FALSE(group->attributeFromAttributes(attributes({{"key", "PV-1"}, {"bsd", "disk0s2"}, {"status", "Online"}})).isNull());
    group->attributeFromAttributes(attributes({{"key", "PV-2"}, {"status", "Online"}}));
    group->attributeFromAttributes(attributes({{"key", "PV-1"}, {"bsd", "disk1s2"}, {"status", "Failing"}}));
    ASSERT_EQ(group->members.size(), 2u) << "PV-1 updated, not added again";
    EXPECT_EQ(cs->itemWithBSD("disk9"), group);
    // The disk list is built from the members' BSD names and skips members that have none.
    EXPECT_EQ(cs->disksForBSDKey("disk9"), std::vector<std::string>{"disk1s2"}) << "PV-2 has no BSD name";
    ValueArray groups = cs->arrayRepresentation();
    ASSERT_EQ(groups.size(), 1u);
    // The member's status in the list is the later "Failing", confirming the in-place update
    // above.
    EXPECT_EQ(groups[0]["members"].at(0)["status"].stringValue(), "Failing");
    cs->xmlUpdateItem(*group, attributes({{"bsd", "disk10"}}), 0);
    EXPECT_EQ(group->bsd, "disk10");
}

TEST_F(StorageViewsTest, DiskActivityAndSmartDrives) {
    auto activity = std::make_shared<DiskActivityStatCollector>();
    // The item is made by hand and pushed straight into the collector's items, bypassing any scan.
    auto disk = std::make_shared<DiskActivityStatCollectorItem>();
    disk->setKey("SERIAL-1");
    activity->mutableItems().push_back(disk);
    disk->bsd = "sda";
    EXPECT_EQ(activity->itemWithBSD("sda"), disk);
    // A temporary item is hidden from the BSD look-up until the flag is cleared again.
    disk->setTemporary(true);
    EXPECT_EQ(activity->itemWithBSD("sda"), nullptr);
    disk->setTemporary(false);
    // The display name comes from "n"; the "name" attribute does not set it. Mounts arrive as one
    // comma-separated string and are split into a list.
    activity->xmlUpdateItem(*disk, attributes({{"bsd", "sdb"}, {"n", "Disk B"}, {"name", "other"}, {"mounts", "/,/home"}}), 0);
    EXPECT_EQ(disk->bsd, "sdb");
    EXPECT_EQ(disk->name, "Disk B");
    EXPECT_EQ(disk->mounts, (std::vector<std::string>{"/", "/home"}));
    // Once a name and mounts exist, a later update keeps them. Here the name stays "Disk B" and
    // the mount list still has its two entries.
    activity->xmlUpdateItem(*disk, attributes({{"n", "Renamed"}, {"mounts", "/srv"}}), 0);
    EXPECT_EQ(disk->name, "Disk B") << "kept once set";
    EXPECT_EQ(disk->mounts.size(), 2u);
    ValueArray disks = activity->arrayRepresentation();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0]["bsd"].stringValue(), "sdb");
    EXPECT_FALSE(disks[0].has("stats")) << "no driver";

    auto smart = std::make_shared<SMARTStatCollector>();
    // With no drives at all, the lowest sample is -1.
    EXPECT_EQ(smart->lowestSampleForStorageType(0), -1) << "no drives";
    auto drive = std::make_shared<SMARTStatCollectorItem>();
    drive->setKey("WD-1");
    smart->mutableItems().push_back(drive);
    drive->bsd = "sda";
    drive->model = "WD Blue";
    drive->firmware = "01.01";
    drive->serial = "WD-1";
    drive->overallStatus = true;
    auto temperature = std::make_shared<SMARTStatCollectorAttribute>();
    temperature->attributeID = 194;
    temperature->name = "Temperature";
    temperature->value = "35";
    uint8_t entry[12] = {194, 0x22, 0, 65, 40, 35, 0, 0, 0, 0, 0, 0};
    uint8_t threshold[12] = {194, 0};
    // updateWithAttribute takes the raw 12-byte attribute entry and its threshold entry. The
    // current and worst values in the overview below are checked against this entry.
    temperature->updateWithAttribute(entry, threshold, 1);
    drive->attributes["194"] = temperature;
    EXPECT_EQ(smart->itemWithBSD("sda"), drive);
    // The overview reports the drive's overall status as the string "1" for true. It lists each
    // attribute with its id, current, worst and name.
    Value overview = smart->overview();
    ASSERT_EQ(overview["items"].count(), 1u);
    const Value& d = overview["items"].at(0);
    EXPECT_EQ(d["status"].stringValue(), "1");
    EXPECT_EQ(d["serial"].stringValue(), "WD-1");
    ASSERT_EQ(d["attributes"].count(), 1u);
    EXPECT_EQ(d["attributes"].at(0)["id"].stringValue(), "194");
    EXPECT_EQ(d["attributes"].at(0)["current"].stringValue(), "65");
    EXPECT_EQ(d["attributes"].at(0)["worst"].stringValue(), "40");
    EXPECT_EQ(d["attributes"].at(0)["name"].stringValue(), "Temperature");
    // A received "name" sets the drive's model, and a status of "0" clears the overall status.
    smart->xmlUpdateItem(*drive, attributes({{"name", "Other"}, {"bsd", "sdc"}, {"status", "0"}}), 0);
    EXPECT_EQ(drive->model, "Other");
    EXPECT_EQ(drive->bsd, "sdc");
    EXPECT_FALSE(drive->overallStatus);
}

TEST_F(StorageViewsTest, AClientsVolumesAndDisksFromReceivedItems) {
    auto volumes = std::make_shared<DisksStatCollector>();
    auto data = std::static_pointer_cast<DiskStatCollectorItem>(volumes->newItemWithKey("uuid-data"));
    // The name is entity-decoded, so "A&amp;B &lt;data&gt;" becomes "A&B <data>". A "sizes" value
    // of "1" turns on the size figures read from s-app and s-backup.
    volumes->xmlUpdateItem(*data, attributes({{"n", "A&amp;B &lt;data&gt;"}, {"mount", "/data"}, {"label", "L"},
                                              {"sizes", "1"}, {"s-app", "10"}, {"s-backup", "60"}, {"type", "1"},
                                              {"bsd", "sda2"}}), 0);
    EXPECT_EQ(data->name, "A&B <data>");
    EXPECT_EQ(data->path, "/data");
    EXPECT_TRUE(data->hasSizes);
    EXPECT_EQ(data->sizesApp, 10);
    EXPECT_EQ(data->sizesBackups, 60);
    EXPECT_EQ(data->type, 1);
    EXPECT_EQ(data->bsd, "sda2");
    // Each level-0 update rebuilds the name and sizes from what it carries. Without "n" the name
    // falls back to "Unknown Disk", and without "sizes" hasSizes goes off. "boot" sets the path to
    // "/" and makes this the boot disk.
    volumes->xmlUpdateItem(*data, attributes({{"mount", "/elsewhere"}, {"boot", "1"}}), 0);
    EXPECT_EQ(data->name, "Unknown Disk");
    EXPECT_EQ(data->path, "/") << "boot wins; a mount point is taken only while there is none";
    EXPECT_FALSE(data->hasSizes);
    EXPECT_EQ(volumes->bootDisk(), data);
    volumes->xmlUpdateItem(*data, attributes({{"n", "Later"}}), 1);
    EXPECT_EQ(data->name, "Unknown Disk") << "level 0 only";

    auto disks = std::make_shared<DiskInfoStatCollector>();
    // Creating an item from a received key marks the collector's children as changed. A later
    // createWithKey with the same key returns that same item.
    auto sda = disks->xmlItemWithKey("sda");
    EXPECT_TRUE(disks->childrenChanged());
    EXPECT_EQ(disks->createWithKey("sda"), sda);
    // On a session change the model becomes the disk's name. The comma-separated partitions become
    // one entry each, with its own bsd.
    disks->xmlUpdateItemForSessionChange(*sda, attributes({{"partitions", "sda1,sda2"}, {"model", "Blue"}, {"serial", "S"}}));
    EXPECT_EQ(sda->name(), "Blue");
    ASSERT_EQ(sda->info()["partitions"].count(), 2u);
    EXPECT_EQ(sda->info()["partitions"].at(1)["bsd"].stringValue(), "sda2");
    // A partition maps to its parent disk, and the disk maps to itself. A name the collector has
    // never seen gives an empty string.
    EXPECT_EQ(disks->physicalBSDForPartition("sda2"), "sda");
    EXPECT_EQ(disks->physicalBSDForPartition("sda"), "sda");
    EXPECT_EQ(disks->physicalBSDForPartition("sdb1"), "");
    EXPECT_EQ(disks->stuctureForBSD("sda1").size(), 1u);
    EXPECT_EQ(disks->stuctureForBSD("sda").size(), 1u);
}

TEST(SMARTByteOrderTest, IdentifyTextReadsInOrderOnceSwapped) {
    // Words 27 on of an IDENTIFY block as a little-endian machine sees them.
    char model[] = "DWB ul e";
    // Each pair of bytes is swapped. "DW", "B ", "ul", " e" become "WD", " B", "lu", "e ", which
    // together read "WD Blue ".
    SwapASCIIString3(model, 8);
    EXPECT_STREQ(model, "WD Blue ");
    char odd[] = "badc9";
    // With an odd length only whole pairs are swapped: "ba" and "dc" turn, and the trailing "9"
    // stays where it is.
    SwapASCIIString3(odd, 5);
    EXPECT_STREQ(odd, "abcd9") << "a last half word stays";
    EXPECT_EQ(isbigendian(), 0);  // the machines this is built for
    // An item made with no device object reports that SMART is not supported.
    auto drive = SMARTStatCollectorItem::initWithObject(nullptr);
    EXPECT_FALSE(drive->isSupported()) << "no drive open";
}

TEST_F(StorageViewsTest, ADiskChangeScansTwoSecondsLater) {
    auto soft = std::make_shared<SoftRAIDStatCollector>();
    auto cs = std::make_shared<CoreStorageStatCollector>();
    const int64_t softSession = soft->session(), csSession = cs->session();
    // Both collectors only schedule their rescan here, so their session numbers must still be
    // unchanged right after the call.
    soft->diskChange();
    cs->diskChange(Value());
    EXPECT_EQ(soft->session(), softSession) << "not at once";
    EXPECT_EQ(cs->session(), csSession);
    // Moving the clock 1.5 s and draining the loop must not fire the rescan yet.
    platform::Clock::advance(1.5);
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(soft->session(), softSession) << "not before two seconds";
    // With the clock now 2.1 s past the change, both scans are due. The loop runs until each
    // session has advanced by exactly one, with 30 as its limit.
    platform::Clock::advance(0.6);
    EXPECT_TRUE(dispatch::MainLoop::runUntil(
        [&] { return soft->session() == softSession + 1 && cs->session() == csSession + 1; }, 30));
}

}  // namespace
