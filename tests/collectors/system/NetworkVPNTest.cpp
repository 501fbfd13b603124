// VPN tunnels known by their link kind (wireguard, tun, xfrm) as VPN services, on hand-made links
// and on real ones in a network namespace of a test thread's own; and the connect time of a ppp
// link that was up before the collector first saw it, from pppd's pid file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "NetworkConnectionFixture.h"
#include "collectors/system/NetworkStatCollectorItemMac.h"
#include "platform/netstate/NetworkConnection.h"
#include "platform/netstate/Rtnetlink.h"
#include "platform/time/Clock.h"
#include "support/TimeLimit.h"

using namespace telvo;

namespace {

constexpr uint16_t kNone = 65534, kEther = 1;

class NetworkVPNTest : public systest::NetworkConnectionFixture {
protected:
    // The served item of a service, by its interface's name: none when it is not served.
    std::shared_ptr<NetworkStatCollectorItemMac> served(const std::shared_ptr<NetworkStatCollectorMac>& c,
                                                        const std::string& name) {
        for (const auto& i : c->items())
            if (i->key() == id(name) && !i->temporary()) return std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(i);
        return nullptr;
    }
};

TEST_F(NetworkVPNTest, TunnelLinksByKindAreVPNServices) {
    struct Case {
        const char* name;
        uint16_t type;
        const char* kind;
        bool up;
        bool address;
        // expected
        bool served;
        bool vpn;  // a VPN service (through its connection) rather than an ordinary one
        const char* hardware;
    };
    const Case cases[] = {
        {"wg0", kNone, "wireguard", true, true, true, true, "VPN"},
        {"xfrm0", kNone, "xfrm", true, true, true, true, "VPN"},
        {"tun0", kNone, "tun", true, true, true, true, "VPN"},
        // A VPN service needs no address of its own to be listed.
        {"wg1", kNone, "wireguard", true, false, true, true, "VPN"},
        // Down: no connected tunnel, not listed.
        {"wg2", kNone, "wireguard", false, true, false, true, nullptr},
        // A tap device (Ethernet-framed) and a link of unknown kind without a link layer stay
        // ordinary services named as before.
        {"tap0", kEther, "tun", true, true, true, false, "VPN"},
        {"gre9", kNone, "", true, true, true, false, "VPN"},
        {"veth0", kEther, "veth", true, true, true, false, "Ethernet"},
    };
    addLink(1, "lo", 772);
    int index = 10, subnet = 1;
    for (const Case& c : cases) {
        addLink(index++, c.name, c.type, c.up).kind = c.kind;
        if (c.address) addAddress(c.name, "10.9." + std::to_string(subnet++) + ".2", 24);
    }
    auto col = collector();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value iface = c.vpn ? col->objectAtPathWithFormat("Setup:/Network/Service/%@/Interface", id(c.name)) : Value();
        if (c.vpn) {
            EXPECT_EQ(iface["Type"], Value("IPSec"));
        }
        auto it = served(col, c.name);
        ASSERT_EQ(bool(it), c.served);
        if (!it) continue;
        EXPECT_EQ(it->bsd, c.name);
        EXPECT_EQ(it->hardware, c.hardware);
        EXPECT_EQ(it->name, std::string(c.hardware) + " - " + c.name);
        EXPECT_EQ(it->connectionstatus, 100);
        EXPECT_EQ(it->ppp, c.vpn);
        EXPECT_EQ(bool(it->connection()), c.vpn);
        EXPECT_DOUBLE_EQ(it->connectiontime, 0);  // up when first seen: since when is not known
    }

    // A tunnel that goes down leaves the list; up again, it is the same item, with the time
    // this process saw it come up.
    auto wg = served(col, "wg0");
    ASSERT_TRUE(wg);
    setUp("wg0", false);
    publish();
    EXPECT_FALSE(served(col, "wg0"));
    platform::Clock::advance(42);
    setUp("wg0", true);
    publish();
    EXPECT_EQ(served(col, "wg0"), wg);
    EXPECT_EQ(wg->connectionstatus, 100);
    EXPECT_DOUBLE_EQ(wg->connectiontime, platform::Clock::sinceBoot());
    const Value extended = col->systemConfigurationForDevice("wg0")["SCExtendedStatus"];
    EXPECT_EQ(extended["IPSec"]["Status"], Value(8));
    EXPECT_EQ(extended["PPP"]["InterfaceName"], Value("wg0"));
    EXPECT_FALSE(extended["PPP"].has("ConnectTime"));

    // updateVPNStatus reads the same.
    wg->updateVPNStatus();
    EXPECT_EQ(wg->connectionstatus, 100);
    EXPECT_EQ(wg->bsd, "wg0");
    EXPECT_DOUBLE_EQ(wg->connectiontime, platform::Clock::sinceBoot());
}

// ---- Real links in a network namespace

struct MadeLink {
    std::string failure;  // why the link could not be made; empty when it was
    std::vector<netstate::LinkInfo> links;
    std::vector<netstate::InterfaceAddress> addresses;
};

// On a thread of its own in a fresh network namespace (left with the thread): `make` makes the
// link named `name`, which is brought up with an address, and the namespace's links and
// addresses are dumped over rtnetlink.
MadeLink inNamespace(const std::string& name, const std::function<std::string()>& make) {
    MadeLink out;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            out.failure = "cannot make a network namespace (needs root)";
            return;
        }
        out.failure = make();
        if (!out.failure.empty()) return;
        const std::string up = "ip link set " + name + " up && ip address add 10.77.0.2/24 dev " + name;
        if (telvo::testing::runShell(up) != 0) {
            out.failure = "cannot bring " + name + " up with ip(8)";
            return;
        }
        if (!netstate::dumpLinks(out.links) || !netstate::dumpAddresses(out.addresses))
            out.failure = "rtnetlink dump failed in the namespace";
    }).join();
    return out;
}

std::string byIp(const std::string& command, const std::string& what) {
    return telvo::testing::runShell(command + " 2>/dev/null") == 0 ? "" : "the kernel cannot make " + what + " links here";
}

class NetworkVPNLinkTest : public NetworkVPNTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NetworkVPNLinkTest, RealTunnelIsAVPNService) {
    const std::string kind = GetParam();
    const std::string name = "tvvpn0";
    int tunFd = -1;
    MadeLink made = inNamespace(name, [&]() -> std::string {
        if (kind == "wireguard") return byIp("ip link add " + name + " type wireguard", "wireguard");
        if (kind == "xfrm") return byIp("ip link add " + name + " type xfrm dev lo if_id 7", "xfrm");
        // tun: attached to this process, so that it has a carrier once up.
        tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tunFd < 0) return "no /dev/net/tun";
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (::ioctl(tunFd, TUNSETIFF, &request) != 0) return "TUNSETIFF failed";
        return "";
    });
    if (tunFd >= 0) ::close(tunFd);
    if (!made.failure.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << made.failure;

    const netstate::LinkInfo* tunnel = nullptr;
    for (const auto& l : made.links)
        if (l.name == name) tunnel = &l;
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->kind, kind);
    EXPECT_TRUE(netstate::isVpnTunnel(*tunnel));

    // The namespace's network as the collector's: the tunnel is a VPN service.
    *links_ = made.links;
    dumps_.addresses = made.addresses;
    auto c = collector();
    auto vpn = served(c, name);
    ASSERT_TRUE(vpn);
    EXPECT_EQ(vpn->hardware, "VPN");
    EXPECT_EQ(vpn->name, "VPN - " + name);
    EXPECT_TRUE(vpn->ppp);
    EXPECT_EQ(vpn->connectionstatus, 100);
    EXPECT_EQ(vpn->ipv4, std::vector<std::string>{"10.77.0.2"});
    EXPECT_FALSE(served(c, "lo"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NetworkVPNLinkTest, ::testing::Values("wireguard", "tun", "xfrm"));

// ---- pppd's pid file

TEST_F(NetworkVPNTest, PPPUpAtFirstSightTakesItsConnectTimeFromPppdsPidFile) {
    struct Case {
        const char* what;
        const char* folder;  // where the pid file is; null: none
        const char* comm;    // the named process's command; null: no such process
        double age;          // seconds since the file was written
        bool known;          // a connect time results
    };
    const Case cases[] = {
        {"pid file in /run", "/run", "pppd", 90, true},
        {"pid file in /var/run", "/var/run", "pppd", 3600, true},
        {"no pid file", nullptr, "pppd", 90, false},
        {"its pppd is gone", "/run", nullptr, 90, false},
        {"the pid is another program's now", "/run", "bash", 90, false},
        {"written before this boot", "/run", "pppd", -1, false},
    };
    // A machine up for two hours at least.
    platform::Clock::advance(std::max(0.0, 7200 - platform::Clock::sinceBoot()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        netstate::NetworkConnection::resetForTesting();
        removeMachineFile("/run");
        removeMachineFile("/var/run");
        removeMachineFile("/proc/4242");
        if (c.comm) writeMachineFile("/proc/4242/comm", std::string(c.comm) + "\n");
        if (c.folder) {
            const std::string file = std::string(c.folder) + "/ppp0.pid";
            writeMachineFile(file, "4242\n");
            const double age = c.age < 0 ? platform::Clock::sinceBoot() + 100 : c.age;
            const double at = platform::Clock::now() - age;
            timespec times[2];
            times[0].tv_sec = times[1].tv_sec = time_t(at);
            times[0].tv_nsec = times[1].tv_nsec = long((at - double(time_t(at))) * 1e9);
            ASSERT_EQ(::utimensat(AT_FDCWD, (machine_ + file).c_str(), times, 0), 0);
        }
        links_->clear();
        addLink(1, "lo", 772);
        addLink(5, "ppp0", 512, true);
        addAddress("ppp0", "10.64.0.2", 32);
        auto col = collector();
        auto ppp = served(col, "ppp0");
        ASSERT_TRUE(ppp);
        EXPECT_EQ(ppp->connectionstatus, 100);
        if (c.known) {
            EXPECT_NEAR(ppp->connectiontime, platform::Clock::sinceBoot() - c.age, 1e-3);
        } else {
            EXPECT_DOUBLE_EQ(ppp->connectiontime, 0);
        }
        // Once known, the time stays what it was at first sight.
        const double first = ppp->connectiontime;
        removeMachineFile("/run");
        removeMachineFile("/var/run");
        platform::Clock::advance(5);
        publish();
        EXPECT_DOUBLE_EQ(ppp->connectiontime, first);
        dispatch::MainLoop::runUntilIdle();
        NetworkStatCollectorMac::resetForTesting();
        dumps_.addresses.clear();
    }
}

}  // namespace
