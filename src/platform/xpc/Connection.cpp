// Connections of the XPC stand-in: framing, dispatch of calls and replies, and the
// connection's life.
#include "platform/xpc/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include "platform/dispatch/BlockingScope.h"
#include "platform/fs/Root.h"
#include "platform/xpc/Log.h"
#include "platform/xpc/RunFolder.h"
#include "platform/xpc/SenderRead.h"

namespace telvo::xpc {

namespace {
constexpr int kWriteTimeoutMs = 10000;
constexpr size_t kNonceSize = 16;

// The kernel attaches the sender's credentials to what is written to this socket and hands
// them to each read.
bool passCredentials(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

Bytes freshNonce() {
    Bytes nonce(kNonceSize);
    size_t done = 0;
    while (done < nonce.size()) {
        ssize_t n = ::getrandom(nonce.data() + done, nonce.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += size_t(n);
    }
    return nonce;
}

bool sameBytes(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}
}  // namespace

std::string Connection::servicePath(const std::string& serviceName) { return servicePath(kServiceFolder, serviceName); }

std::string Connection::servicePath(const std::string& folder, const std::string& serviceName) {
    return folder + "/" + serviceName;
}

Connection::Connection(std::string serviceName, bool client, int fd)
    : serviceName_(std::move(serviceName)),
      client_(client),
      queue_(dispatch::Queue::createSerial("xpc.connection." + serviceName_)),
      fd_(fd) {
    queue_->suspend();
}

Connection::~Connection() { closeDescriptor(); }

ConnectionPtr Connection::connectToService(const std::string& serviceName, unsigned options) {
    ConnectionPtr c(new Connection(serviceName, true, -1));
    c->path_ = (options & kPrivileged) ? servicePath(serviceName) : servicePath(userServiceFolder(geteuid()), serviceName);
    std::weak_ptr<Connection> weak = c;
    c->queue_->async([weak] {
        if (auto self = weak.lock()) self->start();
    });
    return c;
}

ConnectionPtr Connection::accepted(const std::string& serviceName, int fd) {
    ConnectionPtr c(new Connection(serviceName, false, fd));
    passCredentials(fd);
    // The process and its program as of now; the delegate checks them, and admitted() finds
    // the same program still running once it has.
    if (pinPeerCredentials(fd, c->peer_)) pinExecutable(c->peer_);
    c->nonce_ = freshNonce();
    std::weak_ptr<Connection> weak = c;
    c->queue_->async([weak] {
        if (auto self = weak.lock()) self->start();
    });
    return c;
}

void Connection::setExportedInterface(InterfacePtr interface) {
    std::lock_guard<std::mutex> lock(mutex_);
    exported_ = std::move(interface);
}

void Connection::setRemoteObjectInterface(InterfacePtr interface) {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_ = std::move(interface);
}

InterfacePtr Connection::remoteObjectInterface() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

void Connection::setInterruptionHandler(dispatch::Block handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void Connection::setInvalidationHandler(dispatch::Block handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

PeerCredentials Connection::peerCredentials() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_;
}

void Connection::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (resumed_) return;
        resumed_ = true;
    }
    queue_->resume();
}

void Connection::invalidate() {
    // From now on nothing more is read: a refused caller's call that already arrived is not
    // looked at, the caller only sees the close.
    invalidating_ = true;
    // A caller refused at its accept never ran: its socket and its pinned process are let go
    // here and now, not once its queue gets a thread, so that refused connections hold nothing
    // on a busy machine.
    bool neverRan;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        neverRan = !client_ && !resumed_;
    }
    if (neverRan) {
        closeDescriptor();
        std::lock_guard<std::mutex> lock(mutex_);
        peer_.pidfd.reset();
    }
    // A connection that never ran is started so that its invalidation is told.
    resume();
    auto self = shared_from_this();
    queue_->async([self] { self->finish(false); });
}

void Connection::start() {
    if (invalidated_ || invalidating_) return;
    if (client_) {
        if (!connectNow()) finish(false);
        return;
    }
    std::weak_ptr<Connection> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    source_ = dispatch::Source::createRead(fd_, queue_);
    source_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->readable();
    });
    source_->resume();
}

bool Connection::connectNow() {
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (f < 0) return false;
    passCredentials(f);
    std::string host = fs::resolve(path_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (host.size() >= sizeof address.sun_path) {
        ::close(f);
        log("service path too long: " + host);
        return false;
    }
    host.copy(address.sun_path, host.size());
    if (::connect(f, reinterpret_cast<sockaddr*>(&address), socklen_t(sizeof address)) != 0) {
        ::close(f);
        return false;
    }
    fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
    std::weak_ptr<Connection> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = f;
    pinPeerCredentials(f, peer_);
    decoder_ = MessageDecoder();
    // A new connection waits for the service's value of its own.
    nonce_.clear();
    ready_ = false;
    senderKnown_ = false;
    sender_ = 0;
    source_ = dispatch::Source::createRead(f, queue_);
    source_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->readable();
    });
    source_->resume();
    return true;
}

void Connection::readable() {
    if (invalidating_) return;
    int f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f = fd_;
    }
    if (f < 0) return;
    char buf[65536];
    // With SO_PASSCRED one read never joins the bytes of two senders.
    SenderCredentials sender;
    ssize_t n = readWithSender(f, buf, sizeof buf, sender);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        peerGone();
        return;
    }
    bool credentials = sender.known;
    if (!client_) {
        // Only the caller pinned at the accept speaks on this connection.
        if (!credentials || sender.pid <= 0 || sender.pid != peer_.pid) {
            refuseAndEnd("bytes sent by " + (credentials ? "pid " + std::to_string(sender.pid) : std::string("an unknown process")) +
                         ", not by the caller");
            return;
        }
    } else {
        // The service is the process that sent its value; nobody else speaks for it.
        pid_t from = credentials ? sender.pid : 0;
        if (!senderKnown_) {
            senderKnown_ = true;
            sender_ = from;
        } else if (from != sender_) {
            log("connection to " + serviceName_ + ": bytes sent by pid " + std::to_string(from) + ", not by the service (pid " +
                std::to_string(sender_) + "), closing");
            peerGone();
            return;
        }
    }
    std::vector<Value> messages = decoder_.feed(buf, size_t(n));
    for (const Value& m : messages) {
        if (invalidated_ || invalidating_) return;
        if (!client_) {
            std::string why;
            if (!believable(m, why)) {
                refuseAndEnd(why);
                return;
            }
        }
        handle(m);
    }
    if (decoder_.failed()) {
        log("connection to " + serviceName_ + ": message too large, closing");
        peerGone();
    }
}

bool Connection::believable(const Value& message, std::string& why) const {
    if (!ready_) {
        why = "a message written before the caller was admitted";
        return false;
    }
    const Value& nonce = message["nonce"];
    if (!nonce.isData() || !sameBytes(nonce.bytes(), nonce_)) {
        why = "a message without the value sent to the admitted caller";
        return false;
    }
    // Before acting on it: the caller still runs, and still runs the program that was checked.
    // A service that may not read the caller's program (not root) knows only that it runs.
    bool same = peer_.executablePinned ? stillRunsPinnedExecutable(peer_) : (geteuid() != 0 && peer_.alive());
    if (!same) {
        why = peer_.alive() ? "the caller runs another program than the one checked" : "the caller has ended";
        return false;
    }
    return true;
}

void Connection::refuseAndEnd(const std::string& why) {
    log("refused a message on " + serviceName_ + " from the caller " + peer_.description() + ": " + why +
        "; the connection ends");
    invalidating_ = true;
    closeDescriptor();
    finish(false);
}

void Connection::admitted() {
    std::weak_ptr<Connection> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->admitNow();
    });
}

void Connection::admitNow() {
    if (client_ || ready_ || invalidated_ || invalidating_) return;
    // The caller the delegate checked is the one that still runs, with the same program.
    bool same = peer_.executablePinned ? stillRunsPinnedExecutable(peer_) : (geteuid() != 0 && peer_.alive());
    if (!same || nonce_.empty()) {
        refuseAndEnd(nonce_.empty() ? std::string("no fresh value could be made")
                                    : "the caller ended or ran another program while it was checked");
        return;
    }
    Value hello;
    hello.set("type", "hello");
    hello.set("nonce", Value(nonce_));
    if (!send(hello)) {
        peerGone();
        return;
    }
    ready_ = true;
    std::vector<Value> waiting;
    waiting.swap(outbox_);
    for (const Value& m : waiting) send(m);
}

void Connection::handle(const Value& message) {
    const std::string& type = message["type"].string();
    if (type == "hello") {
        if (!client_ || ready_ || !message["nonce"].isData() || message["nonce"].bytes().empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            nonce_ = message["nonce"].bytes();
        }
        ready_ = true;
        std::vector<Value> waiting;
        waiting.swap(outbox_);
        for (const Value& m : waiting) send(m);
        return;
    }
    if (type == "call") {
        const std::string& name = message["op"].string();
        // A call with an id is answered: with its reply, or, for an operation without one
        // whose caller asked to be "told", with an empty acknowledgement; either way with an
        // error when refused.
        const bool answered = message.has("id");
        const bool told = answered && message["told"].boolValue();
        bool wantsReply = answered && !told;
        int64_t id = message["id"].intValue();
        ValueArray args;
        InterfacePtr exported;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            exported = exported_;
        }
        std::string why;
        if (!unpackArguments(message["args"], args))
            why = name + ": damaged arguments";
        else if (!exported)
            why = "no exported interface";
        else
            why = exported->check(name, args, wantsReply);
        if (!why.empty()) {
            log("call refused on " + serviceName_ + ": " + why);
            if (answered) {
                Value error;
                error.set("type", "error");
                error.set("id", Value(static_cast<long long>(id)));
                error.set("message", why);
                send(error);
            }
            return;
        }
        Reply reply;
        if (answered) {
            std::weak_ptr<Connection> weak = weak_from_this();
            reply = Reply(
                [weak, id, told](const Value& v) {
                    auto self = weak.lock();
                    if (!self) return;
                    Value answer;
                    answer.set("type", "reply");
                    answer.set("id", Value(static_cast<long long>(id)));
                    if (!v.isNull() && !told) answer.set("value", v);
                    self->sendAnswer(std::move(answer));
                },
                [weak, id](const std::string& why) {
                    auto self = weak.lock();
                    if (!self) return;
                    log("call refused on " + self->serviceName_ + ": " + why);
                    Value error;
                    error.set("type", "error");
                    error.set("id", Value(static_cast<long long>(id)));
                    error.set("message", why);
                    self->sendAnswer(std::move(error));
                });
        }
        exported->find(name)->handler(args, reply);
        return;
    }
    if (type == "reply" || type == "error") {
        ReplyHandler handler;
        Pending pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pending_.find(message["id"].intValue());
            if (it == pending_.end()) return;
            pending = std::move(it->second);
            pending_.erase(it);
        }
        handler = std::move(pending.reply);
        if (type == "error") {
            log("call refused by " + serviceName_ + ": " + message["message"].string());
            if (pending.error)
                pending.error(makeError("NSCocoaErrorDomain", kReplyInvalid, message["message"].string()));
            return;
        }
        if (handler) handler(message["value"]);
    }
}

void Connection::closeDescriptor() {
    std::lock_guard<std::mutex> writing(writeMutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    int f = fd_;
    fd_ = -1;
    if (source_) {
        source_->setCancelHandler([f] {
            if (f >= 0) ::close(f);
        });
        source_->cancel();
        source_.reset();
    } else if (f >= 0) {
        ::close(f);
    }
}

void Connection::peerGone() {
    closeDescriptor();
    // Calls waiting for the value are told below with the pending ones; the next connection
    // waits for a value of its own.
    outbox_.clear();
    ready_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (client_) nonce_.clear();
        // The process at the other end is let go with the socket; a client's next connection
        // pins its own.
        peer_.pidfd.reset();
    }
    if (!client_) {
        finish(false);
        return;
    }
    failPending(kInterrupted, "the connection to " + serviceName_ + " was interrupted");
    dispatch::Block handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = interruptionHandler_;
    }
    if (handler && !invalidated_) handler();
    if (!reconnects_) finish(false);
}

void Connection::failPending(long code, const std::string& why) {
    std::map<int64_t, Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(pending_);
    }
    for (auto& [id, p] : dropped)
        if (p.error) p.error(makeError("NSCocoaErrorDomain", code, why));
}

void Connection::finish(bool) {
    if (invalidated_.exchange(true)) return;
    closeDescriptor();
    outbox_.clear();
    failPending(kInvalid, "the connection to " + serviceName_ + " is invalid");
    dispatch::Block handler;
    dispatch::Block ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = std::move(invalidationHandler_);
        ended = std::move(ended_);
        interruptionHandler_ = nullptr;
        invalidationHandler_ = nullptr;
        ended_ = nullptr;
        exported_.reset();
        // The peer's pidfd goes with the socket, whoever still holds this connection; copies of
        // the credentials taken earlier share it until they go too.
        peer_.pidfd.reset();
    }
    if (handler) handler();
    // Every caller of finish() holds this connection, so the listener's is not the last.
    if (ended) ended();
}

bool Connection::send(const Value& message) {
    std::lock_guard<std::mutex> writing(writeMutex_);
    int f;
    std::string bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f = fd_;
        // A client's every message carries the service's value back.
        if (client_ && !nonce_.empty()) {
            Value enveloped = message;
            enveloped.set("nonce", Value(nonce_));
            bytes = encodeMessage(enveloped);
        }
    }
    if (bytes.empty()) bytes = encodeMessage(message);
    if (f < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(f, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A caller slow to read holds this worker: another stands in for it meanwhile.
            dispatch::BlockingScope blocking;
            pollfd p{f, POLLOUT, 0};
            if (poll(&p, 1, kWriteTimeoutMs) <= 0) return false;
            continue;
        }
        if (n < 0) return false;
        done += size_t(n);
    }
    return true;
}

void Connection::sendAnswer(Value message) {
    if (queue_->isCurrent()) {
        send(message);
        return;
    }
    auto self = shared_from_this();
    queue_->async([self, message = std::move(message)] { self->send(message); });
}

void Connection::call(const std::string& operation, const ValueArray& arguments, ReplyHandler reply,
                      ErrorHandler error) {
    auto self = shared_from_this();
    queue_->async([self, operation, arguments, reply, error] {
        // A call this end's remote-object interface does not declare never leaves it.
        if (InterfacePtr remote = self->remoteObjectInterface()) {
            const std::string why = remote->check(operation, arguments, bool(reply));
            if (!why.empty()) {
                if (error) error(makeError("NSCocoaErrorDomain", kReplyInvalid, why));
                return;
            }
        }
        if (self->invalidated_ || self->invalidating_) {
            if (error) error(makeError("NSCocoaErrorDomain", kInvalid, "the connection to " + self->serviceName_ + " is invalid"));
            return;
        }
        bool connected;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            connected = self->fd_ >= 0;
        }
        if (!connected) {
            if (!self->client_ || !self->connectNow()) {
                if (error)
                    error(makeError("NSCocoaErrorDomain", kInvalid, "no service " + self->serviceName_));
                self->finish(false);
                return;
            }
        }
        Value message;
        message.set("type", "call");
        message.set("op", operation);
        message.set("args", packArguments(arguments));
        // A call without a reply but with an error handler asks to be told how it went, so
        // that a refusal reaches the handler.
        int64_t id = 0;
        if (reply || error) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            id = self->nextID_++;
            self->pending_[id] = Pending{reply, error};
            message.set("id", Value(static_cast<long long>(id)));
            if (!reply) message.set("told", Value(true));
        }
        // Nothing is sent before the service's value arrived (or, on the service side, was sent).
        if (!self->ready_) {
            self->outbox_.push_back(std::move(message));
            return;
        }
        if (!self->send(message) && error) {
            // Not sent: the drop shows up as the peer going away; a call without a reply is
            // told here, a pending one when the connection notices.
            if (!reply) {
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->pending_.erase(id);
                }
                error(makeError("NSCocoaErrorDomain", kInterrupted, "the call to " + self->serviceName_ + " was not sent"));
            }
        }
    });
}

}  // namespace telvo::xpc
