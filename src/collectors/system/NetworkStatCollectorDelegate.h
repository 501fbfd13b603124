#pragma once
// What a delegate of the network collector may answer besides the framework's operations: the
// changes its configuration tracking finds. Every operation is optional: a delegate says which
// ones it answers through the responds... queries, and only those are sent, on the main queue.
#include "collectors/framework/StatCollectorDelegate.h"

namespace telvo {

class NetworkStatCollector;

class NetworkStatCollectorDelegate : public StatCollectorDelegate {
public:
    // collectorNetworkStatuskChanged: the overall network status took a new value.
    virtual bool respondsToNetworkStatuskChanged() const { return false; }
    virtual void collectorNetworkStatuskChanged(NetworkStatCollector&) {}
    // collectorWifiNetworkChanged: the Wi-Fi base station of the first Wi-Fi service changed.
    virtual bool respondsToWifiNetworkChanged() const { return false; }
    virtual void collectorWifiNetworkChanged(NetworkStatCollector&) {}
    // collectorPrimaryInterfaceChanged: another service became the primary one.
    virtual bool respondsToPrimaryInterfaceChanged() const { return false; }
    virtual void collectorPrimaryInterfaceChanged(NetworkStatCollector&) {}
    // collectorPrimaryIPChanged: the primary service's first address changed.
    virtual bool respondsToPrimaryIPChanged() const { return false; }
    virtual void collectorPrimaryIPChanged(NetworkStatCollector&) {}
    // collectorRouterChanged: the global router changed.
    virtual bool respondsToRouterChanged() const { return false; }
    virtual void collectorRouterChanged(NetworkStatCollector&) {}
    // collectorDNSChanged: the global DNS servers changed.
    virtual bool respondsToDNSChanged() const { return false; }
    virtual void collectorDNSChanged(NetworkStatCollector&) {}
};

}  // namespace telvo
