// The Wi-Fi collector's item class: the collector makes seen-network items, which hold their
// network and the time it was last seen.
#include <gtest/gtest.h>

#include "collectors/system/CoreWLanStatCollector.h"
#include "platform/dispatch/MainLoop.h"

using namespace telvo;

namespace {

// newItemWithKey both makes the item and registers it under its key, since itemWithKey hands back
// the very pointer it returned; a fresh item starts with no network, a lastSeen of 0 and no
// samples.
TEST(CoreWLanStatCollectorTest, ItsItemsAreSeenNetworksThatHoldTheirNetwork) {
    auto collector = CoreWLanStatCollector::sharedCoreWlanCollector();
    StatCollectorItemPtr made = collector->newItemWithKey("02:11:22:33:44:55");
    auto item = std::dynamic_pointer_cast<CoreWLanStatCollectorItem>(made);
    ASSERT_NE(item, nullptr) << "the collector's item class";
    EXPECT_EQ(item->key(), "02:11:22:33:44:55");
    EXPECT_EQ(collector->itemWithKey("02:11:22:33:44:55"), made);
    EXPECT_EQ(item->network(), nullptr);
    EXPECT_EQ(item->lastSeen(), 0);
    EXPECT_EQ(item->sampleValueCount(), 0) << "a seen network keeps no samples";

    {
        // The network is made inside an inner scope, so the test's own shared_ptr is gone before
        // the checks below; only the item's pointer can still hold it.
        auto network = std::make_shared<wifi::WifiNetwork>();
        // The SSID has an embedded zero byte, so it is built with an explicit length of 8; the
        // check below then also covers the bytes after the zero.
        network->ssid = std::string("caf\xc3\xa9\0net", 8);
        network->bssid = "02:11:22:33:44:55";
        item->setNetwork(network);
    }
    item->setLastSeen(1700000000.25);
    ASSERT_NE(item->network(), nullptr) << "held after the scan let go of it";
    EXPECT_EQ(item->network()->ssid, std::string("caf\xc3\xa9\0net", 8));
    EXPECT_EQ(item->network()->bssid, "02:11:22:33:44:55");
    EXPECT_EQ(item->lastSeen(), 1700000000.25);

    // Clears the shared collector so the next test starts fresh, then lets the main loop run until
    // idle so nothing queued here is left for it.
    CoreWLanStatCollector::resetForTesting();
    dispatch::MainLoop::runUntilIdle();
}

}  // namespace
