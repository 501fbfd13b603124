/*
 * Links a network item to the connection of its service, which loadConnection creates once and
 * schedules on the main queue. The first call to updateVPNStatus triggers that creation. Status
 * changes reach the item only through a weak pointer and make the shared collector rescan.
 * updateVPNStatus merges the dynamic store's PPP state with the connection's extended status into
 * the item's fields.
 */
#include "collectors/system/NetworkStatCollectorItemMac.h"

#include "collectors/system/NetworkStatCollectorMac.h"
#include "platform/netstate/DynamicStore.h"

namespace telvo {

NetworkStatCollectorItemMac::~NetworkStatCollectorItemMac() {
    // Unscheduling stops the connection from calling back once the item is gone.
    if (connection_) connection_->unschedule();
}

namespace {

// The connection's status changed: rescan at once and again a second later, when the rest of
// the configuration has caught up.
void NetworkStatCollectorConnectionCallback(const std::weak_ptr<NetworkStatCollectorItemMac>& item) {
    auto main = dispatch::Queue::main();
    // The weak pointer skips the rescan when the item was destroyed before the block runs.
    main->async([item] {
        if (auto self = item.lock()) self->networkStateChanged();
    });
    main->after(1.0, [item] {
        if (auto self = item.lock()) self->networkStateChanged();
    });
}

}  // namespace

void NetworkStatCollectorItemMac::loadConnection() {
    if (connection_) return;
    // When the item is not owned by a shared_ptr this weak pointer is empty, and the callbacks do
    // nothing.
    std::weak_ptr<NetworkStatCollectorItemMac> weak = weak_from_this();
    connection_ = netstate::NetworkConnection::create(service, [weak] { NetworkStatCollectorConnectionCallback(weak); });
    if (connection_) connection_->scheduleWithQueue(dispatch::Queue::main());
}

void NetworkStatCollectorItemMac::networkStateChanged() {
    // Passes an empty key list.
    if (auto collector = NetworkStatCollectorMac::existingNetworkCollector()) collector->networkStateChanged({});
}

void NetworkStatCollectorItemMac::updateVPNStatus() {
    loadConnection();
    const Value state = netstate::DynamicStore::shared().copyValue("State:/Network/Service/" + service + "/PPP");
    const Value extended = connection_ ? connection_->copyExtendedStatus() : Value();
    const Value& link = extended["PPP"];
    // A missing Status counts as 0 before statusFromPPPStatus maps it.
    const int64_t pppStatus = link.has("Status") ? link["Status"].intValue() : 0;
    if (link.has("ConnectTime")) connectiontime = link["ConnectTime"].doubleValue();
    // An IPSec connect time, when present, overrides the PPP one.
    if (extended["IPSec"].has("ConnectTime")) connectiontime = extended["IPSec"]["ConnectTime"].doubleValue();
    speed = extended["Modem"]["ConnectSpeed"].doubleValue();
    // The BSD name is kept only while the link is connected and the store names an interface;
    // otherwise it is cleared.
    if (pppStatus == netstate::NetworkConnection::kConnected && state.has("InterfaceName"))
        bsd = state["InterfaceName"].stringValue();
    else
        bsd.clear();
    connectionstatus = NetworkStatCollectorMac::statusFromPPPStatus(pppStatus);
}

}  // namespace telvo
