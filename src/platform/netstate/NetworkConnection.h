#pragma once
// NetworkConnection: the connection of one PPP or VPN network service, read from the link
// state the dynamic store keeps from rtnetlink: its extended status ("PPP" or "IPSec" with the
// status and, once the process has seen the link come up, the connect time; "Modem" with the
// connect speed where the link reports one), and, once scheduled on a queue, a callback each
// time the connection's status changes.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/netstate/DynamicStore.h"
#include "platform/values/Value.h"

namespace telvo::netstate {

class NetworkConnection;
using NetworkConnectionPtr = std::shared_ptr<NetworkConnection>;

class NetworkConnection : public std::enable_shared_from_this<NetworkConnection> {
public:
    using Callback = std::function<void()>;
    // Link speed of an interface in bits per second, none when unknown.
    using SpeedReader = std::function<std::optional<double>(const std::string& interfaceName)>;
    // PPP status values.
    static constexpr int64_t kDisconnected = 0, kConnected = 8;

    // The connection of `serviceID`; none when the service is neither PPP nor VPN (no
    // "Setup:/Network/Service/<id>/PPP", no interface of type "IPSec" or hardware "VPN").
    // `callback` may be empty.
    static NetworkConnectionPtr create(const std::string& serviceID, Callback callback);

    const std::string& serviceID() const { return serviceID_; }
    bool isPPP() const { return ppp_; }
    // A PPP service: {"PPP": {"Status", "InterfaceName" (while connected), "ConnectTime"},
    // "Modem": {"ConnectSpeed"}}; a VPN: {"IPSec": {"Status", "ConnectTime"}}, and for a tunnel
    // link (wireguard, tun, xfrm) also {"PPP": {"Status", "InterfaceName" (while up)}}.
    // "ConnectTime" (seconds since boot) is there when this process saw the link come up, or,
    // for a ppp link up at first sight, from pppd's pid file; "Modem" when the link reports a
    // speed. Null when the service is gone.
    Value copyExtendedStatus();
    // Calls the callback on `queue` after each change of the status; false when already
    // scheduled or there is no callback.
    bool scheduleWithQueue(const dispatch::QueuePtr& queue);
    void unschedule();

    // Tests: the link-speed source (null: the driver's link modes), and forgetting the
    // connect times seen.
    static void setSpeedReaderForTesting(SpeedReader reader);
    static void resetForTesting();

private:
    NetworkConnection(std::string serviceID, bool ppp, Callback callback);
    void statusMayHaveChanged();

    std::string serviceID_;
    bool ppp_;
    Callback callback_;
    std::mutex mutex_;
    DynamicStoreSessionPtr session_;
    std::optional<int64_t> lastStatus_;
};

}  // namespace telvo::netstate
