// The volumes collector's icon cache, its look-up by BSD name and the order of its volumes.
#include <gtest/gtest.h>

#include "collectors/storage/DisksStatCollector.h"
#include "collectors/storage/StorageFixture.h"
#include "platform/fs/Root.h"
#include "platform/notify/DistributedNotificationListener.h"

using namespace telvo;
using namespace telvo::storagetest;

namespace {

class VolumeIconsTest : public StorageFixture {
protected:
    // Makes a volume with the given type, name, unit and partition. Its BSD name is the key plus
    // "-bsd", which gives each volume a distinct value for the BSD look-up.
    std::shared_ptr<DiskStatCollectorItem> volume(DisksStatCollector& c, const std::string& key, int64_t type,
                                                  const std::string& name, int64_t unit, int64_t partition,
                                                  const std::string& path = "") {
        auto v = std::static_pointer_cast<DiskStatCollectorItem>(c.newItemWithKey(key));
        v->type = type;
        v->name = name;
        v->unitID = unit;
        v->partitionID = partition;
        v->path = path;
        v->bsd = key + "-bsd";
        return v;
    }
    // Lists item keys in the collector's current order, so a test can check the sort result.
    static std::vector<std::string> keys(const DisksStatCollector& c) {
        std::vector<std::string> k;
        for (const auto& item : c.items()) k.push_back(item->key());
        return k;
    }
};

TEST_F(VolumeIconsTest, SortByTypeThenNameOrUnitAndPartition) {
    auto c = std::make_shared<DisksStatCollector>();
    volume(*c, "share", 2, "beta", 0, 0);
    volume(*c, "s2p1", 0, "zeta", 2, 1);
    volume(*c, "image", 3, "Alpha", 0, 0);
    volume(*c, "s1p3", 0, "b", 1, 3);
    volume(*c, "nas", 2, "ALPHA two", 0, 0);
    volume(*c, "s1p1", 0, "y", 1, 1);
    // Volumes are sorted by type first. Within type 0 they go by unit and then partition (s1p1,
    // s1p3, s2p1), whatever their names. Type 2 sorts by name without case, so "ALPHA two" (nas)
    // comes before "beta" (share).
    c->sort();
    EXPECT_EQ(keys(*c), (std::vector<std::string>{"s1p1", "s1p3", "s2p1", "nas", "share", "image"}));
    EXPECT_EQ(c->itemWithBSD("nas-bsd")->key(), "nas");
    // Marking the volume temporary hides it from the BSD look-up, just as for the other
    // collectors.
    c->itemWithKey("nas")->setTemporary(true);
    EXPECT_EQ(c->itemWithBSD("nas-bsd"), nullptr);
}

TEST_F(VolumeIconsTest, IconsAskedForOnceCachedAndReadBack) {
    notify::DistributedNotificationListener listener;
    ASSERT_TRUE(listener.isListening()) << (listener.error() ? listener.error()->description() : "");
    auto c = std::make_shared<DisksStatCollector>();
    volume(*c, "uuid-1", 0, "Data", 1, 1, "/mnt/data");
    volume(*c, "uuid-2", 0, "Swap", 1, 2);  // no path: nothing to draw
    volume(*c, "uuid-3", 0, "Home", 1, 3, "/home");

    // When the agent becomes available the collector posts one icon request. It lists only the
    // volumes that have a path, so uuid-2 is not asked for.
    c->agentAvailable(Value());
    notify::DistributedNotification asked;
    ASSERT_TRUE(listener.waitFor(DisksStatCollector::kIconRequestNotification, 30, &asked));
    const Value& icons = asked.userInfo["icons"];
    ASSERT_EQ(icons.count(), 2u);
    EXPECT_EQ(icons.at(0)["key"].stringValue(), "uuid-1");
    EXPECT_EQ(icons.at(0)["path"].stringValue(), "/mnt/data");
    EXPECT_EQ(icons.at(1)["key"].stringValue(), "uuid-3");

    // The response mixes a valid image, a key made of path parts and a value that is not data. The
    // checks below show that only the data entry for a known volume ends up in the cache.
    c->iconResponse(Value(ValueDictionary{{"uuid-1", Value::data("TIFF-1")},
                                          {"../../../etc/evil", Value::data("x")},
                                          {"uuid-3", Value("not data")}}));
    // The cached icon is read back from the cache folder as the same bytes. The file name is built
    // as disk_<key>.tiff.
    Value cached = DisksStatCollector::iconForDisk("uuid-1", 32);
    ASSERT_TRUE(cached.isData());
    const Bytes& image = cached.bytes();
    EXPECT_EQ(std::string(image.begin(), image.end()), "TIFF-1");
    EXPECT_TRUE(fs::exists("/Library/Application Support/Telvo Server/Cache/disk_uuid-1.tiff"));
    // A non-data value is not cached, and the "../" key writes no file outside the cache folder.
    EXPECT_TRUE(DisksStatCollector::iconForDisk("uuid-3", 32).isNull());
    EXPECT_FALSE(fs::exists("/etc/evil.tiff"));

    // Only the volume still without an image is asked for again.
    c->requestIcons();
    ASSERT_TRUE(listener.waitFor(DisksStatCollector::kIconRequestNotification, 30, &asked));
    ASSERT_EQ(asked.userInfo["icons"].count(), 1u);
    EXPECT_EQ(asked.userInfo["icons"].at(0)["key"].stringValue(), "uuid-3");
}

}  // namespace
