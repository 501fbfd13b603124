// Creation, queue rules, configuration, listening and accepting, closing and the state and
// address queries of the socket.
#include "net/socket/GCDAsyncSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "foundation/ServerLog.h"
#include "net/socket/TlsEngine.h"

namespace telvo {

using dispatch::Block;
using dispatch::Queue;
using dispatch::QueuePtr;
using dispatch::Source;

// ---------------------------------------------------------------------------------------------
// Creation and destruction

GCDAsyncSocket::GCDAsyncSocket(DelegatePtr delegate, QueuePtr delegateQueue, QueuePtr socketQueue)
    : delegate_(std::move(delegate)), delegateQueue_(std::move(delegateQueue)) {
    // Socket state is read and written through blocks on this queue, and a concurrent queue could
    // run two of those blocks at once, so such a queue aborts the program.
    if (socketQueue) {
        if (!socketQueue->isSerial())
            socketProgrammingError("The given socketQueue parameter must not be a concurrent queue.");
        socketQueue_ = std::move(socketQueue);
    } else {
        socketQueue_ = Queue::createSerial(GCDAsyncSocketQueueName);
        // Its blocks never wait: the event thread runs them itself while the queue is idle.
        socketQueue_->setServedByEventThread(true);
    }
    // Tags the queue with this socket. isOnCorrectQueue compares this tag, and the destructor
    // clears it.
    socketQueue_->setSpecific(&isOnSocketQueueOrTargetQueueKey_, this);
}

// The socket must live in a shared pointer because runAsync, doAccept and disconnectAfter call
// shared_from_this, which needs an owner.
GCDAsyncSocketPtr GCDAsyncSocket::initWithDelegate(DelegatePtr delegate, QueuePtr delegateQueue, QueuePtr socketQueue) {
    return GCDAsyncSocketPtr(new GCDAsyncSocket(std::move(delegate), std::move(delegateQueue), std::move(socketQueue)));
}

GCDAsyncSocketPtr GCDAsyncSocket::initWithSocketQueue(QueuePtr socketQueue) {
    return initWithDelegate({}, nullptr, std::move(socketQueue));
}

// No delegate, no delegate queue, and a serial socket queue of its own.
GCDAsyncSocketPtr GCDAsyncSocket::init() { return initWithDelegate({}, nullptr, nullptr); }

// kDealloc is set first, so closeWithError, running during destruction, hands the delegate a null
// socket instead of calling shared_from_this. The queue tag is cleared afterwards and the delegate
// links are dropped last.
GCDAsyncSocket::~GCDAsyncSocket() {
    flags_ |= kDealloc;
    runSync([this] { closeWithError(nullptr); });
    socketQueue_->setSpecific(&isOnSocketQueueOrTargetQueueKey_, nullptr);
    delegate_.reset();
    delegateQueue_.reset();
}

// ---------------------------------------------------------------------------------------------
// Queue rules

bool GCDAsyncSocket::isOnCorrectQueue() const {
    // True on the socket queue itself, or wherever getSpecific returns this socket for the key set
    // in the constructor.
    return socketQueue_->isCurrent() || Queue::getSpecific(&isOnSocketQueueOrTargetQueueKey_) == this;
}

// On the socket queue the block runs inline, so socket-queue code can call the public methods
// without queueing behind itself.
void GCDAsyncSocket::runSync(const Block& block) const {
    if (isOnCorrectQueue()) block();
    else socketQueue_->sync(block);
}

void GCDAsyncSocket::runAsync(Block block) {
    if (isOnCorrectQueue()) {
        block();
        return;
    }
    // The copy of shared_from_this keeps the socket alive until the queued block has run.
    socketQueue_->async([self = shared_from_this(), block = std::move(block)] { block(); });
}

// The weakly held delegate is locked here. Nothing is posted if there is no delegate or no
// delegate queue, or if a responds check returns false. The posted block keeps the delegate alive
// until it runs.
void GCDAsyncSocket::notifyDelegate(std::function<void(GCDAsyncSocketDelegate&)> call,
                                    bool (GCDAsyncSocketDelegate::*responds)() const) {
    std::shared_ptr<GCDAsyncSocketDelegate> delegate = delegate_.lock();
    QueuePtr queue = delegateQueue_;
    if (!delegate || !queue) return;
    if (responds && !((*delegate).*responds)()) return;
    queue->async([delegate, call = std::move(call)] { call(*delegate); });
}

// ---------------------------------------------------------------------------------------------
// Delegate and configuration

std::shared_ptr<GCDAsyncSocketDelegate> GCDAsyncSocket::delegate() const {
    std::shared_ptr<GCDAsyncSocketDelegate> result;
    runSync([&] { result = delegate_.lock(); });
    return result;
}

QueuePtr GCDAsyncSocket::delegateQueue() const {
    QueuePtr result;
    runSync([&] { result = delegateQueue_; });
    return result;
}

void GCDAsyncSocket::getDelegate(std::shared_ptr<GCDAsyncSocketDelegate>* delegate, QueuePtr* delegateQueue) const {
    runSync([&] {
        if (delegate) *delegate = delegate_.lock();
        if (delegateQueue) *delegateQueue = delegateQueue_;
    });
}

// setDelegate and setQueue choose which of the two is replaced. Off the socket queue, sync waits
// for the change. Otherwise the block is queued with a strong reference, and the caller may return
// before the change takes effect.
void GCDAsyncSocket::setDelegateImpl(DelegatePtr delegate, bool setDelegate, QueuePtr queue, bool setQueue, bool sync) {
    Block block = [this, delegate = std::move(delegate), setDelegate, queue = std::move(queue), setQueue] {
        if (setDelegate) delegate_ = delegate;
        if (setQueue) delegateQueue_ = queue;
    };
    if (isOnCorrectQueue()) block();
    else if (sync) socketQueue_->sync(block);
    else socketQueue_->async([self = shared_from_this(), block] { block(); });
}

void GCDAsyncSocket::setDelegate(DelegatePtr d) { setDelegateImpl(std::move(d), true, nullptr, false, false); }
void GCDAsyncSocket::setDelegateQueue(QueuePtr q) { setDelegateImpl({}, false, std::move(q), true, false); }
void GCDAsyncSocket::setDelegate(DelegatePtr d, QueuePtr q) { setDelegateImpl(std::move(d), true, std::move(q), true, false); }
void GCDAsyncSocket::synchronouslySetDelegate(DelegatePtr d) { setDelegateImpl(std::move(d), true, nullptr, false, true); }
void GCDAsyncSocket::synchronouslySetDelegateQueue(QueuePtr q) { setDelegateImpl({}, false, std::move(q), true, true); }
void GCDAsyncSocket::synchronouslySetDelegate(DelegatePtr d, QueuePtr q) {
    setDelegateImpl(std::move(d), true, std::move(q), true, true);
}

// Config bits record the non-default choice. A zero config_ means IPv4 and IPv6 are enabled, IPv4
// is preferred and the socket disconnects on a closed read stream. So each setter passes the
// negation of its flag.
void GCDAsyncSocket::setConfigBit(uint16_t bit, bool set) {
    runAsync([this, bit, set] {
        if (set) config_ |= bit;
        else config_ &= uint16_t(~bit);
    });
}

bool GCDAsyncSocket::isIPv4Enabled() const {
    bool r = false;
    runSync([&] { r = (config_ & kIPv4Disabled) == 0; });
    return r;
}
void GCDAsyncSocket::setIPv4Enabled(bool flag) { setConfigBit(kIPv4Disabled, !flag); }
bool GCDAsyncSocket::isIPv6Enabled() const {
    bool r = false;
    runSync([&] { r = (config_ & kIPv6Disabled) == 0; });
    return r;
}
void GCDAsyncSocket::setIPv6Enabled(bool flag) { setConfigBit(kIPv6Disabled, !flag); }
bool GCDAsyncSocket::isIPv4PreferredOverIPv6() const {
    bool r = false;
    runSync([&] { r = (config_ & kPreferIPv6) == 0; });
    return r;
}
void GCDAsyncSocket::setIPv4PreferredOverIPv6(bool flag) { setConfigBit(kPreferIPv6, !flag); }
double GCDAsyncSocket::alternateAddressDelay() const {
    double r = 0;
    runSync([&] { r = alternateAddressDelay_; });
    return r;
}
void GCDAsyncSocket::setAlternateAddressDelay(double delay) {
    runAsync([this, delay] { alternateAddressDelay_ = delay; });
}
std::any GCDAsyncSocket::userData() const {
    std::any r;
    runSync([&] { r = userData_; });
    return r;
}
void GCDAsyncSocket::setUserData(std::any data) {
    runAsync([this, data = std::move(data)] { userData_ = data; });
}

bool GCDAsyncSocket::autoDisconnectOnClosedReadStream() const {
    bool r = false;
    runSync([&] { r = (config_ & kAllowHalfDuplexConnection) == 0; });
    return r;
}
void GCDAsyncSocket::setAutoDisconnectOnClosedReadStream(bool flag) { setConfigBit(kAllowHalfDuplexConnection, !flag); }

void GCDAsyncSocket::performBlock(const Block& block) { runSync(block); }

// Off the socket queue these return -1 instead of reading the descriptors. socketFD prefers IPv4
// and never reports socketUN_.
int GCDAsyncSocket::socketFD() const {
    if (!isOnCorrectQueue()) return -1;
    return socket4FD_ != -1 ? socket4FD_ : socket6FD_;
}
int GCDAsyncSocket::socket4FD() const { return isOnCorrectQueue() ? socket4FD_ : -1; }
int GCDAsyncSocket::socket6FD() const { return isOnCorrectQueue() ? socket6FD_ : -1; }

// ---------------------------------------------------------------------------------------------
// Listening and accepting

bool GCDAsyncSocket::acceptOnPort(uint16_t port, ErrorPtr* error) { return acceptOnInterface("", port, error); }

// err is copied out only on failure, so *error keeps its value when the call succeeds.
bool GCDAsyncSocket::acceptOnInterface(const std::string& interface, uint16_t port, ErrorPtr* error) {
    bool result = false;
    ErrorPtr err;
    const std::string description = interface;
    runSync([&] { result = acceptImpl(description, port, &err); });
    if (!result && error) *error = err;
    return result;
}

// Returns the bound, listening descriptor, or -1 with *error set and any opened descriptor closed.
int GCDAsyncSocket::createListeningSocket(int family, const Bytes& address, ErrorPtr* error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *error = socket_errors::errnoErrorWithReason("Error in socket() function");
        return -1;
    }
    auto fail = [&](const char* reason) {
        *error = socket_errors::errnoErrorWithReason(reason);
        ::close(fd);
        return -1;
    };
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) == -1) return fail("Error enabling non-blocking IO on socket (fcntl)");
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while connections of an earlier listener linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
        return fail("Error enabling address reuse (setsockopt)");
    // Linux lets an IPv6 wildcard socket take the IPv4 port as well unless it is IPv6 only;
    // the IPv4 descriptor already holds that port, so the IPv6 one keeps to IPv6.
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == -1)
        return fail("Error enabling IPv6-only (setsockopt)");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(address.data()), socklen_t(address.size())) == -1)
        return fail("Error in bind() function");
    // A backlog of 1024; Linux silently caps it at net.core.somaxconn.
    if (::listen(fd, 1024) == -1) return fail("Error in listen() function");
    return fd;
}

// The listening descriptor is closed by closeWithError right after the source is cancelled.
void GCDAsyncSocket::startAcceptSource(int fd, dispatch::SourcePtr& source) {
    // The handler holds both the socket and the source weakly, so neither keeps the other alive.
    // It does nothing once the source is cancelled or the socket is gone, and otherwise accepts
    // until doAccept returns false.
    source = Source::createRead(fd, socketQueue_);
    std::weak_ptr<GCDAsyncSocket> weakSelf = weak_from_this();
    std::weak_ptr<Source> weakSource = source;
    source->setEventHandler([weakSelf, weakSource, fd] {
        auto self = weakSelf.lock();
        auto source = weakSource.lock();
        if (!self || !source || source->isCancelled()) return;
        // No count of pending connections on Linux: accept until the queue is empty.
        while (self->doAccept(fd, source)) {
        }
    });
    source->resume();
}

namespace {
// How long a listener stops accepting when the process or the system has no descriptor (or
// memory) left for a new connection. The connections wait in the listen queue meanwhile.
constexpr double kAcceptPauseSeconds = 0.5;
}  // namespace

// Out of descriptors the pending connection cannot be taken, so the listening descriptor
// stays readable and its source would fire again at once, round after round, at full speed.
// The source rests instead and tries again later on the socket queue.
void GCDAsyncSocket::pauseAccepting(const dispatch::SourcePtr& source, int error) {
    // Logged once per run of failures. A successful accept in doAccept clears acceptPauseLogged_,
    // so the next run of failures logs again.
    if (!acceptPauseLogged_) {
        ServerLog("GCDAsyncSocket: cannot accept a connection (%s); accepting pauses for %.1f s at a time until "
                  "it succeeds",
                  std::strerror(error), kAcceptPauseSeconds);
        acceptPauseLogged_ = true;
    }
    // Suspended here and resumed by the timer, so each pause is exactly one suspend matched by one
    // resume.
    source->suspend();
    // The source itself is kept, so that this resume balances the suspension even when the
    // listener was closed meanwhile (a cancelled source finishes its cancellation then).
    socketQueue_->after(kAcceptPauseSeconds, [source] { source->resume(); });
}

bool GCDAsyncSocket::hasDelegateFor(const char* action, ErrorPtr* error) const {
    if (!delegate_.lock()) {
        *error = socket_errors::badConfigError(std::string("Attempting to ") + action + " without a delegate. Set a delegate first.");
        return false;
    }
    if (!delegateQueue_) {
        *error = socket_errors::badConfigError(
            std::string("Attempting to ") + action + " without a delegate queue. Set a delegate queue first.");
        return false;
    }
    return true;
}

bool GCDAsyncSocket::isIdleFor(const char* action, ErrorPtr* error) const {
    if (flags_ & kSocketStarted) {
        *error = socket_errors::badConfigError(
            std::string("Attempting to ") + action + " while connected or accepting connections. Disconnect first.");
        return false;
    }
    return true;
}

// The checks run in order: a delegate and queue, at least one enabled family, then an idle socket.
// Queued reads and writes are dropped before any address is looked up.
bool GCDAsyncSocket::acceptImpl(const std::string& interface, uint16_t port, ErrorPtr* error) {
    if (!hasDelegateFor("accept", error)) return false;
    const bool v4Disabled = (config_ & kIPv4Disabled) != 0;
    const bool v6Disabled = (config_ & kIPv6Disabled) != 0;
    if (v4Disabled && v6Disabled) {
        *error = socket_errors::badConfigError(
            "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
        return false;
    }
    if (!isIdleFor("accept", error)) return false;
    dropQueuedReadsAndWrites();

    Bytes address4, address6;
    // Either address may come back empty when the interface lacks that family.
    getInterfaceAddress(&address4, &address6, interface, port);
    if (address4.empty() && address6.empty()) {
        *error = socket_errors::badParamError(
            "Unknown interface. Specify valid interface by name (e.g. \"en1\") or IP address.");
        return false;
    }
    if (v4Disabled && address6.empty()) {
        *error = socket_errors::badParamError("IPv4 has been disabled and specified interface doesn't support IPv6.");
        return false;
    }
    if (v6Disabled && address4.empty()) {
        *error = socket_errors::badParamError("IPv6 has been disabled and specified interface doesn't support IPv4.");
        return false;
    }
    const bool enableIPv4 = !v4Disabled && !address4.empty();
    const bool enableIPv6 = !v6Disabled && !address6.empty();

    // With port 0 the system chooses the IPv4 port and IPv6 takes the same one; another
    // program may hold that port on IPv6 alone, so a few other choices are tried before the
    // bind error is reported.
    const int attempts = enableIPv4 && enableIPv6 && port == 0 ? 8 : 1;
    // Each round opens IPv4 afresh, so with port 0 the system picks a new port, and IPv6 is then
    // bound to that same port. If IPv6 reports EADDRINUSE, IPv4 is closed and the round repeats,
    // up to 8 rounds. Any other failure, or an IPv4 failure, returns at once with *error set.
    for (int attempt = 1;; ++attempt) {
        if (enableIPv4) {
            socket4FD_ = createListeningSocket(AF_INET, address4, error);
            if (socket4FD_ == -1) return false;
        }
        if (!enableIPv6) break;
        if (enableIPv4 && port == 0) {
            // Both families on the one port the system chose for IPv4.
            auto* a6 = reinterpret_cast<sockaddr_in6*>(address6.data());
            a6->sin6_port = htons(portOfName(socket4FD_, false, AF_INET));
        }
        socket6FD_ = createListeningSocket(AF_INET6, address6, error);
        if (socket6FD_ != -1) break;
        if (socket4FD_ != -1) {
            ::close(socket4FD_);
            socket4FD_ = -1;
        }
        // An NSPOSIXErrorDomain error with code EADDRINUSE means the port is taken. *error is
        // cleared before the retry, so a later success leaves no stale error behind.
        const bool taken = *error && (*error)->domain == "NSPOSIXErrorDomain" && (*error)->code == EADDRINUSE;
        if (!taken || attempt >= attempts) return false;
        *error = nullptr;
    }
    // Sources start only after every needed descriptor is bound. kSocketStarted then makes
    // isIdleFor refuse another accept and lets closeWithError notify the delegate.
    if (enableIPv4) startAcceptSource(socket4FD_, accept4Source_);
    if (enableIPv6) startAcceptSource(socket6FD_, accept6Source_);
    flags_ |= kSocketStarted;
    return true;
}

bool GCDAsyncSocket::acceptOnUrl(const std::string& url, ErrorPtr* error) {
    bool result = false;
    ErrorPtr err;
    runSync([&] { result = acceptOnUrlImpl(url, &err); });
    if (!result && error) *error = err;
    return result;
}

// The same delegate and idle checks as acceptImpl, without the family rules.
bool GCDAsyncSocket::acceptOnUrlImpl(const std::string& url, ErrorPtr* error) {
    if (!hasDelegateFor("accept", error)) return false;
    if (!isIdleFor("accept", error)) return false;
    dropQueuedReadsAndWrites();

    const Bytes address = getInterfaceAddressFromUrl(url);
    if (address.empty()) {
        *error = socket_errors::badParamError(
            "Invalid unix domain url. Specify a valid file url that does not exist (e.g. \"file:///tmp/socket\")");
        return false;
    }
    sockaddr_un un{};
    std::memcpy(&un, address.data(), address.size());
    // A socket left behind by an earlier listener is removed; any other file is not ours to
    // delete, so the call fails and leaves it as it is.
    struct stat info {};
    // lstat does not follow links, so a symbolic link at the path counts as a non-socket file and
    // stops the call. A missing file passes.
    if (::lstat(un.sun_path, &info) == 0 && (!S_ISSOCK(info.st_mode) || ::unlink(un.sun_path) != 0)) {
        *error = socket_errors::otherError("Could not remove previous unix domain socket at given url.");
        return false;
    }

    // SOCK_NONBLOCK at creation does the job of the fcntl call in createListeningSocket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *error = socket_errors::errnoErrorWithReason("Error in socket() function");
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(address.data()), socklen_t(address.size())) == -1) {
        *error = socket_errors::errnoErrorWithReason("Error in bind() function");
        ::close(fd);
        return false;
    }
    // A failed listen unlinks the socket file that bind created; a failed bind has created none.
    if (::listen(fd, 1024) == -1) {
        *error = socket_errors::errnoErrorWithReason("Error in listen() function");
        ::close(fd);
        ::unlink(un.sun_path);
        return false;
    }
    socketUN_ = fd;
    // closeWithError later unlinks the path kept here.
    socketUrl_ = urlFromSockaddrUN(&un);
    startAcceptSource(socketUN_, acceptUNSource_);
    flags_ |= kSocketStarted;
    return true;
}

// Returns true while the accept loop should go on: after a connection is handed off, or after
// ECONNABORTED or EINTR. EAGAIN and every other error end the round. EMFILE, ENFILE, ENOBUFS and
// ENOMEM also pause the source. The address length depends on which listening descriptor this is.
bool GCDAsyncSocket::doAccept(int listenFD, const dispatch::SourcePtr& source) {
    sockaddr_storage storage{};
    socklen_t length = listenFD == socket4FD_   ? socklen_t(sizeof(sockaddr_in))
                       : listenFD == socket6FD_ ? socklen_t(sizeof(sockaddr_in6))
                                                : socklen_t(sizeof(sockaddr_un));
    // Non-blocking and close-on-exec from the start (accepted sockets inherit neither).
    int childFD = ::accept4(listenFD, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (childFD == -1) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) pauseAccepting(source, error);
        // A connection that was reset while it waited is gone; the next one may be there.
        return error == ECONNABORTED || error == EINTR;
    }
    acceptPauseLogged_ = false;
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&storage);
    // accept4 may report a longer length than the buffer when the address was truncated, so the
    // copy is clamped to the storage.
    Bytes address(raw, raw + std::min<size_t>(length, sizeof storage));
    const int family = listenFD == socket4FD_ ? AF_INET : listenFD == socket6FD_ ? AF_INET6 : AF_UNIX;
    // SIGPIPE: every write of the socket passes MSG_NOSIGNAL (Linux has no socket option).

    if (!delegateQueue_) {
        // Nobody would take the connection: close it rather than leave it open unowned.
        ::close(childFD);
        return true;
    }
    std::shared_ptr<GCDAsyncSocketDelegate> delegate = delegate_.lock();
    GCDAsyncSocketPtr self = shared_from_this();
    // The child is built on the delegate queue. The delegate, if any, may supply the child's
    // socket queue. The child gets the listener's delegate queue, the descriptor in its family's
    // field, and the started and connected flags. Its sources are set up on its own queue, which
    // may happen before or after the delegate hears of the child.
    delegateQueue_->async([delegate, address = std::move(address), self, childFD, family] {
        QueuePtr childQueue;
        if (delegate) childQueue = delegate->newSocketQueueForConnectionFromAddress(address, self);
        GCDAsyncSocketPtr child = initWithDelegate(delegate, self->delegateQueue(), childQueue);
        if (family == AF_INET) child->socket4FD_ = childFD;
        else if (family == AF_INET6) child->socket6FD_ = childFD;
        else child->socketUN_ = childFD;
        child->flags_ = kSocketStarted | kConnected;
        child->socketQueue_->async([child, childFD] { child->setupReadAndWriteSourcesForNewlyConnectedSocket(childFD); });
        if (delegate) delegate->socketDidAcceptNewSocket(self, child);
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// Closing

void GCDAsyncSocket::closeWithError(const ErrorPtr& error) {
    if (!isOnCorrectQueue()) socketProgrammingError("Must be dispatched on socketQueue");
    endConnectTimeout();
    // Attempts still under way: their descriptors are closed below with the others.
    cancelConnectSources();
    if (currentRead_) endCurrentRead();
    if (currentWrite_) endCurrentWrite();
    dropDeadline(readDeadline_);
    dropDeadline(writeDeadline_);
    dropQueuedReadsAndWrites();
    preBuffer_.reset();
    if (sslPreBuffer_) sslPreBuffer_->reset();
    lastSSLHandshakeError_ = 0;
    sslErrCode_ = 0;
    if (handshakeTimer_) {
        handshakeTimer_->cancel();
        handshakeTimer_.reset();
    }
    if (sslContext_) {
        sslContext_->close();
        sslContext_.reset();
    }
    sslPreBuffer_.reset();

    // Listening descriptors close here, once their sources are cancelled (cancelling takes
    // them out of the event set at once), so that the port is free when disconnect returns.
    for (auto* source : {&accept4Source_, &accept6Source_, &acceptUNSource_}) {
        if (*source) {
            (*source)->cancel();
            source->reset();
        }
    }
    // A connected socket's read and write sources are each resumed after being cancelled, the same
    // pairing pauseAccepting relies on. This way a suspended source can finish cancelling. The
    // descriptor fields are set to -1 without closing them here.
    if (readSource_ || writeSource_) {
        if (readSource_) {
            readSource_->cancel();
            resumeReadSource();
            readSource_.reset();
        }
        if (writeSource_) {
            writeSource_->cancel();
            resumeWriteSource();
            writeSource_.reset();
        }
        // The connection's sources close its descriptor once both have been cancelled.
        socket4FD_ = socket6FD_ = socketUN_ = -1;
    } else {
        // With no read or write source, as for a listener, the descriptors are closed directly.
        for (int* fd : {&socket4FD_, &socket6FD_}) {
            if (*fd != -1) {
                ::close(*fd);
                *fd = -1;
            }
        }
        if (socketUN_ != -1) {
            ::close(socketUN_);
            socketUN_ = -1;
            if (!socketUrl_.empty()) {
                std::string path = socketUrl_.rfind("file://", 0) == 0 ? socketUrl_.substr(7) : socketUrl_;
                ::unlink(path.c_str());
            }
            socketUrl_.clear();
        }
    }

    // The flags are saved before being zeroed, so the notification below still sees whether the
    // socket had started.
    const uint32_t oldFlags = flags_;
    socketFDBytesAvailable_ = 0;
    flags_ = 0;
    sslWriteCachedLength_ = 0;

    if (oldFlags & kSocketStarted) {
        GCDAsyncSocketPtr self = (oldFlags & kDealloc) ? nullptr : shared_from_this();
        notifyDelegate([self, error](GCDAsyncSocketDelegate& d) { d.socketDidDisconnect(self, error); });
    }
}

// Does nothing, and tells the delegate nothing, unless the socket has started.
void GCDAsyncSocket::disconnect() {
    runSync([this] {
        if (flags_ & kSocketStarted) closeWithError(nullptr);
    });
}

// Queued even when called on the socket queue. The forbidding flag is set along with the chosen
// bits. maybeClose then closes at once if the chosen sides are already idle; otherwise nothing
// closes here.
void GCDAsyncSocket::disconnectAfter(uint32_t bits) {
    socketQueue_->async([self = shared_from_this(), bits] {
        if (self->flags_ & kSocketStarted) {
            self->flags_ |= kForbidReadsWrites | bits;
            self->maybeClose();
        }
    });
}

void GCDAsyncSocket::disconnectAfterReading() { disconnectAfter(kDisconnectAfterReads); }
void GCDAsyncSocket::disconnectAfterWriting() { disconnectAfter(kDisconnectAfterWrites); }
void GCDAsyncSocket::disconnectAfterReadingAndWriting() { disconnectAfter(kDisconnectAfterReads | kDisconnectAfterWrites); }

// With reads only, the socket closes once no read is current or queued. With both bits, it closes
// once neither side has one. With writes only, it closes once the write side is idle. With neither
// bit, nothing happens.
void GCDAsyncSocket::maybeClose() {
    if (!isOnCorrectQueue()) socketProgrammingError("Must be dispatched on socketQueue");
    bool shouldClose = false;
    if (flags_ & kDisconnectAfterReads) {
        if (readQueue_.empty() && !currentRead_) {
            if (flags_ & kDisconnectAfterWrites) {
                if (writeQueue_.empty() && !currentWrite_) shouldClose = true;
            } else {
                shouldClose = true;
            }
        }
    } else if (flags_ & kDisconnectAfterWrites) {
        if (writeQueue_.empty() && !currentWrite_) shouldClose = true;
    }
    if (shouldClose) closeWithError(nullptr);
}

// ---------------------------------------------------------------------------------------------
// State and address queries

bool GCDAsyncSocket::isDisconnected() const {
    bool r = false;
    runSync([&] { r = (flags_ & kSocketStarted) == 0; });
    return r;
}
bool GCDAsyncSocket::isConnected() const {
    bool r = false;
    runSync([&] { r = (flags_ & kConnected) != 0; });
    return r;
}
bool GCDAsyncSocket::isIPv4() const {
    bool r = false;
    runSync([&] { r = socket4FD_ != -1; });
    return r;
}
bool GCDAsyncSocket::isIPv6() const {
    bool r = false;
    runSync([&] { r = socket6FD_ != -1; });
    return r;
}
bool GCDAsyncSocket::isSecure() const {
    bool r = false;
    runSync([&] { r = (flags_ & kSocketSecure) != 0; });
    return r;
}

// Reports true when there is no descriptor or the socket is not connected. Otherwise a
// zero-timeout poll for POLLRDHUP, the Linux event for the peer shutting down its writing, also
// counts hang-up, error and invalid descriptor as closed.
bool GCDAsyncSocket::peerHasClosed() const {
    bool r = true;
    runSync([&] {
        int fd = socket4FD_ != -1 ? socket4FD_ : socket6FD_ != -1 ? socket6FD_ : socketUN_;
        if (fd == -1 || !(flags_ & kConnected)) return;
        pollfd p{fd, POLLRDHUP, 0};
        r = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    });
    return r;
}

// IPv4 is checked first. A Unix socket gives an empty host here and port 0 from the port queries.
std::string GCDAsyncSocket::connectedHost() const {
    std::string r;
    runSync([&] {
        if (socket4FD_ != -1) r = hostOfName(socket4FD_, true, AF_INET);
        else if (socket6FD_ != -1) r = hostOfName(socket6FD_, true, AF_INET6);
    });
    return r;
}
uint16_t GCDAsyncSocket::connectedPort() const {
    uint16_t r = 0;
    runSync([&] {
        if (socket4FD_ != -1) r = portOfName(socket4FD_, true, AF_INET);
        else if (socket6FD_ != -1) r = portOfName(socket6FD_, true, AF_INET6);
    });
    return r;
}
std::string GCDAsyncSocket::localHost() const {
    std::string r;
    runSync([&] {
        if (socket4FD_ != -1) r = hostOfName(socket4FD_, false, AF_INET);
        else if (socket6FD_ != -1) r = hostOfName(socket6FD_, false, AF_INET6);
    });
    return r;
}
uint16_t GCDAsyncSocket::localPort() const {
    uint16_t r = 0;
    runSync([&] {
        if (socket4FD_ != -1) r = portOfName(socket4FD_, false, AF_INET);
        else if (socket6FD_ != -1) r = portOfName(socket6FD_, false, AF_INET6);
    });
    return r;
}
// Only a peer whose address extends past the sun_path offset, that is a named one, yields a URL;
// otherwise the result is empty.
std::string GCDAsyncSocket::connectedUrl() const {
    std::string r;
    runSync([&] {
        if (socketUN_ == -1) return;
        Bytes a = addressOfName(socketUN_, true);
        if (a.size() > offsetof(sockaddr_un, sun_path)) {
            sockaddr_un un{};
            std::memcpy(&un, a.data(), std::min(a.size(), sizeof un));
            r = urlFromSockaddrUN(&un);
        }
    });
    return r;
}
// Unlike the host queries, when both descriptors are set the IPv6 address wins, because it is
// assigned last.
Bytes GCDAsyncSocket::connectedAddress() const {
    Bytes r;
    runSync([&] {
        if (socket4FD_ != -1) r = addressOfName(socket4FD_, true);
        if (socket6FD_ != -1) r = addressOfName(socket6FD_, true);
    });
    return r;
}
Bytes GCDAsyncSocket::localAddress() const {
    Bytes r;
    runSync([&] {
        if (socket4FD_ != -1) r = addressOfName(socket4FD_, false);
        if (socket6FD_ != -1) r = addressOfName(socket6FD_, false);
    });
    return r;
}

// Each family-specific query gives an empty string or 0 when that family's descriptor is -1.
std::string GCDAsyncSocket::connectedHost4() const { std::string r; runSync([&] { if (socket4FD_ != -1) r = hostOfName(socket4FD_, true, AF_INET); }); return r; }
std::string GCDAsyncSocket::connectedHost6() const { std::string r; runSync([&] { if (socket6FD_ != -1) r = hostOfName(socket6FD_, true, AF_INET6); }); return r; }
uint16_t GCDAsyncSocket::connectedPort4() const { uint16_t r = 0; runSync([&] { if (socket4FD_ != -1) r = portOfName(socket4FD_, true, AF_INET); }); return r; }
uint16_t GCDAsyncSocket::connectedPort6() const { uint16_t r = 0; runSync([&] { if (socket6FD_ != -1) r = portOfName(socket6FD_, true, AF_INET6); }); return r; }
std::string GCDAsyncSocket::localHost4() const { std::string r; runSync([&] { if (socket4FD_ != -1) r = hostOfName(socket4FD_, false, AF_INET); }); return r; }
std::string GCDAsyncSocket::localHost6() const { std::string r; runSync([&] { if (socket6FD_ != -1) r = hostOfName(socket6FD_, false, AF_INET6); }); return r; }
uint16_t GCDAsyncSocket::localPort4() const { uint16_t r = 0; runSync([&] { if (socket4FD_ != -1) r = portOfName(socket4FD_, false, AF_INET); }); return r; }
uint16_t GCDAsyncSocket::localPort6() const { uint16_t r = 0; runSync([&] { if (socket6FD_ != -1) r = portOfName(socket6FD_, false, AF_INET6); }); return r; }

}  // namespace telvo
