// The control service: admission by caller credentials, ServiceProtocol, and the older
// route's dictionary commands.
#include "daemon/control/TVSXPCServer.h"

#include "daemon/RemoteClient.h"
#include "daemon/ServerManager.h"
#include "daemon/control/ServiceOperations.h"
#include "foundation/ServerLog.h"
#include "platform/dispatch/Queue.h"
#include "platform/process/ProcessInformation.h"
#include "platform/xpc/RunFolder.h"

namespace telvo {

namespace {

// Guards gServer. sharedXPCServerPtr creates the instance under it, so concurrent first calls
// still make a single instance.
std::mutex gServerMutex;
std::shared_ptr<TVSXPCServer> gServer;

// Widens to long long, the integer type Value is built from here. Status and port numbers go
// through it before being sent.
Value number(int64_t n) { return Value(static_cast<long long>(n)); }

}  // namespace

// The reference is to the instance held in gServer, which the first call creates.
TVSXPCServer& TVSXPCServer::sharedXPCServer() { return *sharedXPCServerPtr(); }

std::shared_ptr<TVSXPCServer> TVSXPCServer::sharedXPCServerPtr() {
    std::lock_guard<std::mutex> lock(gServerMutex);
    // The constructor is private, so the instance is made with new rather than make_shared. Being
    // owned by a shared_ptr from the start is what lets startListener and startLegacyServer call
    // shared_from_this.
    if (!gServer) gServer.reset(new TVSXPCServer());
    return gServer;
}

void TVSXPCServer::resetForTesting() {
    std::shared_ptr<TVSXPCServer> old;
    {
        std::lock_guard<std::mutex> lock(gServerMutex);
        // The instance is taken out under the global lock and closed after that lock is released,
        // so the two mutexes are never held together. A sharedXPCServerPtr call made meanwhile
        // creates a fresh instance.
        old = std::move(gServer);
    }
    if (!old) return;
    std::lock_guard<std::mutex> lock(old->mutex_);
    if (old->listener_) old->listener_->invalidate();
    if (old->connectionLegacy_) {
        // The legacy server is closed first, then each client it still lists.
        old->connectionLegacy_->closeSilently();
        for (const auto& c : old->connectionLegacy_->connectedClients()) c->close();
    }
    if (old->connection_) old->connection_->invalidate();
}

// With a version of 2.5 and a build of 31, this answers "2.50 (31)".
std::string TVSXPCServer::version() { return format("%.2f (%i)", kVersion, kBuild); }

Value TVSXPCServer::infoForPID(pid_t pid) { return process::processInformation(pid); }

void TVSXPCServer::clients(std::function<void(const Value&)> reply) {
    // The sessions' fields are written on the main queue; they are read there too.
    dispatch::Queue::main()->async([reply] {
        ValueArray list;
        for (const RemoteClientPtr& client : ServerManager::sharedServerManager().clients()) {
            Value entry;
            // The hostname falls back to the address. An entry for a session with neither has only
            // "sent" and "time".
            if (!client->address().empty()) entry.set("address", client->address());
            if (client->hostname() && !client->hostname()->empty())
                entry.set("hostname", *client->hostname());
            else if (!client->address().empty())
                entry.set("hostname", client->address());
            entry.set("sent", Value(client->bytes()));
            entry.set("time", Value(client->connectedTime()));
            list.push_back(std::move(entry));
        }
        reply(Value(std::move(list)));
    });
}

xpc::InterfacePtr TVSXPCServer::serviceProtocol() {
    using xpc::ArgType;
    using xpc::Reply;
    // A new Interface is built on every call, so each admitted connection gets its own. Its
    // handlers forward to control:: operations; "resetAuthorizedDevices" and "resetAuthorizations"
    // reach the same one.
    auto i = std::make_shared<xpc::Interface>("ServiceProtocol");
    i->add({"version:", {}, true, [](const ValueArray&, const Reply& r) { r(Value(version())); }});
    i->add({"clients:", {}, true, [](const ValueArray&, const Reply& r) { clients([r](const Value& v) { r(v); }); }});
    i->add({"resetAuthorizedDevices", {}, false, [](const ValueArray&, const Reply&) { control::resetAuthorizedDevices(); }});
    i->add({"objectForKey:reply:", {ArgType::String}, true,
            [](const ValueArray& a, const Reply& r) { r(control::objectForKey(a[0].stringValue())); }});
    i->add({"setObject:forKey:", {ArgType::Any, ArgType::String}, false,
            [](const ValueArray& a, const Reply&) { control::setObjectForKey(a[0], a[1].stringValue()); }});
    i->add({"setInteger:forKey:", {ArgType::Integer, ArgType::String}, false, [](const ValueArray& a, const Reply&) {
                // The integer is stored as a number Value, through the same setter as
                // setObject:forKey:.
                control::setObjectForKey(number(a[0].intValue()), a[1].stringValue());
            }});
    i->add({"upnpStatus:", {}, true, [](const ValueArray&, const Reply& r) { r(number(control::upnpStatus())); }});
    i->add({"upnpPort:", {}, true, [](const ValueArray&, const Reply& r) { r(number(control::upnpPort())); }});
    i->add({"setBonjourEnabled:", {ArgType::Number}, false,
            [](const ValueArray& a, const Reply&) { control::setBonjourEnabled(a[0]); }});
    i->add({"serverStatus:", {}, true, [](const ValueArray&, const Reply& r) { r(number(control::serverStatus())); }});
    i->add({"setUpnpPort:", {ArgType::String}, false, [](const ValueArray& a, const Reply&) { control::setUpnpPort(a[0]); }});
    i->add({"setServerPort:", {ArgType::String}, false,
            [](const ValueArray& a, const Reply&) { control::setServerPort(a[0]); }});
    i->add({"resetAuthorizations", {}, false, [](const ValueArray&, const Reply&) { control::resetAuthorizedDevices(); }});
    i->add({"passcode:", {}, true, [](const ValueArray&, const Reply& r) { r(control::passcode()); }});
    i->add({"generatePasscode", {}, false, [](const ValueArray&, const Reply&) { control::generatePasscode(); }});
    i->add({"setPasscode:", {ArgType::String}, false,
            [](const ValueArray& a, const Reply& r) {
                // Success sends nothing back; only a failure answers, with the error's message.
                if (ErrorPtr error = control::setPasscode(a[0])) r.fail(error->message);
            }});
    return i;
}

bool TVSXPCServer::admits(const xpc::PeerCredentials& peer, const char* route) {
    // Administrators pass without a log line. A refusal is logged only when refusals_ allows
    // another line for that uid, which keeps a caller retrying every few seconds from flooding the
    // log.
    if (xpc::isAdministrator(peer)) return true;
    if (refusals_->allow("uid " + std::to_string(peer.uid)))
        ServerLog("refused %s connection from %@: not an administrator", route, peer.description());
    return false;
}

ErrorPtr TVSXPCServer::startListener() {
    // shared_from_this needs the instance to be held by a shared_ptr, which sharedXPCServerPtr
    // ensures.
    auto listener = xpc::Listener::create(kServiceName);
    listener->setDelegate(shared_from_this());
    // The listener is resumed before it is stored. If resume fails, listener_ is left as it was
    // and the error is returned.
    if (ErrorPtr error = listener->resume()) return error;
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
    return nullptr;
}

xpc::ConnectionPtr TVSXPCServer::connection() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
}

bool TVSXPCServer::shouldAcceptNewConnection(xpc::Listener&, const xpc::ConnectionPtr& newConnection) {
    if (!admits(newConnection->peerCredentials(), "control")) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the latest admitted connection is remembered. An earlier one keeps running but is
        // no longer answered by connection().
        connection_ = newConnection;
    }
    newConnection->setExportedInterface(serviceProtocol());
    // Each handler forgets the connection remembered at that moment.
    std::weak_ptr<TVSXPCServer> weak = weak_from_this();
    auto forget = [weak] {
        // The weak pointer keeps the handlers from keeping the server alive. After
        // resetForTesting, or once the server is gone, they do nothing. When they run, they clear
        // connection_ as it is now, even if a newer connection has replaced it.
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->connection_.reset();
    };
    newConnection->setInterruptionHandler(forget);
    newConnection->setInvalidationHandler(forget);
    // Resumed last, so the exported interface and both handlers are in place before any message
    // arrives.
    newConnection->resume();
    return true;
}

GDUnixSocketServerPtr TVSXPCServer::connectionLegacy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionLegacy_;
}

void TVSXPCServer::startLegacyServer() {
    gid_t admins = xpc::groupID(xpc::administratorGroup());
    // The run folder is made with mode 0750 and the administrators' group. If it cannot be
    // prepared, no socket server is started and the error is only logged.
    if (ErrorPtr error = xpc::prepareRunFolder(kLegacyFolder, 0750, admins)) {
        DLog("%@", error->description());
        return;
    }
    GDUnixSocketServerPtr server = GDUnixSocketServer::initWithSocketPath(kLegacySocketPath, 256);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before listening, so connectionLegacy() answers this server even when listening
        // fails.
        connectionLegacy_ = server;
    }
    server->setDelegate(shared_from_this());
    ErrorPtr error;
    // A listen failure is only logged. The server object is kept.
    if (!server->listenWithError(&error)) DLog("%@", error ? error->description() : std::string());
}

bool TVSXPCServer::unixSocketServerShouldAcceptPeer(GDUnixSocketServer*, const xpc::PeerCredentials& peer) {
    // Uses the same admission rule as the control service; refusals are logged as "control
    // socket".
    return admits(peer, "control socket");
}

void TVSXPCServer::unixSocketServerDidAcceptClientWithID(GDUnixSocketServer*, const std::string&) {
    DLog("new connection");
}

void TVSXPCServer::unixSocketReceivedDictionary(const Value& request, GDUnixSocket* client) {
    // Every reply echoes the request's "key". A request whose key matches no branch gets no reply
    // at all.
    const std::string key = request["key"].stringValue();
    // Captures the raw client pointer, so it is only used while this call runs.
    auto answer = [client, key](ValueDictionary fields) {
        fields["key"] = Value(key);
        client->writeDictionary(Value(std::move(fields)));
    };
    if (key == "version") {
        answer({{"version", Value(version())}});
    } else if (key == "serverstatus") {
        answer({{"status", number(control::serverStatus())}});
    } else if (key == "setbonjour") {
        control::setBonjourEnabled(request["value"]);
        answer({});
    } else if (key == "resetauth") {
        control::resetAuthorizedDevices();
        answer({});
    } else if (key == "setupnpport") {
        control::setUpnpPort(request["port"]);
        answer({});
    } else if (key == "upnpstatus") {
        answer({{"port", number(control::upnpPort())}, {"status", number(control::upnpStatus())}});
    } else if (key == "setport") {
        control::setServerPort(request["port"]);
        answer({});
    } else if (key == "setpasscode") {
        if (ErrorPtr error = control::setPasscode(request["passcode"]))
            answer({{"error", Value(error->message)}});
        else
            answer({});
    } else if (key == "setpreference") {
        control::setObjectForKey(request["value"], request["pkey"].stringValue());
        answer({});
    } else if (key == "generatepasscode") {
        control::generatePasscode();
        answer({});
    } else if (key == "passcode") {
        Value code = control::passcode();
        ValueDictionary fields;
        // The "passcode" field is left out when there is none, rather than sent as null.
        if (!code.isNull()) fields["passcode"] = code;
        answer(fields);
    } else if (key == "preference") {
        std::string pkey = request["pkey"].stringValue();
        Value value = control::objectForKey(pkey);
        // A missing preference is answered as an empty string. The preference key is echoed back
        // alongside it.
        answer({{"value", value.isNull() ? Value("") : value}, {"pkey", Value(pkey)}});
    } else if (key == "clients") {
        // The socket is kept alive by the reply until it is written.
        auto socket = client->shared_from_this();
        // The list arrives later from the main queue, so the reply is written directly on the kept
        // socket instead of through answer.
        clients([socket, key](const Value& list) {
            socket->writeDictionary(Value(ValueDictionary{{"key", Value(key)}, {"clients", list}}));
        });
    }
}

}  // namespace telvo
