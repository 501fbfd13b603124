#pragma once
// Publishes the running server with DNS-SD: one service at a time, type "_telvoserver._tcp."
// in "local.", named by the server UUID, on the listener's port, with the TXT keys "name",
// "model", "platform", "protocol" and "time". Publication follows Avahi's life (NetService):
// the service is held from the start until it is stopped, whatever Avahi does meanwhile.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "net/dnssd/NetService.h"

namespace telvo {

class BonjourManager : public dnssd::NetServiceDelegate {
public:
    static BonjourManager& sharedBonjourManager();
    static void resetForTesting();
    // Withdraws the service before the delegate goes.
    ~BonjourManager() override { service_.reset(); }

    // Publishes unless a service is already held (then nothing at all changes).
    void startBonjourWithPort(uint16_t port, const std::string& uuid);
    void stopBonjour();

    // The model identifier the platform registry reads (the server details' "model"), or ""
    // when it cannot be read.
    std::string machineType() const;
    // The first IPv4 address of the primary interface, from the network state (the dynamic
    // store's "PrimaryInterface" and that interface's "Addresses").
    std::optional<std::string> ipAddress() const;
    // The computer name: the pretty host name, else the host name; none when neither is set.
    std::optional<std::string> computerName() const;
    // The display name of the TXT record: the computer name, else model label and address.
    static std::string displayName(const std::optional<std::string>& computerName, const std::string& machineType,
                                   const std::optional<std::string>& ipAddress);

    // The service held, or null.
    dnssd::NetService* service() const { return service_.get(); }

    // Each change of the publication's state is logged once.
    void netServiceDidPublish(dnssd::NetService& service) override;
    void netServiceDidNotPublish(dnssd::NetService& service, const ErrorPtr& error) override;
    void netServiceDidChangeName(dnssd::NetService& service, const std::string& newName) override;

private:
    BonjourManager() = default;
    std::unique_ptr<dnssd::NetService> service_;
    std::mutex mutex_;
};

}  // namespace telvo
