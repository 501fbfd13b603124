#pragma once
// NetworkStatCollectorItemMac: the item class the network collector's platform class makes.
// A PPP item holds the network connection of its service: the connection's status changes
// bring a full rescan of the configuration (at once and again a second later), and
// updateVPNStatus re-reads the item's connection state from it.
#include "collectors/system/NetworkStatCollectorItem.h"
#include "platform/netstate/NetworkConnection.h"

namespace telvo {

class NetworkStatCollectorItemMac : public NetworkStatCollectorItem,
                                    public std::enable_shared_from_this<NetworkStatCollectorItemMac> {
public:
    ~NetworkStatCollectorItemMac() override;

    // Once per item: makes the connection of `service` and schedules it on the main queue.
    void loadConnection();
    // A full rescan of the shared collector's configuration (nothing when there is none).
    void networkStateChanged();
    // The connection's state into the item: status, connect time, speed and BSD name.
    void updateVPNStatus();
    const netstate::NetworkConnectionPtr& connection() const { return connection_; }

private:
    netstate::NetworkConnectionPtr connection_;
};

}  // namespace telvo
