#pragma once
// The network fixture for tests of PPP and VPN services' connections: the connections' state is
// reset after each test, and items are looked up as the collector's Mac items.
#include <memory>
#include <string>

#include "NetworkFixture.h"
#include "collectors/system/NetworkStatCollectorItemMac.h"
#include "platform/netstate/NetworkConnection.h"

namespace telvo::systest {

class NetworkConnectionFixture : public NetworkFixture {
protected:
    void TearDown() override {
        netstate::NetworkConnection::resetForTesting();
        NetworkFixture::TearDown();
    }
    std::shared_ptr<NetworkStatCollectorItemMac> macItem(const std::shared_ptr<NetworkStatCollectorMac>& c,
                                                         const std::string& bsd) {
        return std::dynamic_pointer_cast<NetworkStatCollectorItemMac>(item(c, bsd));
    }
};

}  // namespace telvo::systest
