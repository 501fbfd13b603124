/*
 * Runs one client connection. `initWithSocket` sets the session as delegate on the main queue and
 * starts TLS. Once secured, the session arms an authorisation deadline and reads
 * terminator-delimited messages one at a time: the next read is queued only after the replies are
 * handed to the socket. `processXML` handles hello, client details, passcode and stat requests.
 * Passcode guesses wait in the shared `PasscodeThrottle` through a ticket that
 * `attemptPasscodeCheck` polls. Stat replies are built from the server's collectors, shared
 * through `ReplyCache` and sent by `ReplyChannel`. Authorised sessions may also answer a ready
 * cached reply directly on the socket queue.
 */
#include "daemon/RemoteClient.h"

#include <algorithm>

#include "daemon/ClientProtocol.h"
#include "collectors/framework/XMLSampleForm.h"
#include "foundation/KXRVersions.h"
#include "daemon/Controller.h"
#include "daemon/ReplyCache.h"
#include "daemon/ReplyChannel.h"
#include "foundation/ServerLog.h"
#include "daemon/ServerManager.h"
#include "daemon/TVSKeychain.h"
#include "daemon/TVSPreferences.h"
#include "platform/dispatch/Queue.h"
#include "platform/time/Clock.h"
#include "platform/values/Format.h"

namespace telvo {

namespace {
constexpr long kTag = 1;

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

RemoteClient::RemoteClient(GCDAsyncSocketPtr socket) : socket_(std::move(socket)) {
    // A real socket sets the channel's third flag, which the detached test constructor exposes as
    // `offMainQueue`.
    replies_ = std::make_shared<ReplyChannel>(socket_, nullptr, socket_ != nullptr);
    terminator_ = toBytes(std::string(protocol::kTerminator));
    connectionTime_ = platform::Clock::now();
}

RemoteClientPtr RemoteClient::initWithSocket(const GCDAsyncSocketPtr& socket,
                                             const std::function<void(const RemoteClientPtr&)>& adopt) {
    RemoteClientPtr client(new RemoteClient(socket));
    // The socket holds its delegate weakly; the returned pointer and whatever `adopt` keeps are
    // what hold the session.
    socket->setDelegate(std::weak_ptr<GCDAsyncSocketDelegate>(client), dispatch::Queue::main());
    socket->setMaximumWriteBacklog(kMaximumUnsentBytes);
    client->address_ = socket->connectedHost();
    client->log("Host connected");
    // `adopt` runs before TLS starts, so the owner already holds the session when the first socket
    // event arrives.
    if (adopt) adopt(client);
    client->startSSL();
    return client;
}

RemoteClientPtr RemoteClient::initDetachedForTesting(std::function<void(const std::string&)> sink,
                                                     const std::string& address, bool offMainQueue) {
    RemoteClientPtr client(new RemoteClient(nullptr));
    client->replies_ = std::make_shared<ReplyChannel>(std::weak_ptr<GCDAsyncSocket>(), std::move(sink), offMainQueue);
    client->address_ = address;
    return client;
}

RemoteClient::~RemoteClient() {
    if (deadline_) deadline_->cancel();
    // Returns a still-waiting ticket, so the guesses queued behind it from the same address are
    // not held back.
    if (ticket_ && throttle_) throttle_->cancel(address_, *ticket_);
    if (socket_) {
        // The delegate is cleared before disconnecting, so the disconnect reaches no callback on
        // this dying session.
        socket_->setDelegate(std::weak_ptr<GCDAsyncSocketDelegate>());
        socket_->disconnect();
    }
}

std::string RemoteClient::description() const {
    if (hostname_) return format("%@ - %@: ", address_, *hostname_);
    return format("%@: ", address_);
}

void RemoteClient::log(const std::string& message, bool always) const {
    // Before authorisation, messages appear only when the peer log allows the address; `always`
    // overrides that for the authorisation outcomes.
    if (!always && !authenticated_ && !ServerManager::sharedServerManager().peerLog().allow(address_)) return;
    DLog("%@%@", description(), message);
}

void RemoteClient::close() {
    if (socket_) socket_->disconnect();
}

void RemoteClient::closeEvicted() {
    if (authenticated_) return;  // authorised since it was chosen: it stays
    log("Closing: the oldest session not authorized, to make room for a newer connection");
    close();
}

std::string RemoteClient::name() const {
    if (hostname_) return *hostname_;
    return socket_ ? socket_->connectedHost() : address_;
}

double RemoteClient::bytesSent() const { return replies_->bytesSent(); }

void RemoteClient::waitForRepliesForTesting() { replies_->drain(); }

double RemoteClient::connectedTime() const { return platform::Clock::now() - connectionTime_; }

void RemoteClient::startSSL() {
    log("Securing connection");
    TVSKeychain& keychain = TVSKeychain::sharedKeychain();
    auto identities = keychain.SSLIdentityAndCertificates();
    // With no identity in the keychain, one is created and the list read again before TLS is
    // configured.
    if (identities.empty()) {
        keychain.createNewIdentity();
        identities = keychain.SSLIdentityAndCertificates();
    }
    ValueArray certificates;
    for (const auto& identity : identities) certificates.push_back(identity.asValue());
    ValueDictionary settings;
    settings[kCFStreamSSLCertificates] = Value(std::move(certificates));
    settings[kCFStreamSSLIsServer] = Value(true);
    // A client that never finishes its handshake is not authorised either.
    settings[GCDAsyncSocketSSLHandshakeTimeout] = Value(kAuthorisationTimeout);
    settings[GCDAsyncSocketSSLProtocolVersionMin] =
        Value(int(KXRVersions::sharedVersions().mountainLion() ? kTLSProtocol1 : kSSLProtocolUnknown));
    socket_->startTLS(Value(std::move(settings)));
}

void RemoteClient::queueRead(double timeout) {
    // Reads up to and including the terminator, at most `kMaximumMessageLength` bytes. Detached
    // test sessions have no socket and read nothing.
    if (socket_) socket_->readDataToData(terminator_, timeout, kMaximumMessageLength, kTag);
}

void RemoteClient::socketDidSecure(const GCDAsyncSocketPtr&) {
    ReplyCache::shared().blockChangesNothing();
    log("Secured connection");
    // The authorisation clock starts only after the handshake, which has its own timeout of the
    // same length.
    armAuthorisationDeadline(kAuthorisationTimeout);
    queueRead(kFirstReadTimeout);
}

void RemoteClient::armAuthorisationDeadline(double seconds) {
    // The timer is created once; later calls only reschedule it.
    if (!deadline_) {
        deadline_ = dispatch::Source::createTimer(dispatch::Queue::main());
        std::weak_ptr<RemoteClient> weak = weak_from_this();
        // A weak capture, so a pending deadline does not keep a closed session alive.
        deadline_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->authorisationDeadline();
        });
        deadline_->scheduleAfter(seconds);
        deadline_->resume();
        return;
    }
    deadline_->scheduleAfter(seconds);
}

void RemoteClient::authorisationDeadline() {
    if (authenticated_) {
        deadline_->cancel();
        return;
    }
    // A queued guess is not cut off by the deadline: it is polled again until the throttle lets
    // the check happen.
    if (ticket_) {
        // Its guess is still waiting for a check: the answer decides.
        armAuthorisationDeadline(kGuessPollInterval);
        return;
    }
    log("Not authorized in time");
    close();
}

void RemoteClient::socketDidReadData(const GCDAsyncSocketPtr&, const Bytes& data, long) {
    // Reading a message changes no collector state: replies made meanwhile stay shared.
    ReplyCache::shared().blockChangesNothing();
    // Atomic, because the socket-queue path also adds to this count.
    bytesReceived_.fetch_add(double(data.size()), std::memory_order_relaxed);
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    // False means no read is to be queued here: the session is closing, or a guess is waiting and
    // `attemptPasscodeCheck` resumes reading itself.
    if (!processXML(bytes)) return;
    // The next message is read once the answers handed over so far are with the socket,
    // which reads no further while too much of them waits there.
    std::weak_ptr<RemoteClient> weak = weak_from_this();
    replies_->afterReplies([weak] {
        if (auto self = weak.lock()) self->queueRead(kReadTimeout);
    });
}

bool RemoteClient::socketTakesReadOnSocketQueue(const GCDAsyncSocketPtr&, const Bytes& data, long) {
    // Only what is safe from any thread is touched here. The main queue hands this session
    // nothing while its socket reads (it queues the next read after answering the last
    // message), so a reply written here keeps its place after the answers before it.
    if (!authenticated_.load() || !socket_) return false;
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    ReplyCache::Prepared shared = ReplyCache::shared().findReady(
        bytes, protocolVersion_.load(std::memory_order_relaxed), allowsCompression_.load(std::memory_order_relaxed));
    // A reply is written here only if the channel has nothing queued, which keeps the replies in
    // order.
    if (!shared || !replies_->sendPreparedIfIdle(shared)) return false;
    bytesReceived_.fetch_add(double(data.size()), std::memory_order_relaxed);
    queueRead(kReadTimeout);
    return true;
}

void RemoteClient::socketDidDisconnect(const GCDAsyncSocketPtr& sock, const ErrorPtr& error) {
    if (error) {
        // A disconnect error from an unauthorised peer is logged only when the peer log allows its
        // address.
        if (authenticated_ || ServerManager::sharedServerManager().peerLog().allow(address_))
            DLog("%@%@ - %@", description(), "Disconnecting with error", error->description());
    } else
        log("Disconnecting");
    onSocketDidDisconnect(sock);
}

void RemoteClient::onSocketDidDisconnect(const GCDAsyncSocketPtr&) {
    log("Host disconnected");
    dropWaitingGuess();
    if (deadline_) deadline_->cancel();
    // Keep this session alive until the removal has returned.
    RemoteClientPtr self = shared_from_this();
    ServerManager::sharedServerManager().removeClient(this);
}

std::optional<std::string> RemoteClient::decodeEntities(const std::optional<std::string>& text) {
    // Both a missing and an empty name give no hostname, so `description` and `name` fall back to
    // the address.
    if (!text || text->empty()) return std::nullopt;
    return protocol::decodeEntities(*text);
}

bool RemoteClient::isAuthorized() const {
    return deviceUUID_ && ServerManager::sharedServerManager().isDeviceAuthorized(*deviceUUID_);
}

bool RemoteClient::processXML(std::string_view bytes) {
    if (authenticated_) {
        // The same request text, asked since nothing changed, has the same reply.
        ReplyCache::Prepared shared = ReplyCache::shared().find(bytes, protocolVersion(), allowsCompression());
        if (shared) {
            replies_->sendPrepared(std::move(shared));
            return true;
        }
    }
    protocol::Message message;
    // An unparsable message is ignored, but reading continues.
    if (!protocol::parseMessage(bytes, message)) return true;
    const Value& attributes = message.attributes;
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!attributes.has(key)) return std::nullopt;
        return attributes[key].stringValue();
    };
    switch (message.type) {
        case protocol::kHelloMessage: {
            // These values set the protocol and compression of every later reply, and they are
            // part of the reply cache lookup.
            allowsCompression_ = attributes["compression"].boolValue();
            protocolVersion_ = attributes["protocol"].intValue();
            clientPlatform_ = attributes["platform"].intValue();
            auto answer = protocol::documentWithType(100);
            answer->root().setAttribute("protocol", format("%i", protocol::kProtocolVersion));
            sendData(protocol::serialize(*answer));
            break;
        }
        case protocol::kClientDetailsMessage: {
            log("Got host details");
            deviceUUID_ = text("uuid");
            clientVersion_ = float(attributes["version"].doubleValue());
            hostname_ = decodeEntities(text("name"));
            sendServerDetails();
            break;
        }
        case protocol::kPasscodeMessage: {
            if (authenticated_) {
                // Already authorised (a remembered device among them): nothing to throttle.
                checkPasscode(text("code"), false);
                break;
            }
            // One guess at a time: a further passcode message while a ticket is held is ignored.
            if (ticket_) break;  // one guess at a time; the socket reads nothing meanwhile
            throttle_ = ServerManager::sharedServerManager().sharedPasscodeThrottle();
            ticket_ = throttle_->enqueue(address_);
            if (!ticket_) {
                log("Too many passcodes waiting from this address; closing without a check");
                close();
                // False stops reading, because the connection is closing.
                return false;
            }
            waitingCode_ = text("code");
            // Returns true only when the guess was checked at once; otherwise polling resumes the
            // read.
            return attemptPasscodeCheck();
        }
        case protocol::kStatRequestMessage: {
            if (!authenticated_) break;
            sendStatResponse(protocol::statTreeFromRequest(message.root,
                                                           [](const std::string& keys) {
                                                               Controller::sharedController().processRequest(keys);
                                                           }),
                             bytes);
            break;
        }
        default:
            break;
    }
    return true;
}

bool RemoteClient::attemptPasscodeCheck() {
    if (!ticket_ || !throttle_) return false;
    double wait = kGuessPollInterval;
    switch (throttle_->admit(address_, *ticket_, &wait)) {
        case PasscodeThrottle::Turn::kCheckNow: {
            ticket_.reset();
            auto code = std::move(waitingCode_);
            waitingCode_.reset();
            checkPasscode(code, true);
            return true;
        }
        case PasscodeThrottle::Turn::kUnknown:
            ticket_.reset();
            waitingCode_.reset();
            return false;
        case PasscodeThrottle::Turn::kWait:
            break;
    }
    // Checked only after a wait verdict: a peer that has gone away gives up its place instead of
    // holding the queue.
    if (socket_ && socket_->peerHasClosed()) {
        log("Connection closed while its passcode waited; not checked");
        dropWaitingGuess();
        close();
        return false;
    }
    std::weak_ptr<RemoteClient> weak = weak_from_this();
    // The poll never waits longer than `kGuessPollInterval`, even when the throttle asks for more,
    // so a closed peer is noticed within that interval.
    dispatch::Queue::main()->after(std::min(wait, kGuessPollInterval), [weak] {
        auto self = weak.lock();
        // Polling goes on through `attemptPasscodeCheck` re-posting itself; reading resumes only
        // after a check actually ran.
        if (self && self->ticket_ && self->attemptPasscodeCheck()) self->queueRead(kReadTimeout);
    });
    return false;
}

void RemoteClient::dropWaitingGuess() {
    if (ticket_ && throttle_) throttle_->cancel(address_, *ticket_);
    ticket_.reset();
    waitingCode_.reset();
}

void RemoteClient::checkPasscode(const std::optional<std::string>& code, bool throttled) {
    auto stored = TVSPreferences::sharedPreferences().passcode();
    // Both values must exist: with no stored passcode, every guess is wrong.
    bool right = stored && code && *stored == *code;
    // Only throttled checks count; a check by an already authorised session leaves the throttle
    // untouched.
    if (throttled && throttle_) throttle_->recordResult(address_, right);
    if (right) {
        log("Host authorized", true);
        // The device is remembered, so a later session sending this uuid is authorised in
        // `sendServerDetails` without a passcode.
        if (deviceUUID_) ServerManager::sharedServerManager().addDeviceToAuthorizedList(*deviceUUID_);
        sendData(protocol::serialize(*protocol::documentWithType(103)));
        becomeAuthorised();
    } else {
        // Every check is told: the throttle already keeps them few.
        log("Invalid passcode", true);
        sendData(protocol::serialize(*protocol::documentWithType(102)));
    }
}

void RemoteClient::becomeAuthorised() {
    authenticated_ = true;
    // An authorised client asks again and again: its session keeps its TLS record buffers
    // instead of taking them anew for every request and reply.
    if (socket_) socket_->setKeepsTLSRecordBuffers(true);
}

void RemoteClient::sendServerDetails() {
    // Trust of local client applications by bundle identifier has no counterpart here.
    bool trusted = isAuthorized();
    ServerManager& server = ServerManager::sharedServerManager();
    const DaemonCollectors& collectors = Controller::sharedController().collectors();
    auto document = protocol::documentWithType(100);
    xml::XmlElement root = document->root();
    auto add = [&](const char* key, const std::string& value) { root.setAttribute(key, value); };
    add("protocol", format("%i", protocol::kProtocolVersion));
    add("model", collectors.modelIdentifier ? collectors.modelIdentifier() : "");
    add("uuid", TVSPreferences::sharedPreferences().objectForKey("uuid").stringValue());
    add("version", format("%.2f", 3.03));
    add("build", format("%i", 270));
    add("platform", "7");
    add("session", format("%.0f", server.session()));
    add("os", collectors.osVersion ? collectors.osVersion() : "0.0.0");
    if (trusted) {
        log("Host is already authorized", true);
        add("auth", "0");
        becomeAuthorised();
    } else {
        log("Sending passcode request");
        // Example: a `passcodeType` of 0 is sent as "1", so for a non-negative type "0" still
        // means that no passcode is needed.
        add("auth", format("%li", long(TVSPreferences::sharedPreferences().integerForKey("passcodeType") + 1)));
    }
    sendData(protocol::serialize(*document));
}

void RemoteClient::sendStatResponse(Value request, std::string_view requestText) {
    // Only what reads the collectors runs here, on the main queue; the nodes are written as
    // XML, compressed and sent by the reply channel.
    ValueDictionary& asked = request.mutableDictionary();
    // Built once and shared by every collector's entry.
    const Value protocol(static_cast<long long>(protocolVersion()));
    std::vector<StatNodePtr> nodes;
    for (const StatCollectorPtr& collector : ServerManager::sharedServerManager().statCollectors()) {
        if (!collector) continue;
        const std::string type = collector->statType();
        const auto found = asked.find(type);
        if (found == asked.end()) continue;
        // Asking for processes switches the collector on; `update` switches it off again once its
        // lists have expired.
        if (type == "processes" && !collector->enabled()) collector->setEnabled(true);
        // The request's own entry takes the protocol (the same for every collector), so that
        // its dictionary is not copied for it.
        Value& entry = found->second;
        // Example: with collector session 5, a request carrying session 5 gets no nodes from it,
        // while one carrying 4 gets them.
        if (collector->config().has("xmlSessionBased") && collector->session() <= entry["session"].intValue()) continue;
        entry.set("protocol", protocol);
        for (StatNodePtr& node : collector->xmlReplyNodesFromAttributes(entry))
            if (node) nodes.push_back(std::move(node));
    }
    if (!requestText.empty()) {
        ReplyCache::Prepared reply = ReplyCache::shared().store(requestText, protocolVersion(), allowsCompression(), nodes);
        // When the cache stores nothing, the nodes are sent uncached.
        if (reply) {
            replies_->sendPrepared(std::move(reply));
            return;
        }
    }
    replies_->sendReply(std::move(nodes), allowsCompression());
}

void RemoteClient::sendData(const std::string& bytes) { replies_->send(bytes); }

xml::XmlElement RemoteClient::elementWithName(const std::string& name, const xml::XmlDocument& document) {
    xml::XmlElement root = document.root();
    // A document without a root yields an empty element rather than failing.
    return root ? root.child(name) : xml::XmlElement();
}

void RemoteClient::addKey(const std::string& key, const Value& value, xml::XmlElement node) {
    // Does nothing for a null element, so callers may pass the result of `elementWithName`
    // unchecked.
    if (node) node.setAttribute(key, xmlsampleform::attributeText(value));
}

}  // namespace telvo
