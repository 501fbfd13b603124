#include "net/dnssd/NetService.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <algorithm>

namespace telvo::dnssd {

namespace {

constexpr const char* kErrorDomain = "NSNetServicesErrorDomain";

std::string withoutTrailingDot(std::string s) {
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

NetService::NetService(std::string domain, std::string type, std::string name, uint16_t port)
    : domain_(std::move(domain)), type_(std::move(type)), name_(std::move(name)), port_(port) {}

NetService::~NetService() { shutdown(); }

std::string NetService::dataFromTXTRecordDictionary(const std::map<std::string, std::string>& txt) {
    std::string out;
    for (const auto& [key, value] : txt) {
        std::string entry = key + "=" + value;
        if (entry.size() > 255) entry.resize(255);
        out.push_back(char(uint8_t(entry.size())));
        out += entry;
    }
    return out;
}

std::map<std::string, std::string> NetService::dictionaryFromTXTRecordData(const std::string& data) {
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t n = uint8_t(data[pos++]);
        if (n > data.size() - pos) break;
        std::string entry = data.substr(pos, n);
        pos += n;
        auto eq = entry.find('=');
        if (eq == 0 || entry.empty()) continue;
        if (eq == std::string::npos)
            out.emplace(entry, "");
        else
            out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

bool NetService::setTXTRecordData(const std::string& data) {
    std::lock_guard lock(mutex_);
    txt_ = data;
    return true;
}

std::string NetService::TXTRecordData() const {
    std::lock_guard lock(mutex_);
    return txt_;
}

std::string NetService::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

bool NetService::isPublished() const {
    std::lock_guard lock(mutex_);
    return published_;
}

void NetService::setPublished(bool published) {
    std::lock_guard lock(mutex_);
    published_ = published;
}

void NetService::reportNotPublished(int avahiError) {
    setPublished(false);
    // The same state again (a retry) is said once. The daemon gone and not there (yet) are one
    // state: the connection lost is told, not each try to connect again.
    const auto avahiAbsent = [](int e) { return e == AVAHI_ERR_DISCONNECTED || e == AVAHI_ERR_NO_DAEMON; };
    if (reported_ == avahiError || (avahiAbsent(reported_) && avahiAbsent(avahiError))) return;
    reported_ = avahiError;
    auto error = makeError(kErrorDomain, avahiError, avahi_strerror(avahiError));
    if (delegate_) delegate_->netServiceDidNotPublish(*this, error);
}

void NetService::reportPublished() {
    setPublished(true);
    if (reported_ == kReportedPublished) return;
    reported_ = kReportedPublished;
    if (delegate_) delegate_->netServiceDidPublish(*this);
}

void NetService::connect() {
    int error = 0;
    // Without the flag the client fails at once while avahi-daemon is not on the bus; with it
    // the client waits for the daemon (CONNECTING) and reaches S_RUNNING when it comes. The
    // callback may run inside avahi_client_new, before client_ is set.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                           reinterpret_cast<AvahiClientCallback>(clientCallback), this, &error);
    if (!client) {
        // The system bus itself cannot be reached: try again later. A group made in a callback
        // went with the client.
        group_ = nullptr;
        groupFilled_ = false;
        reportNotPublished(error ? error : AVAHI_ERR_FAILURE);
        scheduleRetry();
        return;
    }
    client_ = client;
}

void NetService::dropClient() {
    // The client closes its connection first and then frees its entry groups, asking nothing of
    // a daemon that may hang; avahi-daemon drops the registrations of a client that is gone.
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    group_ = nullptr;
    groupFilled_ = false;
}

void NetService::scheduleRetry() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval when;
    avahi_elapse_time(&when, retryDelay_, 0);
    retryDelay_ = std::clamp(retryDelay_ * 2, kFirstRetryMilliseconds, kLongestRetryMilliseconds);
    if (retry_)
        api->timeout_update(retry_, &when);
    else
        retry_ = api->timeout_new(api, &when, retryCallback, this);
}

void NetService::retryCallback(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<NetService*>(userdata);
    avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, nullptr);  // disarmed until needed again
    self->dropClient();
    self->connect();
}

void NetService::renameAfterCollision() {
    std::lock_guard lock(mutex_);
    char* alternative = avahi_alternative_service_name(name_.c_str());
    if (alternative) {
        name_ = alternative;
        avahi_free(alternative);
    }
}

void NetService::addService(AvahiClient* client) {
    if (!group_) group_ = avahi_entry_group_new(client, reinterpret_cast<AvahiEntryGroupCallback>(groupCallback), this);
    if (!group_) {
        reportNotPublished(avahi_client_errno(client));
        return;
    }
    if (groupFilled_) return;
    AvahiStringList* list = nullptr;
    const std::string txt = TXTRecordData();
    if (!txt.empty() && avahi_string_list_parse(txt.data(), txt.size(), &list) != 0) list = nullptr;
    const std::string type = withoutTrailingDot(type_);
    const std::string domain = withoutTrailingDot(domain_);
    const char* domainArg = (domain.empty() || domain == "local") ? nullptr : domain.c_str();
    int rc = 0;
    // A name this Avahi already holds for another registration is a collision found at once:
    // the next alternative name, as after a collision on the network.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string instance = name();
        rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  instance.c_str(), type.c_str(), domainArg, nullptr, port_, list);
        if (rc != AVAHI_ERR_COLLISION) break;
        renameAfterCollision();
        if (delegate_) delegate_->netServiceDidChangeName(*this, name());
        avahi_entry_group_reset(group_);
    }
    avahi_string_list_free(list);
    if (rc < 0 || (rc = avahi_entry_group_commit(group_)) < 0) {
        avahi_entry_group_reset(group_);
        reportNotPublished(rc);
        return;
    }
    groupFilled_ = true;
}

void NetService::clientCallback(AvahiClient* client, int state, void* userdata) {
    auto* self = static_cast<NetService*>(userdata);
    switch (AvahiClientState(state)) {
        case AVAHI_CLIENT_S_RUNNING:
            self->retryDelay_ = kFirstRetryMilliseconds;
            self->addService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is not established (yet): withdraw until the server runs again.
            if (self->group_) avahi_entry_group_reset(self->group_);
            self->groupFilled_ = false;
            self->setPublished(false);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // Waiting for avahi-daemon to appear on the bus; groups of a daemon that went
            // away are of no use to the next one.
            if (self->group_) avahi_entry_group_free(self->group_);
            self->group_ = nullptr;
            self->groupFilled_ = false;
            self->reportNotPublished(AVAHI_ERR_NO_DAEMON);
            break;
        case AVAHI_CLIENT_FAILURE: {
            // The daemon went away (AVAHI_ERR_DISCONNECTED) or the connection failed: a new
            // client, made outside this callback, waits for the daemon to come back.
            int error = avahi_client_errno(client);
            self->reportNotPublished(error ? error : AVAHI_ERR_FAILURE);
            if (error == AVAHI_ERR_DISCONNECTED) self->retryDelay_ = 0;
            self->scheduleRetry();
            break;
        }
        default:
            break;
    }
}

void NetService::groupCallback(AvahiEntryGroup* group, int state, void* userdata) {
    auto* self = static_cast<NetService*>(userdata);
    switch (AvahiEntryGroupState(state)) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->reportPublished();
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            // As Avahi asks: the same group again, under the alternative name.
            self->renameAfterCollision();
            if (self->delegate_) self->delegate_->netServiceDidChangeName(*self, self->name());
            self->setPublished(false);
            avahi_entry_group_reset(group);
            self->groupFilled_ = false;
            self->addService(avahi_entry_group_get_client(group));
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            // Avahi dropped the registration: a new client and group, made outside this callback.
            self->groupFilled_ = false;
            self->reportNotPublished(avahi_client_errno(avahi_entry_group_get_client(group)));
            self->scheduleRetry();
            break;
        default:
            break;
    }
}

bool NetService::publish() {
    if (poll_) return true;
    if (delegate_) delegate_->netServiceWillPublish(*this);
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        reportNotPublished(AVAHI_ERR_NO_MEMORY);
        return false;
    }
    reported_ = kNothingReported;
    retryDelay_ = kFirstRetryMilliseconds;
    // Avahi's thread does not run yet: the first client is made here.
    connect();
    if (avahi_threaded_poll_start(poll_) < 0) {
        shutdown();
        reportNotPublished(AVAHI_ERR_FAILURE);
        return false;
    }
    return true;
}

void NetService::shutdown() {
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    dropClient();  // the service is withdrawn with the client
    avahi_threaded_poll_free(poll_);  // and the retry timeout with it
    poll_ = nullptr;
    retry_ = nullptr;
    setPublished(false);
}

void NetService::stop() {
    bool had = poll_ != nullptr;
    shutdown();
    if (had && delegate_) delegate_->netServiceDidStop(*this);
}

}  // namespace telvo::dnssd
