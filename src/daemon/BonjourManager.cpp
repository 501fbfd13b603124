/*
 * Publishes the server over DNS-SD through one process-wide instance, made lazily under its own
 * lock, while a second lock, mutex_, guards the held service. startBonjourWithPort gathers the
 * model, computer name and primary IPv4 address, builds the display name and TXT record, and keeps
 * the service only once publish succeeds. stopBonjour takes the service out under the lock and
 * stops it outside it. The delegate callbacks only log. machineType, ipAddress and displayName can
 * also be called on their own.
 */
#include "daemon/BonjourManager.h"

#include "foundation/ServerLog.h"
#include "platform/host/ComputerName.h"
#include "platform/netstate/DynamicStore.h"
#include "platform/time/Clock.h"
#include "platform/values/Format.h"
#include "platforms/PlatformController.h"

namespace telvo {

namespace {
std::mutex gInstanceMutex;
std::unique_ptr<BonjourManager> gInstance;
}  // namespace

// The first call makes the instance under gInstanceMutex, so concurrent first calls still make
// only one. A reference taken earlier must not be used after resetForTesting destroys the
// instance.
BonjourManager& BonjourManager::sharedBonjourManager() {
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance) gInstance.reset(new BonjourManager());
    return *gInstance;
}

void BonjourManager::resetForTesting() {
    std::lock_guard lock(gInstanceMutex);
    gInstance.reset();
}

std::string BonjourManager::machineType() const {
    // The registry's reading once it is made (as the server details show it), else the same
    // reading made afresh.
    std::optional<std::string> model;
    if (PlatformController* platform = PlatformController::sharedPlatformController())
        model = platform->modelIdentifier();
    else
        model = PlatformController::readModelIdentifier();
    if (!model) return "";
    // At most 255 bytes are kept. A longer identifier is cut at that byte, even in the middle of a
    // multi-byte character.
    if (model->size() > 255) model->resize(255);
    return *model;
}

std::optional<std::string> BonjourManager::ipAddress() const {
    // One snapshot, so that the primary interface and its addresses agree.
    const ValueDictionary state = netstate::DynamicStore::shared().copyMultiple(
        {netstate::DynamicStore::kGlobalIPv4Key}, {"State:/Network/Interface/[^/]+/IPv4"});
    auto global = state.find(netstate::DynamicStore::kGlobalIPv4Key);
    if (global == state.end()) return std::nullopt;
    const std::string primary = global->second["PrimaryInterface"].stringValue();
    if (primary.empty()) return std::nullopt;
    auto primaryIPv4 = state.find(netstate::DynamicStore::interfaceIPv4Key(primary));
    if (primaryIPv4 == state.end()) return std::nullopt;
    const ValueArray& addresses = primaryIPv4->second["Addresses"].array();
    // An empty address list or an empty first address gives no address, the same as having no
    // primary interface.
    if (addresses.empty() || addresses.front().stringValue().empty()) return std::nullopt;
    return addresses.front().stringValue();
}

std::optional<std::string> BonjourManager::computerName() const { return host::computerName(); }

std::string BonjourManager::displayName(const std::optional<std::string>& computerName, const std::string& machineType,
                                        const std::optional<std::string>& ipAddress) {
    // An empty computer name counts as none and falls through to the label and address.
    if (computerName && !computerName->empty()) return *computerName;
    static const std::pair<const char*, const char*> labels[] = {
        {"MacBookPro", "MacBook Pro"}, {"MacBookAir", "MacBook Air"}, {"MacBook", "MacBook"}, {"MacPro", "Mac Pro"},
        {"Macmini", "Macmini"},        {"iMac", "iMac"},              {"RackMac", "Xserve"},  {"Xserve", "Xserve"}};
    std::string label;
    // The prefixes are tried in table order and the first match wins. A prefix that extends
    // another is listed before it, so the longer match is found first.
    for (const auto& [prefix, name] : labels) {
        if (machineType.rfind(prefix, 0) == 0) {
            label = name;
            break;
        }
    }
    std::string display;
    if (ipAddress)
        display = label.empty() ? *ipAddress : format("%@ - %@", label, *ipAddress);
    else
        display = label;
    return display.empty() ? "Unknown Mac" : display;
}

void BonjourManager::startBonjourWithPort(uint16_t port, const std::string& uuid) {
    std::lock_guard lock(mutex_);
    // A held service makes the call return at once, so a second start with another port or UUID is
    // ignored until stopBonjour runs.
    if (service_) return;
    const std::string model = machineType();
    std::string name = displayName(computerName(), model, ipAddress());
    ServerLog("starting bonjour on port %i", int(port));
    auto service = std::make_unique<dnssd::NetService>("local.", "_telvoserver._tcp.", uuid, port);
    std::map<std::string, std::string> txt = {{"name", name},
                                              {"model", model},
                                              {"platform", "7"},
                                              {"protocol", format("%i", 3)},
                                              {"time", format("%.0f", platform::Clock::now())}};
    service->setTXTRecordData(dnssd::NetService::dataFromTXTRecordDictionary(txt));
    // The delegate is set before publish, so callbacks raised during publication reach this
    // object.
    service->setDelegate(this);
    // Held from here on in every state of Avahi's (not there yet, restarting, running) and
    // published whenever Avahi runs. Only a service whose thread cannot be set up is not held,
    // so that the next start tries again.
    if (!service->publish()) {
        ServerLog("Unable to start bonjour");
        return;
    }
    service_ = std::move(service);
}

void BonjourManager::stopBonjour() {
    // The service is moved out under mutex_ and stopped after the lock is released. It is
    // destroyed when this function returns.
    std::unique_ptr<dnssd::NetService> service;
    {
        std::lock_guard lock(mutex_);
        if (!service_) return;
        ServerLog("stopping bonjour");
        service = std::move(service_);
    }
    service->stop();
}

void BonjourManager::netServiceDidPublish(dnssd::NetService& service) {
    ServerLog("bonjour service %@ published on port %i", service.name(), int(service.port()));
}

void BonjourManager::netServiceDidNotPublish(dnssd::NetService&, const ErrorPtr& error) {
    ServerLog("Unable to publish bonjour service: %@", error ? error->description() : std::string("unknown error"));
}

void BonjourManager::netServiceDidChangeName(dnssd::NetService&, const std::string& newName) {
    ServerLog("bonjour service name in use, publishing as %@", newName);
}

}  // namespace telvo
