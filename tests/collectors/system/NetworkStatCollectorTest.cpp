// The network collector on a hand-made network: the service scan into items, link down and up,
// the network status and session, the primary service and its Wi-Fi network, the rates from
// counters and the wire form for the protocols.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "NetworkFixture.h"

using namespace telvo;

namespace {

// Adds a standard home network and a way to list the BSD names of the items that are not
// temporary.
class NetworkStatCollectorTest : public systest::NetworkFixture {
protected:
    // lo, eth0 (primary, IPv4 and link-local IPv6), wlan0 (Wi-Fi), eth1 (down), ppp0 (down).
    void homeNetwork() {
        addLink(1, "lo", 772);
        addLink(2, "eth0");
        addLink(3, "wlan0");
        // eth1 has an address but is down, and ppp0 is down, so the scan keeps neither as a live
        // item.
        addLink(4, "eth1", 1, false);
        addLink(5, "ppp0", 512, false);
        wireless_.insert("wlan0");
        addAddress("lo", "127.0.0.1", 8);
        addAddress("eth0", "192.168.1.5", 24);
        addAddress("eth0", "fe80::1", 64);
        addAddress("wlan0", "10.0.0.9", 8);
        addAddress("eth1", "172.16.0.2", 16);
        // The only default route, on eth0, makes eth0 the primary interface.
        defaultRoute("eth0", "192.168.1.1", 100);
        dumps_.dnsServers = {"192.168.1.1"};
    }
    // Temporary items stay in items() but are skipped here; the order is the collector's item
    // order.
    static std::vector<std::string> liveBsds(const std::shared_ptr<NetworkStatCollectorMac>& c) {
        std::vector<std::string> out;
        for (const auto& i : c->items())
            if (!i->temporary()) out.push_back(static_cast<NetworkStatCollectorItem&>(*i).bsd);
        return out;
    }
};

// The scan gives live items for eth0 and wlan0 only, each with its service identifier as key, a
// name from its kind and BSD name, its router, DNS, subnet and place in the service order.
TEST_F(NetworkStatCollectorTest, ScanMakesOneItemPerActiveServiceWithItsDetails) {
    homeNetwork();
    auto c = collector();
    // lo and the down links eth1 and ppp0 give no live item.
    EXPECT_EQ(liveBsds(c), (std::vector<std::string>{"eth0", "wlan0"}));
    auto eth0 = item(c, "eth0");
    ASSERT_TRUE(eth0);
    EXPECT_EQ(eth0->key(), id("eth0"));
    EXPECT_EQ(eth0->name, "Ethernet - eth0");
    EXPECT_EQ(eth0->mac, "02:AB:00:10:20:02");
    EXPECT_EQ(eth0->router, "192.168.1.1");
    EXPECT_EQ(eth0->dns, std::vector<std::string>{"192.168.1.1"});
    // The mask comes from the prefix length: 24 bits give 255.255.255.0.
    EXPECT_EQ(eth0->subnet, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(eth0->connectionstatus, 100);
    // The index is the service's place in the service order: eth0 0, wlan0 1.
    EXPECT_EQ(eth0->index, 0);
    EXPECT_EQ(item(c, "wlan0")->name, "AirPort - wlan0");
    EXPECT_EQ(item(c, "wlan0")->index, 1);
    Value xml = eth0->xmlStorageItem();
    // The stored "ip" joins the IPv4 addresses and then the IPv6 ones with commas.
    EXPECT_EQ(xml["ip"], Value("192.168.1.5,fe80::1"));
    EXPECT_EQ(xml["bsd"], Value("eth0"));
    // The init scans but neither counts a change nor computes the status.
    EXPECT_EQ(c->session(), 0);
    EXPECT_EQ(c->networkStatus(), 0);
    // The primary interface's settings name eth0 by BSD name, service identifier and display name,
    // with all its addresses.
    EXPECT_EQ(c->primaryInterfaceSettings()["interface"], Value("eth0"));
    EXPECT_EQ(c->primaryInterfaceSettings()["service"], Value(id("eth0")));
    EXPECT_EQ(c->primaryInterfaceSettings()["name"], Value("Ethernet - eth0"));
    EXPECT_EQ(c->primaryInterfaceSettings()["addresses"],
              Value(ValueArray{Value("192.168.1.5"), Value("fe80::1")}));
}

TEST_F(NetworkStatCollectorTest, LinkDownAndUpKeepsTheItemAndEachChangeCountsOnce) {
    homeNetwork();
    auto c = collector();
    int posted = 0;
    // Counts each setup-changed notification so the test can check that one publish posts exactly
    // one.
    notify::NotificationCenter::defaultCenter().addObserver(NetworkStatCollectorMac::kSetupChangedNotification, nullptr,
                                                             nullptr, [&](const auto&) { ++posted; });
    auto eth0 = item(c, "eth0");
    setUp("eth0", false);
    publish();
    // Down, the item is kept but marked temporary and not existing, so it leaves liveBsds.
    EXPECT_TRUE(eth0->temporary());
    EXPECT_FALSE(eth0->exists());
    EXPECT_EQ(liveBsds(c), std::vector<std::string>{"wlan0"});
    EXPECT_EQ(c->session(), 1);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(c->networkStatus(), 2);  // wlan0 has a routable address

    // Two links come up before one publish, which still counts as one change: session 2 and two
    // notifications in all.
    setUp("eth0", true);
    setUp("ppp0", true);
    publish();
    EXPECT_EQ(item(c, "eth0"), eth0);  // the same item, rings and all
    EXPECT_FALSE(eth0->temporary());
    EXPECT_EQ(c->session(), 2);
    EXPECT_EQ(posted, 2);
    auto ppp = item(c, "ppp0");
    ASSERT_TRUE(ppp);
    // ppp0, now up, is a PPP item named by its kind and BSD name.
    EXPECT_EQ(ppp->connectionstatus, 100);
    EXPECT_TRUE(ppp->ppp);
    EXPECT_EQ(ppp->name, "PPP - ppp0");
    // Three items: eth0, wlan0 and ppp0.
    EXPECT_EQ(c->items().size(), 3u);
}

// The service order decides which services are live and their indices; a listed duplicate gives
// one item, a user-defined name overrides the made-up one, and no order at all leaves every item
// temporary.
TEST_F(NetworkStatCollectorTest, ServiceOrderRulesAndNames) {
    homeNetwork();
    auto c = collector();
    // A service listed twice gives one item; a user-defined name wins.
    Value order(ValueArray{Value(id("wlan0")), Value(id("eth0")), Value(id("wlan0"))});
    // wlan0 is listed first, so its index becomes 0.
    store_->setValue("Setup:/Network/Global/IPv4", Value(ValueDictionary{{"ServiceOrder", order}}));
    store_->setValue("Setup:/Network/Service/" + id("eth0"),
                     Value(ValueDictionary{{"UserDefinedName", Value("Office")}}));
    store_->commit();
    // The committed store change reaches the collector through the main loop, so the loop runs
    // before the checks.
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(c->items().size(), 2u);
    EXPECT_EQ(item(c, "eth0")->name, "Office");
    EXPECT_EQ(item(c, "wlan0")->index, 0);
    // A service whose interface has no "Hardware" is named by its BSD name.
    Value plain(ValueDictionary{{"DeviceName", Value("eth0")}});
    // The service entry is emptied and its interface entry holds only a DeviceName.
    store_->setValue("Setup:/Network/Service/" + id("eth0"), Value(ValueDictionary{}));
    store_->setValue("Setup:/Network/Service/" + id("eth0") + "/Interface", plain);
    store_->commit();
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(item(c, "eth0")->name, "eth0");
    // No service order at all: every item is temporary.
    store_->setValue("Setup:/Network/Global/IPv4", Value(ValueDictionary{}));
    store_->commit();
    dispatch::MainLoop::runUntilIdle();
    EXPECT_TRUE(liveBsds(c).empty());
    // With no live item a request of protocol 3 gives no samples, and its first node has no
    // children.
    EXPECT_TRUE(samplesOf(c->xmlNodesFromAttributes(request("0", 3))).empty());
    EXPECT_TRUE(c->xmlNodesFromAttributes(request("0", 3)).at(0)->children.empty());
}

// Only link-local addresses give status 1; a routable address raises it to 2; the link going down
// brings it to 0.
TEST_F(NetworkStatCollectorTest, NetworkStatusByAddresses) {
    addLink(1, "lo", 772);
    addLink(2, "eth0");
    addAddress("eth0", "fe80::1", 64);
    auto c = collector();
    publish();
    EXPECT_EQ(c->networkStatus(), 1);  // link-local only
    addAddress("eth0", "169.254.3.4", 16);
    publish();
    EXPECT_EQ(c->networkStatus(), 1);
    addAddress("eth0", "192.168.1.5", 24);
    publish();
    EXPECT_EQ(c->networkStatus(), 2);
    setUp("eth0", false);
    publish();
    EXPECT_EQ(c->networkStatus(), 0) << "an unplugged interface is no longer connected";
}

// Each tick the rate is the counter difference over one second: received 1000 then 3000 gives a
// download of 2000; values[0] is download, values[1] upload and values[2] the received total.
TEST_F(NetworkStatCollectorTest, RatesFromCountersDownInterfacesAndCounterResets) {
    homeNetwork();
    counters("eth0", 1000, 500);
    counters("wlan0", 10, 10);
    auto c = collector();
    startCollector(*c);
    auto eth0 = item(c, "eth0");
    tick();
    statsample s = eth0->sampleAtIndex(0, 0);
    EXPECT_EQ(s.values[0], 0);  // the first second reports 0
    EXPECT_EQ(s.values[2], 1000);
    counters("eth0", 3000, 1500);
    tick();
    s = eth0->sampleAtIndex(0, 0);
    EXPECT_DOUBLE_EQ(s.values[0], 2000);
    EXPECT_DOUBLE_EQ(s.values[1], 1000);
    EXPECT_EQ(s.empty, 0);
    // The collector's own sample: the primary interface's counters, the tick's time.
    statsample own = c->sampleAtIndex(0, 0);
    // The collector's own sample holds the primary interface's raw counters, 3000 and 1500, not
    // rates.
    EXPECT_EQ(own.values[0], 3000);
    EXPECT_EQ(own.values[1], 1500);
    EXPECT_GT(own.time, kStart);
    EXPECT_EQ(own.time, s.time);
    EXPECT_EQ(own.empty, 0);
    EXPECT_EQ(own.sampleID, s.sampleID);

    counters("eth0", 100, 2500);  // received went backwards
    tick();
    s = eth0->sampleAtIndex(0, 0);
    // The received counter fell from 3000 to 100, so the download is 0, while sent 1500 to 2500
    // still gives an upload of 1000.
    EXPECT_EQ(s.values[0], 0);
    EXPECT_DOUBLE_EQ(s.values[1], 1000);
    counters("eth0", 600, 3500);
    tick();
    // From 100 to 600 the download is 500 again.
    EXPECT_DOUBLE_EQ(eth0->sampleAtIndex(0, 0).values[0], 500);

    setUp("eth0", false);  // down: 0, 0, 0, 0 every second
    tick();
    s = eth0->sampleAtIndex(0, 0);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(s.values[v], 0);
    setUp("eth0", true);
    counters("eth0", 900, 3600);
    tick();
    // The counters from before the absence are not used, so the first tick back reports 0.
    EXPECT_EQ(eth0->sampleAtIndex(0, 0).values[0], 0);  // first second after the absence
    counters("eth0", 1900, 3600);
    tick();
    // 900 to 1900 gives 1000; the peak stays at the 2000 seen earlier.
    EXPECT_DOUBLE_EQ(eth0->sampleAtIndex(0, 0).values[0], 1000);
    EXPECT_DOUBLE_EQ(eth0->peakDownload, 2000);

    // A failed kernel query takes no sample at all.
    const double before = eth0->sampleAtIndex(0, 0).sampleID;
    *failing_ = true;
    // With the kernel query failing, the newest sample ID stays as it was.
    tick();
    EXPECT_EQ(eth0->sampleAtIndex(0, 0).sampleID, before);
}

// After two ticks eth0's received counter went 1000 to 4000 and sent 500 to 900; protocol 2 at
// level 0 sends the counter, 4000, while level 1 and protocol 3 send the rate, 3000 down and 400
// up.
TEST_F(NetworkStatCollectorTest, GoldenRepliesCountersAtLevel0ForProtocol2RatesOtherwise) {
    homeNetwork();
    counters("eth0", 1000, 500);
    counters("wlan0", 70, 30);
    auto c = collector();
    startCollector(*c);
    tick();
    counters("eth0", 4000, 900);
    counters("wlan0", 170, 30);
    tick();
    expectGolden("network_v2.xml", c->xmlNodesFromAttributes(request("0", 2)));
    expectGolden("network_v3.xml", c->xmlNodesFromAttributes(request("0", 3)));
    auto eth0 = item(c, "eth0");
    statsample newest = eth0->sampleAtIndex(0, 0);
    EXPECT_EQ(eth0->xmlSampleFromSample(newest, 0, 2)["d"], Value("4000.00"));
    EXPECT_EQ(eth0->xmlSampleFromSample(newest, 1, 2)["d"], Value("3000.00"));
    EXPECT_EQ(eth0->xmlSampleFromSample(newest, 0, 3)["d"], Value("3000.00"));
    EXPECT_EQ(eth0->xmlSampleFromSample(newest, 0, 3)["u"], Value("400.00"));
}

TEST_F(NetworkStatCollectorTest, NamesThatAreNotXmlTextAreMadeSafe) {
    addLink(1, "lo", 772);
    // The name is built with an explicit length of 5 and holds bytes that are not XML text.
    addLink(2, std::string("et\x01h\xff", 5));
    addAddress(std::string("et\x01h\xff", 5), "192.168.1.5", 24);
    auto c = collector();
    ASSERT_EQ(c->items().size(), 1u);
    Value xml = static_cast<NetworkStatCollectorItem&>(*c->items()[0]).xmlStorageItem();
    // Each of the two such bytes is replaced by the same three-byte sequence, in both the BSD name
    // and the made-up display name.
    EXPECT_EQ(xml["bsd"], Value("et\xEF\xBF\xBDh\xEF\xBF\xBD"));
    EXPECT_EQ(xml["name"], Value("Ethernet - et\xEF\xBF\xBDh\xEF\xBF\xBD"));
}

// A new default route moves the primary to wlan0 and empties the collector's own ring in every
// slot, while each item's ring is kept.
TEST_F(NetworkStatCollectorTest, NewDefaultRouteChangesThePrimaryAndResetsOnlyTheCollectorRing) {
    homeNetwork();
    counters("eth0", 1000, 500);
    counters("wlan0", 1000, 500);
    auto c = collector();
    startCollector(*c);
    tick();
    counters("eth0", 2000, 600);
    tick();
    // The collector's ring holds the primary's received counter, 2000, before the move.
    ASSERT_EQ(c->sampleAtIndex(0, 0).values[0], 2000);
    auto wlan0 = item(c, "wlan0");
    const double itemID = wlan0->sampleAtIndex(0, 0).sampleID;
    clearRoutes();
    defaultRoute("wlan0", "10.0.0.1", 50);
    publish();
    EXPECT_EQ(c->primaryInterfaceSettings()["interface"], Value("wlan0"));
    EXPECT_EQ(c->primaryInterfaceSettings()["router"], Value(ValueArray{Value("10.0.0.1")}));
    // Slots 0, 1 and 601 are all empty after the move: value, sample ID and time 0.
    for (int64_t slot : {0, 1, 601}) {
        statsample s = c->sampleAtIndex(slot, 0);
        EXPECT_EQ(s.values[0], 0);
        EXPECT_EQ(s.sampleID, 0);
        EXPECT_EQ(s.time, 0);
    }
    // wlan0's own newest sample is the one from before the move.
    EXPECT_EQ(wlan0->sampleAtIndex(0, 0).sampleID, itemID);
    EXPECT_EQ(item(c, "eth0")->sampleAtIndex(0, 0).values[2], 2000);
}

TEST_F(NetworkStatCollectorTest, WifiNetworkOfTheFirstAirPortItem) {
    homeNetwork();
    wifi::WifiInterface w;
    w.name = "wlan0";
    // The SSID has an embedded zero byte, so it is built with an explicit length of 7.
    w.ssid = std::string("Caf\xC3\xA9\0x", 7);
    w.bssid = "aa:bb:cc:00:11:22";
    wifi_ = w;
    auto c = collector();
    // The primary settings' Wi-Fi fields come from the first AirPort item's network.
    EXPECT_EQ(c->primaryInterfaceSettings()["wifi-bssid"], Value("aa:bb:cc:00:11:22"));
    EXPECT_EQ(c->primaryInterfaceSettings()["wifi-name"], Value(std::string("Caf\xC3\xA9\0x", 7)));
    // Not Wi-Fi any more, then Wi-Fi without a base station: the stored values stay.
    wifi_.reset();
    publish();
    EXPECT_EQ(c->primaryInterfaceSettings()["wifi-bssid"], Value("aa:bb:cc:00:11:22"));
    // Wi-Fi again but with no BSSID and another SSID: the stored name stays the first one.
    w.bssid.reset();
    w.ssid = "Other";
    wifi_ = w;
    publish();
    EXPECT_EQ(c->primaryInterfaceSettings()["wifi-name"], Value(std::string("Caf\xC3\xA9\0x", 7)));
}

}  // namespace

namespace {

// A speed file of 1000 gives a link speed of 1000 and -1 gives 0; a tunnel with IPv6 state and a
// link with no hardware address each give an item with no MAC.
TEST_F(NetworkStatCollectorTest, LinkSpeedsAndTheOtherKindsOfService) {
    homeNetwork();
    addLink(6, "sit1", 776).address = {192, 0, 2, 4};  // a tunnel's address: 4 bytes, no MAC
    addLink(7, "wg0", 65534).address.clear();
    addLink(8, "sit2", 776);  // no IPv6 state: left out
    addAddress("wg0", "10.8.0.2", 24);
    addAddress("sit1", "2002:c000:204::1", 48);
    // The speed files are written before the collector is made, so its first scan reads them.
    writeMachineFile("/sys/class/net/eth0/speed", "1000\n");
    writeMachineFile("/sys/class/net/wlan0/speed", "-1\n");
    auto c = collector();
    EXPECT_EQ(item(c, "eth0")->linkSpeed, 1000);
    EXPECT_EQ(item(c, "wlan0")->linkSpeed, 0);
    ASSERT_TRUE(item(c, "sit1"));
    EXPECT_EQ(item(c, "sit1")->name, "6to4 - sit1");
    EXPECT_EQ(item(c, "sit1")->connectionstatus, 100);
    EXPECT_EQ(item(c, "sit1")->mac, "");
    ASSERT_TRUE(item(c, "wg0"));
    // wg0 is named as a VPN service.
    EXPECT_EQ(item(c, "wg0")->name, "VPN - wg0");
    EXPECT_EQ(item(c, "wg0")->mac, "");
    EXPECT_FALSE(item(c, "sit2"));
}

}  // namespace

namespace {

// History written under eth0's service identifier is found again by a new collector, whose item
// gets the same key and loads its stored rows.
TEST_F(NetworkStatCollectorTest, ItemHistoryIsStoredUnderTheServiceIdentifierAndReadBackAfterARestart) {
    homeNetwork();
    counters("eth0", 1000, 1000);
    auto c = collector();
    startCollector(*c);
    // 1000 bytes a second down for 150 s: level-1 rows (6 s) are written with level 2.
    for (int s = 0; s < 150; ++s) {
        counters("eth0", 1000 + 1000 * uint64_t(s + 1), 1000);
        tick();
    }
    // The database queue runs and is flushed so the rows are on disk before the SQL query.
    c->runDatabaseQueue();
    flush();
    const std::string rows = sql(fwtest::kLocalDB, "select count(*), min(download), max(download) from hour_networkhistory "
                                                   "where uuid = '" + id("eth0") + "' and download > 0");
    // At least two hour rows for eth0 with a download, and their lowest and highest download are
    // both 1000.0.
    EXPECT_GE(std::atoi(rows.c_str()), 2) << rows;
    EXPECT_NE(rows.find("|1000.0|1000.0"), std::string::npos) << rows;

    // A restart finds the same service identifier, so the item's stored rows are its own.
    NetworkStatCollectorMac::cleanupShared();
    auto again = collector();
    startCollector(*again);
    auto eth0 = again->itemWithBsd("eth0");
    ASSERT_TRUE(eth0);
    EXPECT_EQ(eth0->key(), id("eth0"));
    bool loaded = false;
    // Loading is asynchronous; the callback sets loaded, and the loop runs until then, for at most
    // 30.
    again->loadPreviousSamplesForItem(eth0, [&] { loaded = true; });
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return loaded; }, 30));
    // Slot 1 of level 1 holds the stored 1000 bytes a second.
    EXPECT_DOUBLE_EQ(eth0->sampleAtIndex(1, 1).values[0], 1000);
}

}  // namespace

// Sixty short-lived interfaces leave items that wait out kGoneExpiry; one that returns in time
// keeps its item and rings, and the rest are dropped past the expiry.
TEST_F(NetworkStatCollectorTest, InterfacesGoneLongerThanTheExpiryLeaveNothingBehind) {
    homeNetwork();
    auto c = collector();
    const size_t idle = c->items().size();
    // Removes the link and every address on its interface index, as when a container's veth goes
    // away.
    auto removeLink = [&](const std::string& name) {
        const int index = link(name).index;
        std::erase_if(*links_, [&](const netstate::LinkInfo& l) { return l.name == name; });
        std::erase_if(dumps_.addresses, [&](const netstate::InterfaceAddress& a) { return a.interfaceIndex == index; });
    };
    // Each tick moves the clock one second and bumps the collector's sample ID before updateStats,
    // so each call is a new second.
    auto ticks = [&](int n) {
        for (int i = 0; i < n; ++i) {
            platform::Clock::advance(1.0);
            c->sampleIndexRecord(0)->sampleID += 1;
            c->updateStats();
        }
    };
    // Container veths: 60 names, 6 at a time, each for 2 s.
    std::vector<std::weak_ptr<StatCollectorItem>> gone;
    std::shared_ptr<NetworkStatCollectorItem> returning;
    // Ten batches of six: veth0 to veth59, each up for two ticks and then removed.
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<std::string> names;
        for (int k = 0; k < 6; ++k) {
            const int n = batch * 6 + k;
            names.push_back("veth" + std::to_string(n));
            addLink(100 + n, names.back());
            addAddress(names.back(), "10.9." + std::to_string(n) + ".1", 24);
        }
        publish();
        ticks(2);
        for (const auto& name : names) {
            // Weak pointers, so the test does not keep the items alive itself.
            gone.push_back(item(c, name));
            removeLink(name);
        }
        publish();
    }
    ASSERT_EQ(gone.size(), 60u);
    // veth57 is in the last batch; its level-0 sample ID at slot 1 is kept to find later.
    returning = std::static_pointer_cast<NetworkStatCollectorItem>(gone[57].lock());
    ASSERT_TRUE(returning);
    const double returningSample = returning->sampleAtIndex(1, 0).sampleID;
    // Dropped so only the collector can still hold the item.
    returning.reset();
    EXPECT_EQ(c->items().size(), idle + 60) << "within the expiry the gone items wait";

    // One name of the last batch returns within the expiry: the same item, its rings as they were.
    ticks(int(NetworkStatCollectorMac::kGoneExpiry / 2));
    addLink(157, "veth57");
    addAddress("veth57", "10.9.57.1", 24);
    publish();
    ASSERT_EQ(item(c, "veth57"), gone[57].lock());
    EXPECT_FALSE(item(c, "veth57")->temporary());
    ticks(1);
    bool kept = false;
    // The remembered sample is looked for in every level-0 slot, since new ticks have moved it
    // along the ring.
    for (int64_t s = 0; s < kSamplesPerLevel; ++s)
        kept = kept || item(c, "veth57")->sampleAtIndex(s, 0).sampleID == returningSample;
    EXPECT_TRUE(kept) << "the returning item keeps its samples";

    // Past the expiry every other gone name is dropped with its storage.
    ticks(int(NetworkStatCollectorMac::kGoneExpiry) + 2);
    EXPECT_EQ(c->items().size(), idle + 1);
    for (size_t i = 0; i < gone.size(); ++i) {
        if (i == 57) continue;
        EXPECT_TRUE(gone[i].expired()) << "item " << i << " is still held";
    }
    EXPECT_TRUE(item(c, "eth0"));
    EXPECT_TRUE(item(c, "veth57"));

    // After the expiry a name comes back as a new item.
    addLink(104, "veth4");
    addAddress("veth4", "10.9.4.1", 24);
    publish();
    ASSERT_TRUE(item(c, "veth4"));
    EXPECT_EQ(item(c, "veth4")->key(), id("veth4"));
    EXPECT_EQ(item(c, "veth4")->sampleAtIndex(0, 0).sampleID, 0) << "fresh rings";
}

namespace {

// A container's interface that goes for fifteen minutes and comes back under the same name is
// the same service: a request reads its earlier samples back from the history files.
TEST_F(NetworkStatCollectorTest, AnInterfaceBackAfterFifteenMinutesGetsItsHistoryBack) {
    // veth9 leaves for fifteen minutes, longer than the collector holds a gone item; when it
    // returns, a request loads its history from the files and each level's newest sample is found
    // again.
    homeNetwork();
    addLink(9, "veth9");
    addAddress("veth9", "10.9.9.1", 24);
    counters("veth9", 0, 0);
    auto c = collector();
    startCollector(*c);
    // 1000 bytes a second down for 25 minutes: samples at levels 1 (6 s), 2 (144 s),
    // 3 (1008 s) and 8 (300 s).
    for (int s = 0; s < 1500; ++s) {
        counters("veth9", 1000 * uint64_t(s + 1), 0);
        tick();
    }
    const std::string key = id("veth9");
    const int64_t levels[] = {1, 2, 3};
    std::map<int64_t, double> newest;
    for (int64_t level : levels) {
        // The newest sample ID at levels 1 to 3 is kept, and each must hold 1000 bytes a second.
        newest[level] = item(c, "veth9")->sampleAtIndex(0, level).sampleID;
        ASSERT_GE(newest[level], 1) << "level " << level;
        EXPECT_DOUBLE_EQ(item(c, "veth9")->sampleAtIndex(0, level).values[0], 1000) << "level " << level;
    }
    c->runDatabaseQueue();
    flush();
    // The newest level 8 sample is read from the long-term database, the highest sample with a
    // download of 1000.
    newest[8] = std::atof(sql(fwtest::kLongTermDB, "select max(sample) from networkhistory where uuid = '" + key +
                                                       "' and download = 1000")
                              .c_str());
    ASSERT_GE(newest[8], 1);

    std::erase_if(*links_, [](const netstate::LinkInfo& l) { return l.name == "veth9"; });
    std::erase_if(dumps_.addresses, [](const netstate::InterfaceAddress& a) { return a.interfaceIndex == 9; });
    publish();
    // After 60 ticks no item with veth9's key is left.
    for (int s = 0; s < 60; ++s) tick();
    for (const auto& i : c->items()) EXPECT_NE(i->key(), key) << "a minute later nothing of it is held";
    // The rest of the fifteen minutes: 900 ticks in all since veth9 went.
    for (int s = 60; s < 15 * 60; ++s) tick();

    // veth9 returns at its old index with its counters at zero.
    addLink(9, "veth9");
    addAddress("veth9", "10.9.9.1", 24);
    counters("veth9", 0, 0);
    publish();
    for (int s = 0; s < 30; ++s) tick();
    auto back = item(c, "veth9");
    ASSERT_TRUE(back);
    Value asked(ValueDictionary{{"samples", Value("0|0|0|0|0|0|0|0|0")}, {"keys", Value(key)}, {"protocol", NSInt(3)}});
    c->xmlNodesFromAttributes(asked);
    // The request starts the history load; the loop runs until it is done, for at most 60.
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !c->loadingHistory(); }, 60));
    ASSERT_TRUE(back->loadedHistory());
    // Each kept sample ID must be found in some slot of its level, holding 1000.
    for (const auto& [level, sample] : newest) {
        bool found = false;
        for (int64_t s = 0; s < kSamplesPerLevel && !found; ++s) {
            const statsample slot = back->sampleAtIndex(s, level);
            if (slot.sampleID != sample) continue;
            found = true;
            EXPECT_DOUBLE_EQ(slot.values[0], 1000) << "level " << level;
        }
        EXPECT_TRUE(found) << "level " << level << ": sample " << sample << " is back";
    }
}

// The client side reads back what the served item element says of a service.
TEST_F(NetworkStatCollectorTest, AReceivedItemElementGivesBackTheServiceDetails) {
    NetworkStatCollector collector;
    NetworkStatCollectorItem served;
    served.name = "Ethernet";
    served.mac = "52:54:00:12:34:56";
    served.bsd = "eth0";
    served.ipv4 = {"192.168.1.5", "10.1.2.3"};
    served.ipv6 = {"fe80::1", "2001:db8::5"};
    Value element = served.xmlStorageItem();
    // The element's "ip" holds the IPv4 addresses, then the IPv6 ones, joined by commas.
    EXPECT_EQ(element["ip"].stringValue(), "192.168.1.5,10.1.2.3,fe80::1,2001:db8::5");

    NetworkStatCollectorItem replica;
    replica.ipv4 = {"172.16.0.1"};
    // The replica's own IPv4 list is replaced by the element's, not merged with it.
    collector.xmlUpdateItem(replica, element, 0);
    EXPECT_EQ(replica.name, "Ethernet");
    EXPECT_EQ(replica.mac, served.mac);
    EXPECT_EQ(replica.bsd, "eth0");
    EXPECT_EQ(replica.ipv4, served.ipv4);
    EXPECT_EQ(replica.ipv6, served.ipv6);

    // The all-interfaces element has no name, addresses, MAC or interface.
    collector.xmlUpdateItem(replica, Value(ValueDictionary{{"uuid", Value("all")}, {"ip", Value("")}}), 1);
    EXPECT_EQ(replica.name, "All Interfaces");
    EXPECT_TRUE(replica.ipv4.empty());
    EXPECT_TRUE(replica.ipv6.empty());
    EXPECT_EQ(replica.mac, "");
    EXPECT_EQ(replica.bsd, "");
}

}  // namespace
