#pragma once
// CoreWLanStatCollectorItem: one Wi-Fi network a scan saw, with the time it was last seen.
// The item class of CoreWLanStatCollector; the daemon makes none (it does not scan).
#include <memory>

#include "collectors/framework/StatCollectorItem.h"
#include "platform/wifi/WifiNetwork.h"

namespace telvo {

class CoreWLanStatCollectorItem : public StatCollectorItem {
public:
    CoreWLanStatCollectorItem() : StatCollectorItem(sampleCount()) {}

    // The network, held for as long as the item holds it.
    const std::shared_ptr<const wifi::WifiNetwork>& network() const { return network_; }
    void setNetwork(std::shared_ptr<const wifi::WifiNetwork> network) { network_ = std::move(network); }
    // Seconds since 1970; 0 while never seen.
    double lastSeen() const { return lastSeen_; }
    void setLastSeen(double seconds) { lastSeen_ = seconds; }

private:
    std::shared_ptr<const wifi::WifiNetwork> network_;
    double lastSeen_ = 0;
};

}  // namespace telvo
