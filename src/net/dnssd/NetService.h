#pragma once
// One DNS-SD service published on the local network through the Avahi daemon (over the system
// D-Bus): domain, type, instance name, port and TXT record. Publication follows Avahi's life on
// Avahi's own thread: it waits while the daemon (or the bus) is not there, is made whenever the
// daemon runs, made again after the daemon restarts, and renamed on a name collision. The
// delegate hears each change of that state once.
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include "platform/Error.h"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiTimeout;

namespace telvo::dnssd {

class NetService;

// Callbacks run on Avahi's thread; they must not call back into the service's publish() or
// stop().
class NetServiceDelegate {
public:
    virtual ~NetServiceDelegate() = default;
    virtual void netServiceWillPublish(NetService&) {}
    // The service is registered with Avahi (after the start, or again after Avahi came back).
    virtual void netServiceDidPublish(NetService&) {}
    // The service is not registered, with the reason (Avahi not running, the bus gone, a
    // rejected publication); publication goes on by itself once Avahi can take it.
    virtual void netServiceDidNotPublish(NetService&, const ErrorPtr&) {}
    // Another service on the network held the name: the service goes on under `newName`.
    virtual void netServiceDidChangeName(NetService&, const std::string& /*newName*/) {}
    virtual void netServiceDidStop(NetService&) {}
};

class NetService {
public:
    // type as "_name._tcp." (the trailing dot is optional); domain "local." or "" for the
    // default domain.
    NetService(std::string domain, std::string type, std::string name, uint16_t port);
    ~NetService();
    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

    // The standard DNS-SD TXT encoding: one length byte and "key=value" per entry (entries
    // longer than 255 bytes are cut to 255), keys in sorted order.
    static std::string dataFromTXTRecordDictionary(const std::map<std::string, std::string>& txt);
    static std::map<std::string, std::string> dictionaryFromTXTRecordData(const std::string& data);

    bool setTXTRecordData(const std::string& data);
    std::string TXTRecordData() const;

    // Not owned.
    void setDelegate(NetServiceDelegate* delegate) { delegate_ = delegate; }

    // Starts publication, which then follows Avahi by itself (see above). False only when
    // Avahi's thread cannot be set up.
    bool publish();
    // Withdraws the service, whatever the state; the delegate hears didStop.
    void stop();
    // Whether Avahi holds the service registered now.
    bool isPublished() const;

    const std::string& domain() const { return domain_; }
    const std::string& type() const { return type_; }
    // The instance name: the one given, or the alternative taken after a collision.
    std::string name() const;
    uint16_t port() const { return port_; }

    // Client retries while the bus cannot be reached: from this delay, doubling up to the
    // longest.
    static constexpr unsigned kFirstRetryMilliseconds = 500;
    static constexpr unsigned kLongestRetryMilliseconds = 4000;

private:
    static void clientCallback(AvahiClient* client, int state, void* userdata);
    static void groupCallback(AvahiEntryGroup* group, int state, void* userdata);
    static void retryCallback(AvahiTimeout* timeout, void* userdata);
    // These run on Avahi's thread, or before it starts.
    void connect();
    void dropClient();
    void scheduleRetry();
    void addService(AvahiClient* client);
    void renameAfterCollision();
    void reportNotPublished(int avahiError);
    void reportPublished();
    void setPublished(bool published);
    void shutdown();

    const std::string domain_, type_;
    std::string name_;
    const uint16_t port_;
    std::string txt_;
    NetServiceDelegate* delegate_ = nullptr;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    unsigned retryDelay_ = kFirstRetryMilliseconds;
    bool groupFilled_ = false;
    // The state last told to the delegate: kNothingReported, kReportedPublished or the Avahi
    // error of the last didNotPublish.
    static constexpr int kNothingReported = INT_MIN;
    static constexpr int kReportedPublished = 1;
    int reported_ = kNothingReported;
    bool published_ = false;
    mutable std::mutex mutex_;  // name_, txt_, published_
};

}  // namespace telvo::dnssd
