// The port mapper's coordination of router information, protocols and requested mappings.
#include "net/portmap/TCMPortMapper.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstdio>
#include <utility>
#include "net/portmap/PortMapperLog.h"
#include "platform/netstate/DynamicStore.h"
#include "platform/workspace/SleepNotifications.h"

namespace telvo {

namespace {

std::mutex gSharedMutex;
TCMPortMapperPtr gShared;

// inet_pton returns 1 only for a valid dotted quad. The result is converted to host order so the
// mask can be applied numerically.
bool parseIPv4(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    out = ntohl(a.s_addr);
    return true;
}

bool sameSubnet(const std::string& a, const std::string& b, const std::string& mask) {
    uint32_t x, y, m;
    return parseIPv4(a, x) && parseIPv4(b, y) && parseIPv4(mask, m) && (x & m) == (y & m);
}

// Gives the serial queue a label that holds the mapper's address. snprintf cuts the text to fit
// the 64-byte buffer.
std::string selfDescription(const void* p) {
    char text[64];
    std::snprintf(text, sizeof text, "<TCMPortMapper: %p>", p);
    return text;
}

}  // namespace

bool IPv4AddressInPrivateSubnet(const std::string& address) {
    static const char* const networks[][2] = {{"192.168.0.0", "255.255.0.0"},
                                              {"10.0.0.0", "255.0.0.0"},
                                              {"172.16.0.0", "255.240.0.0"},
                                              {"127.0.0.1", "255.0.0.0"},
                                              {"169.254.0.0", "255.255.0.0"}};
    for (const auto& n : networks)
        if (sameSubnet(address, n[0], n[1])) return true;
    return false;
}

TCMPortMapperPtr TCMPortMapper::make(std::shared_ptr<TCMUPNPPortMapper> upnp,
                                     std::shared_ptr<TCMNATPMPPortMapper> natpmp) {
    // A null argument is replaced by a new real protocol mapper.
    TCMPortMapperPtr m(new TCMPortMapper(upnp ? std::move(upnp) : std::make_shared<TCMUPNPPortMapper>(),
                                         natpmp ? std::move(natpmp) : std::make_shared<TCMNATPMPPortMapper>()));
    std::weak_ptr<TCMPortMapper> weak = m;
    // Withdrawn for the sleep, the mappings are not renewed until the wake re-adds them.
    m->natpmp_->bind(m->queue_, [weak] {
        auto self = weak.lock();
        return self && !self->sleeping() ? self->mappings() : std::vector<TCMPortMappingPtr>{};
    });
    // start() needs weak_from_this(), which is empty inside the constructor. So it runs here, once
    // m owns the object.
    m->start();
    return m;
}

TCMPortMapper::TCMPortMapper(std::shared_ptr<TCMUPNPPortMapper> upnp, std::shared_ptr<TCMNATPMPPortMapper> natpmp)
    : queue_(dispatch::Queue::createSerial(selfDescription(this))), upnp_(std::move(upnp)), natpmp_(std::move(natpmp)) {
    // The watcher posts changes of the global IPv4 key on queue_. start() observes those posts.
    systemConfigNotificationManager_ = std::make_unique<IXSCNotificationManager>(queue_);
    systemConfigNotificationManager_->setObservedKeys({netstate::DynamicStore::kGlobalIPv4Key}, {});
}

TCMPortMapper::~TCMPortMapper() { stop(); }

TCMPortMapper& TCMPortMapper::sharedInstance() { return *sharedInstancePtr(); }

// The first call builds the instance with real UPnP and NAT-PMP mappers, under gSharedMutex.
TCMPortMapperPtr TCMPortMapper::sharedInstancePtr() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (!gShared) gShared = make(nullptr, nullptr);
    return gShared;
}

// The new mapper is built before the lock is taken. The previous shared one is stopped, which
// removes its observers, and then it is replaced.
TCMPortMapperPtr TCMPortMapper::createSharedForTesting(std::shared_ptr<TCMUPNPPortMapper> upnp,
                                                       std::shared_ptr<TCMNATPMPPortMapper> natpmp) {
    TCMPortMapperPtr m = make(std::move(upnp), std::move(natpmp));
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (gShared) gShared->stop();
    gShared = m;
    return m;
}

// The old instance is moved out under the lock and stopped outside it, so removing its observers
// never runs while gSharedMutex is held.
void TCMPortMapper::resetForTesting() {
    TCMPortMapperPtr old;
    {
        std::lock_guard<std::mutex> lock(gSharedMutex);
        old = std::move(gShared);
    }
    if (old) {
        old->stop();
        // Lets blocks already queued finish before the mapper goes.
        old->queue_->sync([] {});
    }
}

// Returns a copy, so callers loop over it without the lock, even while the same loop adds or
// removes entries.
std::vector<TCMPortMappingPtr> TCMPortMapper::mappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappings_;
}

std::string TCMPortMapper::localIPAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localIPAddress_;
}

bool TCMPortMapper::localIPOnRouterSubnet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return localIPOnRouterSubnet_;
}

bool TCMPortMapper::needsToRefresh() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return needsToRefresh_;
}

bool TCMPortMapper::sleeping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeping_;
}

// networkObserver_ is non-zero after the first call, so a repeated start() registers nothing more.
// A start() after stop() registers again.
void TCMPortMapper::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (networkObserver_) return;
    std::weak_ptr<TCMPortMapper> weak = weak_from_this();
    // Posted on this mapper's queue by its own watcher, so the handler runs there.
    networkObserver_ = notify::NotificationCenter::defaultCenter().addObserver(
        netstate::DynamicStore::kGlobalIPv4Key, systemConfigNotificationManager_.get(), nullptr,
        [weak](const notify::Notification&) {
            if (auto self = weak.lock()) self->networkDidChange();
        });
    // Called on the posting thread, which only hands the work to this mapper's queue: the
    // withdrawal waits for the router, and the sleep waits for the withdrawal.
    willSleepObserver_ = workspace::notificationCenter().addObserver(
        workspace::kWillSleepNotification, nullptr, nullptr, [weak](const notify::Notification&) {
            auto self = weak.lock();
            if (!self) return;
            // The sleep hold is copied into the block. It lasts until the block has run willSleep
            // on queue_ and is destroyed.
            std::shared_ptr<void> hold = workspace::holdSleep();
            self->queue_->async([weak, hold] {
                if (auto self = weak.lock()) self->willSleep();
            });
        });
    didWakeObserver_ = workspace::notificationCenter().addObserver(
        workspace::kDidWakeNotification, nullptr, nullptr, [weak](const notify::Notification&) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak] {
                if (auto self = weak.lock()) self->didWake();
            });
        });
}

// The tokens are swapped for 0 under the lock and removed outside it. A second stop() finds 0 and
// removes nothing. The protocol mappers are stopped each time.
void TCMPortMapper::stop() {
    notify::ObserverToken token, willSleepToken, didWakeToken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        token = std::exchange(networkObserver_, 0);
        willSleepToken = std::exchange(willSleepObserver_, 0);
        didWakeToken = std::exchange(didWakeObserver_, 0);
    }
    if (token) notify::NotificationCenter::defaultCenter().removeObserver(token);
    if (willSleepToken) workspace::notificationCenter().removeObserver(willSleepToken);
    if (didWakeToken) workspace::notificationCenter().removeObserver(didWakeToken);
    upnp_->stop();
    natpmp_->stop();
}

// Opens a new store session on each call. refresh() treats an empty result as having no router.
std::string TCMPortMapper::routerIPAddress() {
    auto session = netstate::DynamicStoreSession::create("TCMPortMapper", nullptr, nullptr);
    return session->copyValue(netstate::DynamicStore::kGlobalIPv4Key)["Router"].stringValue();
}

void TCMPortMapper::updateLocalIPAddress() {
    std::string router = routerIPAddress();
    auto session = netstate::DynamicStoreSession::create("TCMPortMapper", nullptr, nullptr);
    std::string primary =
        session->copyValue(netstate::DynamicStore::kGlobalIPv4Key)["PrimaryInterface"].stringValue();
    auto second = netstate::DynamicStoreSession::create("TCMPortMapper", nullptr, nullptr);
    Value iface = primary.empty() ? Value() : second->copyValue(netstate::DynamicStore::interfaceIPv4Key(primary));
    const ValueArray& addresses = iface["Addresses"].array();
    const ValueArray& masks = iface["SubnetMasks"].array();
    std::string local;
    bool onSubnet = false;
    if (!router.empty()) {
        for (size_t i = 0; i < addresses.size(); ++i) {
            if (i >= masks.size()) continue;
            if (sameSubnet(addresses[i].stringValue(), router, masks[i].stringValue())) {
                local = addresses[i].stringValue();
                onSubnet = true;
                break;
            }
        }
    }
    if (!onSubnet && !addresses.empty()) local = addresses.back().stringValue();
    // Both fields are written under one lock, so readers never see an address from one lookup
    // paired with a flag from another.
    std::lock_guard<std::mutex> lock(mutex_);
    localIPAddress_ = local;
    localIPOnRouterSubnet_ = onSubnet;
}

// The flag is cleared first, so a refresh that finds no router is not retried until a network
// change or wake sets the flag again. Both protocols are refreshed only when the machine is on the
// router's subnet and the router's address is private.
void TCMPortMapper::refresh() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        needsToRefresh_ = false;
    }
    std::string router = routerIPAddress();
    if (router.empty()) return;
    updateLocalIPAddress();
    if (!localIPAddress().empty() && localIPOnRouterSubnet() && IPv4AddressInPrivateSubnet(router)) {
        natpmp_->refresh();
        upnp_->refresh(router);
    }
}

// Returns nullopt without UPnP, so callers skip the check for conflicts and stale entries.
std::optional<std::vector<Value>> TCMPortMapper::allPortMappings() {
    if (needsToRefresh()) refresh();
    if (!upnp_->supported()) return std::nullopt;
    return upnp_->allPortMappings();
}

// The mapping is kept once per pointer. Router entries for TCP on the desired external port are
// sorted into three cases. An entry with another description marks the port as taken. An entry
// with the same description at this address and local port is already ours. An entry with the same
// description elsewhere is stale and deleted. Found wins over taken. Only when neither applies is
// a new request sent, over UPnP if supported and NAT-PMP otherwise. The return value is the final
// status.
int64_t TCMPortMapper::addPortMapping(const TCMPortMappingPtr& mapping) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(mappings_.begin(), mappings_.end(), mapping) == mappings_.end()) mappings_.push_back(mapping);
    }
    bool found = false, taken = false;
    std::string description = mapping->portDescription();
    if (auto entries = allPortMappings()) {
        std::string local = localIPAddress();
        for (const Value& e : *entries) {
            if (e["protocol"].stringValue() != "TCP" || e["publicPort"].intValue() != mapping->desiredExternalPort())
                continue;
            if (e["description"].stringValue() != description) {
                taken = true;
                continue;
            }
            PortMapperLog("mapping has same description");
            if (e["ipAddress"].stringValue() == local && e["localPort"].intValue() == mapping->localPort()) {
                mapping->setExternalPort(mapping->desiredExternalPort());
                found = true;
            } else {
                upnp_->removePortMapping(int(e["publicPort"].intValue()), "TCP");
            }
        }
    }
    if (found) {
        mapping->setMappedWith(TCMMappingProtocol::UPnP);
        mapping->setMappingStatus(TCMPortMappingStatusMapped);
    } else if (taken) {
        mapping->setMappingStatus(TCMPortMappingStatusPortTaken);
    } else {
        // The status is set to trying before the blocking request, so readers see it while the
        // router answers.
        mapping->setMappingStatus(TCMPortMappingStatusTrying);
        bool ok;
        if (upnp_->supported()) {
            ok = upnp_->addPortMapping(*mapping, localIPAddress());
            if (ok) mapping->setMappedWith(TCMMappingProtocol::UPnP);
        } else {
            ok = natpmp_->addPortMapping(*mapping);
            if (ok) mapping->setMappedWith(TCMMappingProtocol::NATPMP);
        }
        mapping->setMappingStatus(ok ? TCMPortMappingStatusMapped : TCMPortMappingStatusFailed);
    }
    return mapping->mappingStatus();
}

// Skips mappings that are unmapped. The protocol is chosen from UPnP's current support, not from
// mappedWith(). The status and the list are left as they are, which is why a wake can add the
// mapping again.
void TCMPortMapper::deleteOnRouter(TCMPortMapping& mapping) {
    if (mapping.mappingStatus() == TCMPortMappingStatusUnmapped) return;
    if (upnp_->supported())
        upnp_->removePortMapping(mapping.externalPort(), "TCP");
    else
        natpmp_->removePortMapping(mapping.localPort(), mapping.externalPort());
}

// A null pointer is ignored. The mapping is deleted on the router first, then dropped from the
// list.
void TCMPortMapper::removePortMapping(const TCMPortMappingPtr& mapping) {
    if (!mapping) return;
    deleteOnRouter(*mapping);
    std::lock_guard<std::mutex> lock(mutex_);
    mappings_.erase(std::remove(mappings_.begin(), mappings_.end(), mapping), mappings_.end());
}

// Does nothing when the router does not speak UPnP. An entry without a protocol is deleted as TCP.
void TCMPortMapper::removeEntriesMatching(const std::function<bool(const std::string&)>& matches) {
    auto entries = allPortMappings();
    if (!entries) return;
    for (const Value& e : *entries) {
        if (!matches(e["description"].stringValue())) continue;
        // The entry's own protocol: a UDP entry of ours never takes a TCP forwarding with it.
        std::string protocol = e["protocol"].stringValue();
        upnp_->removePortMapping(int(e["publicPort"].intValue()), protocol.empty() ? "TCP" : protocol);
    }
}

void TCMPortMapper::removePortMappingsContaining(const std::string& text) {
    removeEntriesMatching([&](const std::string& d) { return d.find(text) != std::string::npos; });
}

void TCMPortMapper::removePortMappingsWithPrefix(const std::string& prefix) {
    // Matches from the first character only. Example: prefix "App" matches "App chat" but not
    // "MyApp".
    removeEntriesMatching([&](const std::string& d) { return d.compare(0, prefix.size(), prefix) == 0; });
}

// Adds each held mapping again. Entries the router already holds for this address are found in
// addPortMapping rather than requested again.
void TCMPortMapper::refreshMappings() {
    if (needsToRefresh()) refresh();
    for (const auto& m : mappings()) addPortMapping(m);
}

// Withdraws every held mapping from the router but keeps the list, so the wake can restore each
// one.
void TCMPortMapper::disablePortMappings() {
    for (const auto& m : mappings()) deleteOnRouter(*m);
}

void TCMPortMapper::removePortMappings() {
    for (const auto& m : mappings()) removePortMapping(m);
}

// Ignored while asleep, because postWakeAction refreshes anyway.
void TCMPortMapper::networkDidChange() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sleeping_) return;
        needsToRefresh_ = true;
    }
    refreshMappings();
}

// sleeping_ is set before the withdrawal, so the NAT-PMP renewal callback yields nothing and
// network changes are ignored from here on.
void TCMPortMapper::willSleep() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeping_ = true;
        ++sleeps_;
    }
    disablePortMappings();
}

// Takes the sleep count now. Example: a sleep makes the count 1 and this wake records 1. If
// another sleep within 2 s makes it 2, the delayed block returns without re-adding.
void TCMPortMapper::didWake() {
    std::weak_ptr<TCMPortMapper> weak = weak_from_this();
    uint64_t sleeps;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps = sleeps_;
    }
    queue_->after(2.0, [weak, sleeps] {
        auto self = weak.lock();
        if (!self) return;
        {
            // Asleep again since: this wake's mappings would outlive the new withdrawal.
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->sleeps_ != sleeps) return;
        }
        self->postWakeAction();
    });
}

// needsToRefresh_ makes refreshMappings gather the router and local address again before adding
// anything.
void TCMPortMapper::postWakeAction() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sleeping_ = false;
        needsToRefresh_ = true;
    }
    refreshMappings();
}

}  // namespace telvo
