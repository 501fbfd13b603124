/*
 * Builds the extended status of one PPP or VPN service from dynamic-store keys and, once
 * scheduled, calls back whenever the status code changes. create inspects the service's Setup keys
 * to choose PPP, VPN or nothing. copyExtendedStatus reads the interface, PPP-state and link keys
 * in one fetch and fills "PPP"/"Modem" or "IPSec". Connect times live in a process-wide map
 * guarded by gMutex and keyed by service ID, so every object for one service reports the same
 * time. scheduleWithQueue records the first status code; statusMayHaveChanged compares later codes
 * with it under mutex_.
 */
#include "platform/netstate/NetworkConnection.h"

#include <map>

#include "platform/netstate/LinkModes.h"
#include "platform/netstate/PppdPidFile.h"
#include "platform/time/Clock.h"

namespace telvo::netstate {

namespace {

// since is also none when a service was up at first sight and its `before` source gave none.
struct ConnectRecord {
    bool connected = false;
    std::optional<double> since;  // seconds since boot; none when it was up at first sight
};

std::mutex gMutex;
std::map<std::string, ConnectRecord> gRecords;
NetworkConnection::SpeedReader gSpeedReader;

std::string serviceKey(const std::string& id, const char* suffix) { return "Network/Service/" + id + suffix; }

// Notes the status seen now and answers since when the service is connected, when known. A
// service connected when first seen is asked `before` for the time it came up.
std::optional<double> connectTime(const std::string& id, bool connected,
                                  const std::function<std::optional<double>()>& before = nullptr) {
    // Trace: first sight connected, where before() gives 120.5, stores {true, 120.5}. Later
    // connected calls keep 120.5, a disconnected call resets the record, and the next connected
    // call stamps the current time.
    std::unique_lock<std::mutex> lock(gMutex);
    auto found = gRecords.find(id);
    if (found == gRecords.end() && connected && before) {
        lock.unlock();
        const std::optional<double> since = before();
        lock.lock();
        ConnectRecord& record = gRecords[id];
        if (!record.connected) record = ConnectRecord{true, since};
        return record.since;
    }
    // A service first seen connected with no `before` (IPSec) lands in the last branch, so it has
    // no connect time until it goes down and comes up again.
    ConnectRecord& record = gRecords[id];
    if (!connected) {
        record = ConnectRecord{};
    } else if (found != gRecords.end() && !record.connected) {
        record.connected = true;
        record.since = platform::Clock::sinceBoot();
    } else {
        record.connected = true;
    }
    return record.since;
}

std::optional<double> linkSpeed(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // The test reader runs with gMutex held, so it must not call setSpeedReaderForTesting,
        // resetForTesting or anything that reaches connectTime.
        if (gSpeedReader) return gSpeedReader(name);
    }
    auto modes = readLinkModes(name);
    if (!modes || !modes->speed) return std::nullopt;
    // Converts megabits per second to bits per second: 100 becomes 1e8.
    return double(*modes->speed) * 1e6;
}

}  // namespace

NetworkConnectionPtr NetworkConnection::create(const std::string& serviceID, Callback callback) {
    auto& store = DynamicStore::shared();
    const Value iface = store.copyValue("Setup:/" + serviceKey(serviceID, "/Interface"));
    // Any non-null PPP setup value marks a PPP service. When both PPP and VPN match, ppp_ is true
    // and the PPP branch of copyExtendedStatus is used.
    const bool ppp = !store.copyValue("Setup:/" + serviceKey(serviceID, "/PPP")).isNull();
    const bool vpn = iface["Type"].stringValue() == "IPSec" || iface["Hardware"].stringValue() == "VPN";
    if (!ppp && !vpn) return nullptr;
    return NetworkConnectionPtr(new NetworkConnection(serviceID, ppp, std::move(callback)));
}

NetworkConnection::NetworkConnection(std::string serviceID, bool ppp, Callback callback)
    : serviceID_(std::move(serviceID)), ppp_(ppp), callback_(std::move(callback)) {}

Value NetworkConnection::copyExtendedStatus() {
    // A single copyMultiple gives one consistent snapshot. The pattern fetches every interface's
    // Link key, so the IPSec branch can look up its device without a second fetch.
    const ValueDictionary keys = DynamicStore::shared().copyMultiple(
        {"Setup:/" + serviceKey(serviceID_, "/Interface"), "State:/" + serviceKey(serviceID_, "/PPP")},
        {"State:/Network/Interface/[^/]+/Link"});
    auto valueOf = [&](const std::string& key) {
        auto it = keys.find(key);
        return it == keys.end() ? Value() : it->second;
    };
    const Value iface = valueOf("Setup:/" + serviceKey(serviceID_, "/Interface"));
    if (iface.isNull()) return Value();
    Value status(ValueDictionary{});
    if (ppp_) {
        const Value state = valueOf("State:/" + serviceKey(serviceID_, "/PPP"));
        // A missing Status counts as disconnected.
        const int64_t code = state.has("Status") ? state["Status"].intValue() : kDisconnected;
        Value ppp(ValueDictionary{{"Status", Value(code)}});
        const bool connected = code == kConnected;
        // The name is empty unless connected. The lambda below captures it by reference, which is
        // sound only because connectTime calls it synchronously.
        const std::string interfaceName = connected ? state["InterfaceName"].stringValue() : std::string();
        if (connected && state.has("InterfaceName")) ppp.set("InterfaceName", state["InterfaceName"]);
        // Up before this process saw it: since when pppd made the interface.
        if (auto since = connectTime(serviceID_, connected, [&] { return pppdConnectTime(interfaceName); }))
            ppp.set("ConnectTime", Value(*since));
        status.set("PPP", ppp);
        if (connected && state.has("InterfaceName"))
            if (auto speed = linkSpeed(state["InterfaceName"].stringValue()))
                status.set("Modem", Value(ValueDictionary{{"ConnectSpeed", Value(*speed)}}));
    } else {
        const std::string device = iface["DeviceName"].stringValue();
        const bool connected = valueOf("State:/Network/Interface/" + device + "/Link")["Active"].boolValue();
        Value ipsec(ValueDictionary{{"Status", Value(connected ? kConnected : kDisconnected)}});
        if (auto since = connectTime(serviceID_, connected)) ipsec.set("ConnectTime", Value(*since));
        status.set("IPSec", ipsec);
        // A tunnel with a link of its own keeps that link's state as a ppp link does: its
        // status and name are given as "PPP" too, without a connect time.
        const Value tunnel = valueOf("State:/" + serviceKey(serviceID_, "/PPP"));
        if (tunnel.has("Status")) {
            Value link(ValueDictionary{{"Status", tunnel["Status"]}});
            if (tunnel.has("InterfaceName")) link.set("InterfaceName", tunnel["InterfaceName"]);
            status.set("PPP", link);
        }
    }
    return status;
}

bool NetworkConnection::scheduleWithQueue(const dispatch::QueuePtr& queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also refuses a null queue. create always yields a shared_ptr, which weak_from_this below
    // requires.
    if (session_ || !callback_ || !queue) return false;
    // The session holds only a weak pointer, so it never keeps the connection alive; once the
    // connection is gone, notifications do nothing.
    std::weak_ptr<NetworkConnection> weak = weak_from_this();
    session_ = DynamicStoreSession::create("NetworkConnection " + serviceID_, queue, [weak](const std::vector<std::string>&) {
        if (auto self = weak.lock()) self->statusMayHaveChanged();
    });
    session_->setNotificationKeys({"Setup:/" + serviceKey(serviceID_, "/Interface"), "State:/" + serviceKey(serviceID_, "/PPP")},
                                  {"State:/Network/Interface/[^/]+/Link"});
    const Value first = copyExtendedStatus();
    // Seeds lastStatus_ so that only a later change of code, not the first notification, calls
    // back.
    lastStatus_ = first[ppp_ ? "PPP" : "IPSec"]["Status"].intValue();
    return true;
}

void NetworkConnection::unschedule() {
    DynamicStoreSessionPtr session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The session is taken out under the lock and invalidated after it. From then on
        // statusMayHaveChanged sees no session_ and drops the change.
        session.swap(session_);
    }
    if (session) session->invalidate();
}

void NetworkConnection::statusMayHaveChanged() {
    // The store is read before mutex_ is taken. callback_ runs after the lock is released, so the
    // callback may call unschedule, which takes the same non-recursive mutex_.
    const Value status = copyExtendedStatus();
    const int64_t code = status[ppp_ ? "PPP" : "IPSec"]["Status"].intValue();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!session_ || lastStatus_ == code) return;
        lastStatus_ = code;
    }
    callback_();
}

void NetworkConnection::setSpeedReaderForTesting(SpeedReader reader) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSpeedReader = std::move(reader);
}

void NetworkConnection::resetForTesting() {
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.clear();
    gSpeedReader = nullptr;
}

}  // namespace telvo::netstate
