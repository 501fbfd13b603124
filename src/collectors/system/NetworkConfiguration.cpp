// The network collector's configuration tracking: the dynamic-store session, the service scan
// into items, hardware addresses and link speeds, the primary service with its Wi-Fi network,
// and the network status.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "collectors/framework/FrameworkLog.h"
#include "collectors/system/CoreWLanStatCollector.h"
#include "collectors/system/NetworkStatCollectorDelegate.h"
#include "collectors/system/NetworkStatCollectorItemMac.h"
#include "collectors/system/NetworkStatCollectorMac.h"
#include "platform/dispatch/Queue.h"
#include "platform/host/ProcRoot.h"
#include "platform/netstate/NetworkConnection.h"
#include "platform/notify/NotificationCenter.h"

namespace telvo {

namespace {

std::string formatKey(const std::string& format, const std::string& argument) {
    std::string out = format;
    const size_t at = out.find("%@");
    if (at != std::string::npos) out.replace(at, 2, argument);
    return out;
}

std::vector<std::string> strings(const Value& v) {
    std::vector<std::string> out;
    if (!v.isArray()) return out;
    for (const Value& e : v.array()) out.push_back(e.stringValue());
    return out;
}

Value stringArray(const std::vector<std::string>& list) {
    ValueArray a;
    for (const auto& s : list) a.push_back(Value(s));
    return Value(std::move(a));
}

bool sameMultiset(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Copies source[key] to target[targetKey] when the source holds the key.
void findKey(const std::string& key, const Value& source, Value& target, const std::string& targetKey) {
    if (source.isDictionary() && source.has(key)) target.set(targetKey, source[key]);
}

bool nonEmpty(const Value& v) { return v.isArray() ? !v.array().empty() : !v.isNull(); }

}  // namespace

Value NetworkStatCollectorMac::valueAt(const std::string& format, const std::string& argument) const {
    auto it = snapshot_.find(formatKey(format, argument));
    return it == snapshot_.end() ? Value() : it->second;
}

// The session's callback holds only a weak pointer to the collector, so the session does not keep
// the collector alive. Once the collector is gone, notifications are dropped. The store is watched
// through two exact global IPv4 keys plus patterns covering every Setup and State network key.
void NetworkStatCollectorMac::setupSession() {
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dynStore_ = netstate::DynamicStoreSession::create(
        "com.kestro.TelvoServerDaemon", dispatch::Queue::main(), [weak](const std::vector<std::string>& keys) {
            if (auto self = std::static_pointer_cast<NetworkStatCollectorMac>(weak.lock())) self->networkStateChanged(keys);
        });
    dynStore_->setNotificationKeys({"Setup:/Network/Global/IPv4", "State:/Network/Global/IPv4"},
                                   {"Setup:/Network/.*", "State:/Network/.*"});
}

// The list of changed keys is ignored, so every notification triggers a full rescan. The work is
// queued on the main queue, again through a weak pointer. updateInterfaces must run first, because
// updatePrimarySettings and networkStatus read the items and the snapshot that it rebuilds.
void NetworkStatCollectorMac::networkStateChanged(const std::vector<std::string>&) {
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        auto self = std::static_pointer_cast<NetworkStatCollectorMac>(weak.lock());
        if (!self) return;
        self->updateInterfaces();
        self->updatePrimarySettings();
        self->networkStatus(nullptr);
        self->setSession(self->session() + 1);
        notify::NotificationCenter::defaultCenter().post(kSetupChangedNotification);
        // Delegates are iterated over a copy of the list, so a callback that adds or removes
        // delegates cannot invalidate the loop.
        for (const auto& d : std::vector<StatCollectorDelegatePtr>(self->delegates()))
            if (d->respondsToChildrenChanged()) d->collectorChildrenChanged(*self);
    });
}

int64_t NetworkStatCollectorMac::statusFromPPPStatus(int64_t s) {
    static const int64_t table[14] = {0, 1, 1, 1, 1, 3, 1, 2, 100, 4, 4, 4, 4, 1};
    // Status codes 0 to 13 are mapped through the table, and anything else gives -1. For example,
    // 5 gives 3 and 8 gives 100. Code 8 is the only one that yields 100, the value non-PPP
    // connected services get. A -1 counts as nothing connected in networkStatus.
    return s >= 0 && s <= 13 ? table[s] : -1;
}

// Only the first item with that key is marked temporary; the item is not deleted. If no key
// matches, nothing happens.
void NetworkStatCollectorMac::removeInterface(const std::string& service) {
    for (const auto& item : items())
        if (item && item->key() == service) {
            item->setTemporary(true);
            return;
        }
}

void NetworkStatCollectorMac::updateInterfaces() {
    // 1.
    changeID_ += 1.0;
    scInterfaces_.clear();
    // Every lookup through valueAt in this scan reads this one copy, so all services are judged
    // against the same moment of the store.
    snapshot_ = netstate::DynamicStore::shared().copyMultiple({}, {"Setup:/Network/.*", "State:/Network/.*"});
    const Value global = valueAt("Setup:/Network/Global/IPv4", "");
    // Every item starts the scan as absent and temporary. Only services that pass every check
    // below are set back, so dropped services stay marked. If ServiceOrder is missing, the
    // function returns right after this loop, without touching media options, MAC addresses or
    // link speeds, and without calling delegates.
    for (const auto& item : items()) {
        if (!item) continue;
        item->setExists(false);
        item->setTemporary(true);
    }
    // 2.
    if (!global.isDictionary() || !global.has("ServiceOrder")) return;
    // 3.
    std::set<std::string> seen;
    // kept counts only services that reach item creation. Items therefore get consecutive indexes
    // in ServiceOrder order, with no gaps for skipped services.
    int kept = 0;
    for (const Value& entry : global["ServiceOrder"].array()) {
        const std::string id = entry.stringValue();
        // A service id repeated in ServiceOrder is handled only at its first position.
        if (!seen.insert(id).second) continue;
        const Value iface = valueAt("Setup:/Network/Service/%@/Interface", id);
        // A service with no Interface dictionary is skipped without removeInterface; it stays
        // marked absent from the first loop.
        if (!iface.isDictionary()) continue;
        Value rec(ValueDictionary{{"uuid", Value(id)}});
        findKey("DeviceName", iface, rec, "bsd");
        findKey("Hardware", iface, rec, "hardware");
        bool vpn = false, sixToFour = false;
        // An IPSec or 6to4 type overrides the hardware name. Its flag also steers the branch
        // choice below.
        if (iface.has("Type")) {
            const std::string type = iface["Type"].stringValue();
            if (type == "IPSec") {
                vpn = true;
                rec.set("hardware", Value("VPN"));
            } else if (type == "6to4") {
                sixToFour = true;
                rec.set("hardware", Value("6to4"));
            }
        }
        const Value stateIPv4 = valueAt("State:/Network/Service/%@/IPv4", id);
        const Value stateIPv6 = valueAt("State:/Network/Service/%@/IPv6", id);
        const Value stateDNS = valueAt("State:/Network/Service/%@/DNS", id);
        const Value setupDNS = valueAt("Setup:/Network/Service/%@/DNS", id);
        const Value setupIPv4 = valueAt("Setup:/Network/Service/%@/IPv4", id);
        const Value setupService = valueAt("Setup:/Network/Service/%@", id);
        // Link state is looked up only when the interface has a DeviceName, since it is keyed by
        // that BSD name.
        const Value stateLink = rec.has("bsd") ? valueAt("State:/Network/Interface/%@/Link", rec["bsd"].stringValue()) : Value();
        const Value setupPPP = valueAt("Setup:/Network/Service/%@/PPP", id);
        const Value statePPP = valueAt("State:/Network/Service/%@/PPP", id);
        rec.set("SCInterface", iface);
        if (!statePPP.isNull()) rec.set("SCStatePPP", statePPP);
        if (!setupService.isNull()) rec.set("SCSetupService", setupService);
        if (!stateLink.isNull()) rec.set("SCStateLink", stateLink);

        bool ppp = false;
        // A service takes the PPP branch when it is IPSec or has a PPP setup entry; all other
        // services take this branch.
        if (!vpn && setupPPP.isNull()) {
            if (sixToFour) {
                // A 6to4 service is kept only when its IPv6 state names an interface. It still
                // needs a DeviceName to pass the bsd check further down.
                if (!stateIPv6.isDictionary() || !stateIPv6.has("InterfaceName")) continue;
                rec.set("connectionstatus", Value(100));
            } else {
                rec.set("connectionstatus", Value(100));
                // Without a DeviceName the service is skipped.
                if (!rec.has("bsd")) {
                    rec.set("connectionstatus", Value(0));
                    continue;
                }
                // An inactive link drops the service and marks its item temporary.
                if (!stateLink["Active"].boolValue()) {
                    rec.set("connectionstatus", Value(0));
                    removeInterface(id);
                    continue;
                }
                // An active link with neither IPv4 nor IPv6 state is also dropped.
                if (stateIPv4.isNull() && stateIPv6.isNull()) {
                    removeInterface(id);
                    continue;
                }
            }
        } else {
            int64_t pppStatus = 0;
            double connectTime = 0;
            // If there is no connection, or its extended status is not a dictionary, status and
            // connect time stay 0. statusFromPPPStatus(0) gives 0.
            auto connection = netstate::NetworkConnection::create(id, nullptr);
            const Value extended = connection ? connection->copyExtendedStatus() : Value();
            if (extended.isDictionary()) {
                rec.set("SCExtendedStatus", extended);
                const Value& link = extended["PPP"];
                if (link.has("Status")) pppStatus = link["Status"].intValue();
                // A non-zero PPP ConnectTime wins; otherwise an IPSec ConnectTime is used.
                if (link.has("ConnectTime") && link["ConnectTime"].doubleValue() != 0)
                    connectTime = link["ConnectTime"].doubleValue();
                else if (extended["IPSec"].has("ConnectTime"))
                    connectTime = extended["IPSec"]["ConnectTime"].doubleValue();
                if (extended["Modem"].has("ConnectSpeed")) rec.set("speed", extended["Modem"]["ConnectSpeed"]);
            }
            const std::string subType = iface["SubType"].stringValue();
            if (subType == "PPTP" || subType == "L2TP") rec.set("hardware", Value("VPN"));
            // The BSD name comes from the PPP state only at status 8. Otherwise it is erased, so
            // the service is removed just below.
            if (pppStatus == 8 && statePPP.has("InterfaceName"))
                rec.set("bsd", statePPP["InterfaceName"]);
            else
                rec.mutableDictionary().erase("bsd");
            rec.set("connectiontime", Value(connectTime));
            rec.set("connectionstatus", Value(statusFromPPPStatus(pppStatus)));
            ppp = true;
        }
        // 6.
        if (!rec.has("bsd")) {
            // This catches PPP services that are not at status 8, and 6to4 services that have no
            // DeviceName.
            removeInterface(id);
            continue;
        }
        // 7.
        findKey("Addresses", stateIPv4, rec, "ipv4");
        // Configured (setup) and live (state) values are copied under separate keys first, so that
        // the preference rules below can compare them.
        findKey("Addresses", stateIPv6, rec, "ipv6");
        findKey("SubnetMasks", setupIPv4, rec, "subnet-setup");
        findKey("SubnetMasks", stateIPv4, rec, "subnet");
        findKey("Router", setupIPv4, rec, "router-setup");
        findKey("Router", stateIPv4, rec, "router");
        findKey("ServerAddresses", setupDNS, rec, "dns-setup");
        findKey("ServerAddresses", stateDNS, rec, "dns");
        // A non-empty setup list replaces the state list. The setup router replaces the state
        // router whenever its key is present, even if its value is empty.
        if (nonEmpty(rec["subnet-setup"])) rec.set("subnet", rec["subnet-setup"]);
        if (nonEmpty(rec["dns-setup"])) rec.set("dns", rec["dns-setup"]);
        if (rec.has("router-setup")) rec.set("router", rec["router-setup"]);
        // 8.
        rec.set("dhcp", Value(setupIPv4["ConfigMethod"].stringValue() == "DHCP"));
        // 9.
        const std::string bsd = rec["bsd"].stringValue();
        // The name is the UserDefinedName when there is one. Otherwise it is hardware plus BSD
        // name, for example "Ethernet - en0". If there is no hardware either, it is the BSD name
        // alone.
        std::string name = bsd;
        if (setupService.isDictionary() && setupService.has("UserDefinedName"))
            name = setupService["UserDefinedName"].stringValue();
        else if (rec.has("hardware"))
            name = rec["hardware"].stringValue() + " - " + bsd;
        rec.set("name", Value(name));
        // 10.
        auto item = std::static_pointer_cast<NetworkStatCollectorItem>(newItemWithKey(id));
        // Every field is overwritten from the record, so nothing from an earlier scan survives in
        // these fields.
        item->service = id;
        item->dhcp = rec["dhcp"].boolValue();
        item->dns = strings(rec["dns"]);
        item->router = rec["router"].stringValue();
        item->subnet = strings(rec["subnet"]);
        item->bsd = bsd;
        item->name = name;
        item->ipv4 = strings(rec["ipv4"]);
        item->ipv6 = strings(rec["ipv6"]);
        item->hardware = rec["hardware"].stringValue();
        item->connectionstatus = rec["connectionstatus"].intValue();
        // This stamp matches changeID_, which marks the item as refreshed by this scan.
        item->lastupdate = changeID_;
        item->speed = rec["speed"].doubleValue();
        item->connectiontime = rec["connectiontime"].doubleValue();
        item->rawConnectiontime = item->connectiontime;
        item->ppp = ppp;
        item->index = kept++;
        item->setExists(true);
        item->setTemporary(false);
        // Media options and link speed are cleared here. They are refilled by updateMediaOptions
        // and updateLinkSpeeds after the loop.
        item->activeMediaOptions = Value();
        item->linkSpeed = 0;
        // Only PPP items that are of the NetworkStatCollectorItemMac type load their connection.
        if (ppp)
            if (auto mac = std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(item)) mac->loadConnection();
        // The record is kept for nameForInterface, isInterfaceActive and
        // systemConfigurationForDevice, so those answer for the last scan only.
        scInterfaces_.push_back(rec);
    }
    // 4.
    updateMediaOptions();
    // These updates run after the loop because they match items by the BSD names set in it.
    updateMACAddresses();
    updateLinkSpeeds();
    for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates()))
        if (d->respondsToChildrenChanged()) d->collectorChildrenChanged(*this);
}

void NetworkStatCollectorMac::updateMACAddresses() {
    std::vector<netstate::LinkInfo> links;
    if (!linkReader_(links)) return;  // the addresses stay as they were
    for (const auto& item : items()) {
        auto* n = static_cast<NetworkStatCollectorItem*>(item.get());
        if (!n) continue;
        // The MAC is cleared first, so an item whose BSD name matches no link ends up with no MAC.
        // Only 6-byte addresses are formatted: six two-digit hex pairs and five colons make 17
        // characters, plus the terminator fits in 18. If several links share the name, the last
        // one wins.
        n->mac.clear();
        for (const auto& l : links) {
            if (l.name != n->bsd || l.address.size() != 6) continue;
            char text[18];
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", l.address[0], l.address[1],
                          l.address[2], l.address[3], l.address[4], l.address[5]);
            n->mac = text;
        }
    }
}

void NetworkStatCollectorMac::updateLinkSpeeds() {
    for (const auto& item : items()) {
        auto* n = static_cast<NetworkStatCollectorItem*>(item.get());
        // Items with an empty BSD name, or one containing '/', are skipped, so the path always
        // stays inside that interface's directory.
        if (!n || n->bsd.empty() || n->bsd.find('/') != std::string::npos) continue;
        // Already in Mb/s; reading fails (EINVAL) while the link is down, and some drivers say -1.
        std::ifstream in(host::ProcRoot::path("/sys/class/net/" + n->bsd + "/speed"));
        long long speed = 0;
        // A value of 1000 is stored as 1000. Unreadable, zero or negative values give 0.
        if (in >> speed && speed > 0)
            n->linkSpeed = static_cast<double>(speed);
        else
            n->linkSpeed = 0;
    }
}

// Reads the snapshot and items from the last updateInterfaces, so it must run after that call.
void NetworkStatCollectorMac::updatePrimarySettings() {
    Value& p = primaryInterfaceSettings_;
    // 1.
    const Value global = valueAt("State:/Network/Global/IPv4", "");
    const Value globalDNS = valueAt("State:/Network/Global/DNS", "");
    bool primaryChanged = false, wifiChanged = false, ipChanged = false, routerChanged = false, dnsChanged = false;
    // 2.
    if (global.isDictionary() && global.has("PrimaryService") && global.has("PrimaryInterface") &&
        global["PrimaryService"].stringValue() != p["service"].stringValue()) {
        // Only a switch away from an already stored service counts as a change; the first
        // assignment does not. The history is cleared on every switch, including the first.
        primaryChanged = p.has("service");
        p.set("service", global["PrimaryService"]);
        p.set("interface", global["PrimaryInterface"]);
        resetHistory();
    }
    // 3. Wi-Fi: the first AirPort item that the lookup knows.
    for (const auto& item : items()) {
        auto* n = static_cast<NetworkStatCollectorItem*>(item.get());
        if (!n) continue;
        std::string hardware = n->hardware;
        // The hardware name is lower-cased so that any capitalisation of "airport" matches.
        std::transform(hardware.begin(), hardware.end(), hardware.begin(), ::tolower);
        if (hardware != "airport") continue;
        auto wifi = CoreWLanStatCollector::sharedCoreWlanCollector()->interfaceWithBSD(n->bsd);
        if (!wifi) continue;
        // wifiChanged needs a BSSID stored earlier and a different new one. The SSID is stored
        // only together with a BSSID. The loop stops at the first AirPort item the lookup returns,
        // even if that interface has no BSSID.
        if (p.has("wifi-bssid") && wifi->bssid && *wifi->bssid != p["wifi-bssid"].stringValue()) wifiChanged = true;
        if (wifi->bssid) {
            p.set("wifi-bssid", Value(*wifi->bssid));
            if (wifi->ssid) p.set("wifi-name", Value(*wifi->ssid));
        }
        break;
    }
    // 4.
    p.mutableDictionary().erase("name");
    // The name is erased first, so it is absent whenever no item's key matches the stored service.
    std::shared_ptr<NetworkStatCollectorItem> primaryItem;
    for (const auto& item : items())
        if (item && item->key() == p["service"].stringValue()) {
            primaryItem = std::static_pointer_cast<NetworkStatCollectorItem>(item);
            p.set("name", Value(primaryItem->name));
            break;
        }
    // 5.
    std::vector<std::string> addresses;
    if (primaryItem) {
        addresses = primaryItem->ipv4;
        addresses.insert(addresses.end(), primaryItem->ipv6.begin(), primaryItem->ipv6.end());
    }
    const std::vector<std::string> stored = strings(p["addresses"]);
    if (!stored.empty() && (addresses.empty() || stored.front() != addresses.front())) ipChanged = true;
    if (!addresses.empty() && !sameMultiset(addresses, stored)) p.set("addresses", stringArray(addresses));
    // 6.
    // Changed when a non-empty stored list gives way to another non-empty one.
    auto follow = [&](const std::vector<std::string>& fresh, const char* key) {
        // An empty fresh list, or one with the same members in any order, changes nothing.
        if (fresh.empty() || sameMultiset(fresh, strings(p[key]))) return false;
        const bool changed = !strings(p[key]).empty();
        p.set(key, stringArray(fresh));
        return changed;
    };
    std::vector<std::string> router;
    // The global router is a single string, wrapped into a list so it can share the list
    // comparison used for DNS.
    if (global.has("Router")) router.push_back(global["Router"].stringValue());
    routerChanged = follow(router, "router");
    dnsChanged = follow(strings(globalDNS["ServerAddresses"]), "dns");
    // 7.
    for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates())) {
        // Delegates that are not network delegates receive none of these callbacks.
        auto* n = dynamic_cast<NetworkStatCollectorDelegate*>(d.get());
        if (!n) continue;
        if (wifiChanged && n->respondsToWifiNetworkChanged()) n->collectorWifiNetworkChanged(*this);
        if (primaryChanged && n->respondsToPrimaryInterfaceChanged()) n->collectorPrimaryInterfaceChanged(*this);
        if (ipChanged && n->respondsToPrimaryIPChanged()) n->collectorPrimaryIPChanged(*this);
        if (routerChanged && n->respondsToRouterChanged()) n->collectorRouterChanged(*this);
        if (dnsChanged && n->respondsToDNSChanged()) n->collectorDNSChanged(*this);
    }
}

void NetworkStatCollectorMac::resetHistory() {
    // Zeroes the values, sample id and time of every slot in the storage-type-0 ring. If there is
    // no ring, nothing happens.
    SampleRing ring = storageForType(0);
    if (!ring) return;
    for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
        for (int64_t v = 0; v < sampleValueCount(); ++v) ring[s].values[v] = 0;
        ring[s].sampleID = 0;
        ring[s].time = 0;
    }
}

int64_t NetworkStatCollectorMac::networkStatus(const std::string* service) {
    int64_t result = 0;
    for (const auto& item : items()) {
        auto* n = static_cast<NetworkStatCollectorItem*>(item.get());
        if (!n || (service && n->key() != *service) || !n->exists()) continue;
        int64_t count = 0;
        if (n->connectionstatus >= 1 && n->connectionstatus <= 4) {
            count = 1;
        } else if (n->connectionstatus == 100) {
            count = 1;
            for (const auto& a : n->ipv4)
                if (a.rfind("169.254", 0) != 0) count = 2;
            for (const auto& a : n->ipv6)
                if (a.rfind("fe80:", 0) != 0) count = 2;
        }
        result = std::max(result, count);
    }
    // The computed value is stored as the collector's status even when only one service was
    // considered.
    if (result != NetworkStatCollector::networkStatus()) {
        setNetworkStatus(result);
        for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates()))
            if (auto* n = dynamic_cast<NetworkStatCollectorDelegate*>(d.get()); n && n->respondsToNetworkStatuskChanged())
                n->collectorNetworkStatuskChanged(*this);
    }
    return result;
}

// Empty until updatePrimarySettings has recorded a primary interface.
std::string NetworkStatCollectorMac::primaryInterface() const { return primaryInterfaceSettings_["interface"].stringValue(); }

std::shared_ptr<NetworkStatCollectorItem> NetworkStatCollectorMac::primaryInterfaceItem() const {
    const std::string name = primaryInterface();
    // The lookup is by BSD name, since the stored interface is the primary interface name rather
    // than the service id.
    return name.empty() ? nullptr : itemWithBsd(name);
}

// An unknown service id is returned unchanged as its own name.
std::string NetworkStatCollectorMac::nameForInterface(const std::string& service) const {
    for (const auto& rec : scInterfaces_)
        if (rec["uuid"].stringValue() == service) return rec["name"].stringValue();
    return service;
}

// A service counts as active only if it passed every check of the last scan.
bool NetworkStatCollectorMac::isInterfaceActive(const std::string& service) const {
    for (const auto& rec : scInterfaces_)
        if (rec["uuid"].stringValue() == service) return true;
    return false;
}

// Returns the first record of the last scan with that BSD name, or a null Value.
Value NetworkStatCollectorMac::systemConfigurationForDevice(const std::string& bsd) const {
    for (const auto& rec : scInterfaces_)
        if (rec["bsd"].stringValue() == bsd) return rec;
    return Value();
}

Value NetworkStatCollectorMac::serviceOrder() const {
    // Read from the last snapshot; null when the global setup entry or its ServiceOrder is
    // missing.
    return valueAt("Setup:/Network/Global/IPv4", "")["ServiceOrder"];
}

}  // namespace telvo
