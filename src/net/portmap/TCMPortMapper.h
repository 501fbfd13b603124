#pragma once
// The process-wide port mapper: keeps the requested mappings, finds the router and this
// machine's address on the router's network, maps over UPnP whenever the router answered it and
// over NAT-PMP otherwise, clears conflicting or stale router entries and reports one mapping
// status per request. Every operation is synchronous and may block while the router answers:
// callers run them on queue(), never on the main queue. Network changes, sleep and wake arrive
// on that queue too, so the list of mappings is only ever touched there.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "net/portmap/IXSCNotificationManager.h"
#include "net/portmap/TCMNATPMPPortMapper.h"
#include "net/portmap/TCMPortMapping.h"
#include "net/portmap/TCMUPNPPortMapper.h"
#include "platform/dispatch/Queue.h"
#include "platform/notify/NotificationCenter.h"

namespace telvo {

// YES when the dotted IPv4 address lies in 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12,
// 127.0.0.0/8 or 169.254.0.0/16.
bool IPv4AddressInPrivateSubnet(const std::string& address);

class TCMPortMapper;
using TCMPortMapperPtr = std::shared_ptr<TCMPortMapper>;

class TCMPortMapper : public std::enable_shared_from_this<TCMPortMapper> {
public:
    static TCMPortMapper& sharedInstance();
    static TCMPortMapperPtr sharedInstancePtr();
    // Tests: a mapper over the protocol mappers given (null: the real ones), made the shared one.
    static TCMPortMapperPtr createSharedForTesting(std::shared_ptr<TCMUPNPPortMapper> upnp,
                                                   std::shared_ptr<TCMNATPMPPortMapper> natpmp);
    static void resetForTesting();

    ~TCMPortMapper();

    dispatch::QueuePtr queue() const { return queue_; }
    std::vector<TCMPortMappingPtr> mappings() const;

    // Registers for network changes and for the workspace's will-sleep and did-wake
    // notifications (once, however often it is called). The machine's sleep waits until the
    // will-sleep withdrawal has run on queue().
    void start();
    void stop();

    // All of these run on queue().
    int64_t addPortMapping(const TCMPortMappingPtr& mapping);
    void removePortMapping(const TCMPortMappingPtr& mapping);
    void removePortMappingsContaining(const std::string& text);
    void removePortMappingsWithPrefix(const std::string& prefix);
    // The router's entries, or none when the router does not speak UPnP.
    std::optional<std::vector<Value>> allPortMappings();
    void refresh();
    void refreshMappings();
    void disablePortMappings();
    void removePortMappings();
    // Whether a well-known public host could be reached without first making a connection
    // (dial-up and the like): the kernel has a route to it. Nothing is sent.
    static bool networkReachable();
    void updateLocalIPAddress();
    std::string routerIPAddress();

    // The handlers of network change, sleep and wake (on queue()). willSleep withdraws every
    // held mapping from the router and ignores network changes until the wake; didWake, 2.0 s
    // later (unless the machine went to sleep again meanwhile), gathers the router information
    // again and re-adds them all.
    void networkDidChange();
    void willSleep();
    void didWake();
    void postWakeAction();

    std::string localIPAddress() const;
    bool localIPOnRouterSubnet() const;
    bool needsToRefresh() const;
    bool sleeping() const;
    // What a program showing the mapping may keep on the mapper: the router's public address,
    // its name, the protocol of the mapping and each protocol's status. The mapper neither
    // sets nor reads them; empty and 0 until set. Any queue.
    std::string externalIPAddress() const;
    void setExternalIPAddress(const std::string& address);
    std::string routerName() const;
    void setRouterName(const std::string& name);
    std::string mappingProtocol() const;
    void setMappingProtocol(const std::string& protocol);
    int32_t NATPMPStatus() const;
    void setNATPMPStatus(int32_t status);
    int32_t UPNPStatus() const;
    void setUPNPStatus(int32_t status);

    TCMUPNPPortMapper& UPNPPortMapper() { return *upnp_; }
    TCMNATPMPPortMapper& NATPMPPortMapper() { return *natpmp_; }

private:
    TCMPortMapper(std::shared_ptr<TCMUPNPPortMapper> upnp, std::shared_ptr<TCMNATPMPPortMapper> natpmp);
    static TCMPortMapperPtr make(std::shared_ptr<TCMUPNPPortMapper> upnp, std::shared_ptr<TCMNATPMPPortMapper> natpmp);
    void deleteOnRouter(TCMPortMapping& mapping);
    void removeEntriesMatching(const std::function<bool(const std::string&)>& matches);

    dispatch::QueuePtr queue_;
    mutable std::mutex mutex_;
    std::vector<TCMPortMappingPtr> mappings_;
    bool needsToRefresh_ = true;
    bool sleeping_ = false;
    uint64_t sleeps_ = 0;  // will-sleeps so far: a wake's delayed step is for the last sleep only
    std::string localIPAddress_;
    std::string externalIPAddress_;
    std::string routerName_;
    std::string mappingProtocol_;
    int32_t NATPMPStatus_ = 0;
    int32_t UPNPStatus_ = 0;
    bool localIPOnRouterSubnet_ = false;
    std::shared_ptr<TCMUPNPPortMapper> upnp_;
    std::shared_ptr<TCMNATPMPPortMapper> natpmp_;
    std::unique_ptr<IXSCNotificationManager> systemConfigNotificationManager_;
    notify::ObserverToken networkObserver_ = 0;
    notify::ObserverToken willSleepObserver_ = 0;
    notify::ObserverToken didWakeObserver_ = 0;
};

}  // namespace telvo
