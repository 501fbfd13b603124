// Dynamic-store keys from rtnetlink dumps.
#include "platform/netstate/NetworkKeys.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include "platform/host/ProcRoot.h"
#include "platform/netstate/DynamicStore.h"
#include "platform/netstate/ServiceIdentifier.h"

namespace telvo::netstate {

namespace {

// Linux ARPHRD link types: Ethernet 1, PPP 512, loopback 772, SIT 776, NONE 65534.
constexpr uint16_t kArphrdEther = 1, kArphrdPPP = 512, kArphrdLoopback = 772, kArphrdSit = 776,
                   kArphrdNone = 65534;
// IF_OPER_UP, and IFA_F_PERMANENT on the next line.
constexpr uint8_t kOperUp = 6;
constexpr uint32_t kAddressPermanent = 0x80;

// Prefix length 0 with type unicast, checked for routes of either family.
bool isDefault(const Ipv4Route& r) { return r.destinationLength == 0 && r.type == 1 /* RTN_UNICAST */; }

bool isDynamic(const InterfaceAddress& a) {
    // A valid lifetime of 0xffffffff means forever, so only a non-permanent address with a finite
    // lifetime counts. An address leased for 86400 seconds is dynamic.
    return !(a.flags & kAddressPermanent) && a.validLifetime != 0xffffffffu;
}

std::string prefix(const std::string& id) { return "Network/Service/" + id; }

}  // namespace

bool isVpnTunnel(const LinkInfo& link) {
    // tun counts as a tunnel only with no hardware type; a tun-kind link with a link-layer type
    // falls through to the plain VPN branch.
    return link.kind == "wireguard" || link.kind == "xfrm" || (link.kind == "tun" && link.type == kArphrdNone);
}

bool interfaceIsWireless(const std::string& name) {
    // A name containing '/' could reach outside /sys/class/net. Only a wireless device has the
    // phy80211 entry.
    if (name.empty() || name.find('/') != std::string::npos) return false;
    struct stat st;
    return stat(host::ProcRoot::path("/sys/class/net/" + name + "/phy80211").c_str(), &st) == 0;
}

ValueDictionary buildNetworkKeys(const NetworkDumps& d) {
    ValueDictionary out;
    std::map<int, const LinkInfo*> byIndex;
    // Routes and addresses are named by the link's current name when their index is known,
    // otherwise by the name they carry.
    for (const auto& l : d.links) byIndex[l.index] = &l;
    auto nameOf = [&](int index, const std::string& fallback) {
        auto it = byIndex.find(index);
        return it != byIndex.end() ? it->second->name : fallback;
    };

    // Default routes: best metric per interface, and the primary (IPv4 first, then IPv6).
    std::map<std::string, uint64_t> metric;
    const Ipv4Route* best4 = nullptr;
    const Ipv4Route* best6 = nullptr;
    for (const auto& r : d.routes) {
        if (!isDefault(r)) continue;
        const std::string name = nameOf(r.interfaceIndex, r.interfaceName);
        if (name.empty()) continue;
        auto [it, added] = metric.emplace(name, r.priority);
        // Each interface keeps its lowest default-route metric. Per family, the lowest priority
        // wins, and on ties the earlier route stays.
        if (!added) it->second = std::min<uint64_t>(it->second, r.priority);
        const Ipv4Route*& best = r.family == AF_INET6 ? best6 : best4;
        if (!best || r.priority < best->priority) best = &r;
    }

    // Services: every link but loopback, in service order.
    std::vector<const LinkInfo*> services;
    for (const auto& l : d.links)
        if (l.type != kArphrdLoopback && !l.name.empty()) services.push_back(&l);
    // Interfaces with a default route come first, by metric; the others follow, ordered by index.
    // With eth0 at 100, wlan0 at 600 and tun0 at none, the order is eth0, wlan0, tun0.
    std::stable_sort(services.begin(), services.end(), [&](const LinkInfo* a, const LinkInfo* b) {
        auto ma = metric.count(a->name) ? metric[a->name] : std::numeric_limits<uint64_t>::max();
        auto mb = metric.count(b->name) ? metric[b->name] : std::numeric_limits<uint64_t>::max();
        if (ma != mb) return ma < mb;
        return a->index < b->index;
    });

    ValueArray order;
    for (const LinkInfo* l : services) {
        const std::string id = serviceIdentifierForInterface(l->name);
        order.push_back(Value(id));
        const std::string setup = "Setup:/" + prefix(id), state = "State:/" + prefix(id);

        Value iface(ValueDictionary{});
        iface.set("DeviceName", l->name);
        const bool tunnel = isVpnTunnel(*l);
        if (tunnel) {
            // Type IPSec makes NetworkConnection::create treat the service as a VPN. The next
            // branch sets Hardware VPN alone, which create also accepts.
            iface.set("Hardware", "VPN");
            iface.set("Type", "IPSec");
        } else if (l->type == kArphrdNone || l->kind == "tun") {
            iface.set("Hardware", "VPN");
        } else if (l->type == kArphrdPPP) {
            iface.set("Hardware", "PPP");
            iface.set("Type", "PPP");
        } else if (l->type == kArphrdSit) {
            iface.set("Hardware", "6to4");
            iface.set("Type", "6to4");
        } else if (l->type == kArphrdEther) {
            // With no isWireless callback, every Ethernet link is reported as Ethernet.
            const bool wifi = d.isWireless && d.isWireless(l->name);
            iface.set("Hardware", wifi ? "AirPort" : "Ethernet");
            iface.set("Type", wifi ? "IEEE80211" : "Ethernet");
        }
        out[setup + "/Interface"] = iface;

        // Either operstate up or carrier present marks the link active.
        const bool active = l->operstate == kOperUp || l->carrier == 1;
        out["State:/Network/Interface/" + l->name + "/Link"] = Value(ValueDictionary{{"Active", Value(active)}});

        ValueArray v4, masks, v6, prefixes;
        bool dynamic = false;
        for (const auto& a : d.addresses) {
            if (nameOf(a.interfaceIndex, a.interfaceName) != l->name) continue;
            if (a.family == AF_INET) {
                v4.push_back(Value(a.address));
                // Each mask sits at the same position as its address. A single dynamic IPv4
                // address makes the whole service DHCP.
                masks.push_back(Value(maskFromPrefix(a.prefixLength)));
                dynamic = dynamic || isDynamic(a);
            } else if (a.family == AF_INET6) {
                v6.push_back(Value(a.address));
                prefixes.push_back(Value(a.prefixLength));
            }
        }
        std::string router4;
        // Keeps only the first IPv4 default gateway found on this link.
        for (const auto& r : d.routes)
            if (isDefault(r) && r.family == AF_INET && nameOf(r.interfaceIndex, r.interfaceName) == l->name &&
                !r.gateway.empty() && router4.empty())
                router4 = r.gateway;
        if (!v4.empty()) {
            Value s(ValueDictionary{});
            s.set("Addresses", Value(v4));
            s.set("SubnetMasks", Value(masks));
            s.set("InterfaceName", l->name);
            if (!router4.empty()) s.set("Router", router4);
            out[state + "/IPv4"] = s;
            out[setup + "/IPv4"] = Value(ValueDictionary{{"ConfigMethod", Value(dynamic ? "DHCP" : "Manual")}});
        }
        if (!v6.empty()) {
            Value s(ValueDictionary{});
            s.set("Addresses", Value(v6));
            s.set("PrefixLength", Value(prefixes));
            s.set("InterfaceName", l->name);
            out[state + "/IPv6"] = s;
        }
        // Only services with a default route get DNS, and each receives the same server list.
        if (metric.count(l->name) && !d.dnsServers.empty()) {
            ValueArray dns(d.dnsServers.begin(), d.dnsServers.end());
            out[state + "/DNS"] = Value(ValueDictionary{{"ServerAddresses", Value(dns)}});
        }
        // A ppp link, and a VPN's tunnel (a point-to-point link of its own): the link's state as
        // the connection gives it, 8 while up.
        if (l->type == kArphrdPPP || tunnel) {
            // Only real ppp links get a Setup PPP key, so tunnels stay VPNs for create. Their
            // State PPP key feeds the tunnel branch of copyExtendedStatus.
            if (!tunnel) out[setup + "/PPP"] = Value(ValueDictionary{});
            // 8 matches NetworkConnection::kConnected. The link needs both active state and
            // IFF_UP.
            const bool up = active && (l->flags & 0x1 /* IFF_UP */);
            Value ppp(ValueDictionary{{"Status", Value(up ? 8 : 0)}});
            if (up) ppp.set("InterfaceName", l->name);
            out[state + "/PPP"] = ppp;
        }
    }
    out["Setup:/Network/Global/IPv4"] = Value(ValueDictionary{{"ServiceOrder", Value(order)}});

    // The per-interface IPv4 keys of every interface (loopback included), as before.
    std::map<std::string, Value> perInterface;
    // Covers every interface with an IPv4 address, loopback and links without a service included.
    for (const auto& a : d.addresses) {
        if (a.family != AF_INET) continue;
        const std::string name = nameOf(a.interfaceIndex, a.interfaceName);
        if (name.empty()) continue;
        Value& v = perInterface[name];
        v.mutableDictionary()["Addresses"].append(a.address);
        v.mutableDictionary()["SubnetMasks"].append(maskFromPrefix(a.prefixLength));
    }
    for (auto& [name, v] : perInterface) out[DynamicStore::interfaceIPv4Key(name)] = v;

    // IPv4 is preferred for the primary interface; the Router value comes from an IPv4 default
    // route only.
    const Ipv4Route* primary = best4 ? best4 : best6;
    if (primary) {
        Value global(ValueDictionary{});
        if (best4 && !best4->gateway.empty()) global.set("Router", best4->gateway);
        const std::string name = nameOf(primary->interfaceIndex, primary->interfaceName);
        if (!name.empty()) {
            global.set("PrimaryInterface", name);
            global.set("PrimaryService", serviceIdentifierForInterface(name));
        }
        out[DynamicStore::kGlobalIPv4Key] = global;
    }
    // Global DNS is written whenever servers exist, even with no default route.
    if (!d.dnsServers.empty()) {
        ValueArray dns(d.dnsServers.begin(), d.dnsServers.end());
        out["State:/Network/Global/DNS"] = Value(ValueDictionary{{"ServerAddresses", Value(dns)}});
    }
    return out;
}

}  // namespace telvo::netstate
