// The network collector's change reports on a hand-made network: which delegate operations each
// configuration change brings, and the connections of PPP and VPN services (status, connect
// time, modem speed, the rescans a status change brings, updateVPNStatus).
#include <gtest/gtest.h>

#include "NetworkConnectionFixture.h"
#include "collectors/system/NetworkStatCollectorDelegate.h"
#include "collectors/system/NetworkStatCollectorItemMac.h"
#include "platform/netstate/NetworkConnection.h"
#include "platform/time/Clock.h"

using namespace telvo;

namespace {

// Answers every change operation and notes each call by name.
class RecordingDelegate : public NetworkStatCollectorDelegate {
public:
    // Every respondsTo method answers true, so the collector calls each operation; the names are
    // pushed in call order, which lets a test compare the exact sequence.
    bool respondsToNetworkStatuskChanged() const override { return true; }
    void collectorNetworkStatuskChanged(NetworkStatCollector&) override { calls.push_back("status"); }
    bool respondsToWifiNetworkChanged() const override { return true; }
    void collectorWifiNetworkChanged(NetworkStatCollector&) override { calls.push_back("wifi"); }
    bool respondsToPrimaryInterfaceChanged() const override { return true; }
    void collectorPrimaryInterfaceChanged(NetworkStatCollector&) override { calls.push_back("primary"); }
    bool respondsToPrimaryIPChanged() const override { return true; }
    void collectorPrimaryIPChanged(NetworkStatCollector&) override { calls.push_back("ip"); }
    bool respondsToRouterChanged() const override { return true; }
    void collectorRouterChanged(NetworkStatCollector&) override { calls.push_back("router"); }
    bool respondsToDNSChanged() const override { return true; }
    void collectorDNSChanged(NetworkStatCollector&) override { calls.push_back("dns"); }
    bool respondsToChildrenChanged() const override { return true; }
    void collectorChildrenChanged(StatCollector&) override { calls.push_back("children"); }
    std::vector<std::string> calls;
};

// Answers nothing: must never be called.
class SilentDelegate : public NetworkStatCollectorDelegate {
public:
    // This delegate is added next to RecordingDelegate in the first test, so any call here fails
    // that test.
    void collectorNetworkStatuskChanged(NetworkStatCollector&) override { ADD_FAILURE() << "status"; }
    void collectorPrimaryInterfaceChanged(NetworkStatCollector&) override { ADD_FAILURE() << "primary"; }
    void collectorRouterChanged(NetworkStatCollector&) override { ADD_FAILURE() << "router"; }
};

class NetworkChangesTest : public systest::NetworkConnectionFixture {};

// Each step changes the fixture's hand-made network, publish runs the collector's scan, and the
// delegate's calls from that one publish are compared with the step's list.
TEST_F(NetworkChangesTest, EachConfigurationChangeTellsTheDelegatesWhatChanged) {
    // eth0 holds the only default route and so is the primary interface; wlan0 is marked wireless
    // and given a Wi-Fi interface, so a base-station change can be seen.
    addLink(1, "lo", 772);
    addLink(2, "eth0");
    addLink(3, "wlan0");
    wireless_.insert("wlan0");
    addAddress("eth0", "192.168.1.5", 24);
    addAddress("wlan0", "10.0.0.9", 8);
    defaultRoute("eth0", "192.168.1.1", 100);
    dumps_.dnsServers = {"192.168.1.1"};
    // The Wi-Fi step later changes only the BSSID kept here, so it can bring "wifi" alone.
    wifi_ = wifi::WifiInterface{"wlan0", "home", "aa:aa:aa:aa:aa:aa"};
    auto c = collector();
    auto d = std::make_shared<RecordingDelegate>();
    c->addDelegate(d);
    c->addDelegate(std::make_shared<SilentDelegate>());

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> calls;
    };
    // The steps run in order and each relies on the state the one before left; "nothing changed"
    // expects no call only because the first publish already computed the status, and reordered
    // DNS servers count as no change.
    const std::vector<Step> steps = {
        {"first change: the status is computed", [] {}, {"status"}},
        {"nothing changed", [] {}, {}},
        {"new gateway",
         [&] {
             // Routes are cleared first so that only the new default route is left.
             clearRoutes();
             defaultRoute("eth0", "192.168.1.254", 100);
         },
         {"router"}},
        {"new DNS server", [&] { dumps_.dnsServers = {"9.9.9.9", "192.168.1.1"}; }, {"dns"}},
        {"same DNS servers in another order", [&] { dumps_.dnsServers = {"192.168.1.1", "9.9.9.9"}; }, {}},
        {"new address on the primary interface",
         [&] {
             // Addresses are cleared all at once, so wlan0's address is added back unchanged and
             // only eth0's new address counts as a change.
             clearAddresses();
             addAddress("eth0", "192.168.1.6", 24);
             addAddress("wlan0", "10.0.0.9", 8);
         },
         {"ip"}},
        {"another base station", [&] { wifi_->bssid = "bb:bb:bb:bb:bb:bb"; }, {"wifi"}},
        {"the default route moves to Wi-Fi",
         [&] {
             // With the only default route now on wlan0, one publish reports the new primary, its
             // IP and its router, in that order.
             clearRoutes();
             defaultRoute("wlan0", "10.0.0.1", 50);
         },
         {"primary", "ip", "router"}},
        {"every link down",
         [&] {
             // Both links go down in one step and bring only a status change; the primary
             // interface stays wlan0, as the checks after the loop show.
             setUp("eth0", false);
             setUp("wlan0", false);
         },
         {"status"}},
    };
    for (const auto& step : steps) {
        // Emptied before each step, so each comparison covers only that step's publish.
        d->calls.clear();
        step.change();
        publish();
        // The scan tells of the children first, the change itself once more at the end.
        std::vector<std::string> expected{"children"};
        expected.insert(expected.end(), step.calls.begin(), step.calls.end());
        expected.push_back("children");
        EXPECT_EQ(d->calls, expected) << step.what;
    }
    // After the last step the status is 0 and the primary is still wlan0 although its link is
    // down.
    EXPECT_EQ(c->networkStatus(), 0);
    EXPECT_EQ(c->primaryInterface(), "wlan0");
    // The collector fills "eth0" in for %@ in the path; eth0's link is reported as not active.
    EXPECT_EQ(c->objectAtPathWithFormat("State:/Network/Interface/%@/Link", "eth0")["Active"], Value(false));
    // The eth0 service has no PPP entry in its setup.
    EXPECT_TRUE(c->objectAtPathWithFormat("Setup:/Network/Service/%@/PPP", id("eth0")).isNull());
}

// ppp0 starts down, so the first scan keeps no item for it; bringing it up gives an item with
// status 100, a connect time, the modem speed and a loaded connection.
TEST_F(NetworkChangesTest, PPPConnectionGivesStatusConnectTimeAndModemSpeed) {
    addLink(1, "lo", 772);
    addLink(2, "eth0");
    addLink(5, "ppp0", 512, false);
    addAddress("eth0", "192.168.1.5", 24);
    addAddress("ppp0", "10.64.0.2", 32);
    // The speed reader answers 115200 for ppp0 only; any other name gets no speed.
    netstate::NetworkConnection::setSpeedReaderForTesting([](const std::string& name) -> std::optional<double> {
        if (name == "ppp0") return 115200.0;
        return std::nullopt;
    });
    auto c = collector();
    EXPECT_FALSE(item(c, "ppp0"));  // not connected: no BSD name, not kept

    // The clock moves 30 seconds first, so the connect time differs from the boot time; upAt is
    // read before the link comes up.
    platform::Clock::advance(30);
    const double upAt = platform::Clock::sinceBoot();
    setUp("ppp0", true);
    publish();
    auto ppp = macItem(c, "ppp0");
    ASSERT_TRUE(ppp);
    EXPECT_EQ(ppp->connectionstatus, 100);
    // Both the shown and the raw connect time are the moment the link came up.
    EXPECT_DOUBLE_EQ(ppp->connectiontime, upAt);
    EXPECT_DOUBLE_EQ(ppp->rawConnectiontime, upAt);
    EXPECT_DOUBLE_EQ(ppp->speed, 115200);
    // The extended status carries a PPP part with the interface name and a Modem part whose
    // connect speed comes from the speed reader.
    const Value extended = c->systemConfigurationForDevice("ppp0")["SCExtendedStatus"];
    EXPECT_EQ(extended["PPP"]["Status"], Value(8));
    EXPECT_EQ(extended["PPP"]["InterfaceName"], Value("ppp0"));
    EXPECT_EQ(extended["Modem"]["ConnectSpeed"], Value(115200.0));
    ASSERT_TRUE(ppp->connection());  // loaded by the scan

    // The link drops: the collector's own session rescans once, the connection's callback
    // at once and again a second later.
    const int64_t before = c->session();
    setUp("ppp0", false);
    publish();
    // One publish with the link down gives two rescans: one from the collector's own session and
    // one from the connection's callback at once.
    EXPECT_EQ(c->session(), before + 2);
    // The callback's second rescan waits one second, so the clock moves by one and the loop runs
    // to bring the session to before + 3.
    platform::Clock::advance(1.0);
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(c->session(), before + 3);
    EXPECT_TRUE(ppp->temporary());

    // updateVPNStatus reads the connection again: down, then up with a new connect time.
    ppp->updateVPNStatus();
    // With the link down the item reads status 0, an empty BSD name and speed 0.
    EXPECT_EQ(ppp->connectionstatus, 0);
    EXPECT_EQ(ppp->bsd, "");
    EXPECT_DOUBLE_EQ(ppp->speed, 0);
    // The link comes back 60 seconds later, so the new connect time can be told apart from upAt.
    platform::Clock::advance(60);
    setUp("ppp0", true);
    publish(false);
    // After publish(false) the store is committed by hand, before updateVPNStatus reads the
    // connection again.
    store_->commit();
    ppp->updateVPNStatus();
    EXPECT_EQ(ppp->connectionstatus, 100);
    EXPECT_EQ(ppp->bsd, "ppp0");
    // The connect time is the new up time, not upAt.
    EXPECT_DOUBLE_EQ(ppp->connectiontime, platform::Clock::sinceBoot());
    EXPECT_DOUBLE_EQ(ppp->speed, 115200);
    // Lets any rescan still pending from these changes run before the test ends.
    dispatch::MainLoop::runUntilIdle();
}

// A tun link is a VPN service: its connection reports an IPSec status and gives a connect time
// only once it has seen the link come up.
TEST_F(NetworkChangesTest, VPNConnectionReportsIPSecConnectTimeOnlyAfterSeeingTheLinkComeUp) {
    addLink(1, "lo", 772);
    addLink(2, "eth0");
    addLink(6, "tun0", 65534);
    addAddress("eth0", "192.168.1.5", 24);
    addAddress("tun0", "10.8.0.2", 24);
    auto c = collector();
    auto vpn = macItem(c, "tun0");
    ASSERT_TRUE(vpn);
    EXPECT_EQ(vpn->hardware, "VPN");
    // The scan loads no connection for it, unlike the PPP item in the test above.
    EXPECT_FALSE(vpn->connection());  // only PPP items load one in the scan
    EXPECT_FALSE(netstate::NetworkConnection::create(id("eth0"), nullptr));  // neither PPP nor VPN

    // Up when first seen: the connection cannot know since when.
    auto connection = netstate::NetworkConnection::create(id("tun0"), nullptr);
    ASSERT_TRUE(connection);
    Value status = connection->copyExtendedStatus();
    EXPECT_EQ(status["IPSec"]["Status"], Value(8));
    // The link was already up when the connection was made, so it has no ConnectTime to give.
    EXPECT_FALSE(status["IPSec"].has("ConnectTime"));
    // A VPN connection reports IPSec only, with no PPP part.
    EXPECT_FALSE(status.has("PPP"));

    // Down and then up again 5 seconds later: this time the connection sees the link rise and
    // records when.
    setUp("tun0", false);
    publish();
    EXPECT_EQ(connection->copyExtendedStatus()["IPSec"]["Status"], Value(0));
    platform::Clock::advance(5);
    setUp("tun0", true);
    publish();
    status = connection->copyExtendedStatus();
    EXPECT_EQ(status["IPSec"]["ConnectTime"], Value(platform::Clock::sinceBoot()));

    // updateVPNStatus takes the IPSec connect time; with no PPP status the item counts as idle.
    vpn->updateVPNStatus();
    EXPECT_TRUE(vpn->connection());
    // The item's connect time is the IPSec ConnectTime, the moment tun0 came back up.
    EXPECT_DOUBLE_EQ(vpn->connectiontime, platform::Clock::sinceBoot());
    // The extended status has no PPP part, so the item counts as idle with status 0.
    EXPECT_EQ(vpn->connectionstatus, 0);
}

}  // namespace
