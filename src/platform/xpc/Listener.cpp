// Listening on a service socket and handing callers to the delegate.
#include "platform/xpc/Listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include "platform/fs/Root.h"
#include "platform/process/BoundedCall.h"
#include "platform/xpc/InheritedSocket.h"
#include "platform/xpc/Log.h"
#include "platform/xpc/RunFolder.h"

namespace telvo::xpc {

ListenerPtr Listener::create(const std::string& serviceName) { return ListenerPtr(new Listener(serviceName)); }

Listener::Listener(std::string serviceName)
    : serviceName_(std::move(serviceName)),
      path_(Connection::servicePath(serviceFolderForThisProcess(), serviceName_)),
      queue_(dispatch::Queue::createSerial("xpc.listener." + serviceName_)) {}

Listener::~Listener() {
    stopListening();
    // Nothing runs on the queue for this listener any more (each run holds it).
    closeWaiting();
}

void Listener::setDelegate(const std::shared_ptr<ListenerDelegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

std::vector<ConnectionPtr> Listener::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ConnectionPtr> live;
    for (const auto& c : connections_)
        if (!c->isInvalidated()) live.push_back(c);
    return live;
}

ErrorPtr Listener::resume() {
    auto posix = [&](int err, const std::string& what) {
        return makeError("NSPOSIXErrorDomain", err, what + ": " + std::strerror(err));
    };
    if (int inherited = inheritedListeningDescriptor(serviceName_); inherited >= 0) {
        startSource(inherited, true);
        return nullptr;
    }
    bool system = geteuid() == 0;
    std::string folder = serviceFolderForThisProcess();
    if (ErrorPtr e = prepareRunFolder(folder, system ? 0755 : 0700)) return e;
    std::string host = fs::resolve(path_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (host.size() >= sizeof address.sun_path) return posix(ENAMETOOLONG, host);
    host.copy(address.sun_path, host.size());
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (f < 0) return posix(errno, "socket");
    struct stat st{};
    if (lstat(host.c_str(), &st) == 0) {
        // A socket nobody answers on is left from an earlier run; anything else stays.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool stale = S_ISSOCK(st.st_mode) && probe >= 0 &&
                     ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                     errno == ECONNREFUSED;
        if (probe >= 0) ::close(probe);
        if (stale) ::unlink(host.c_str());
    }
    if (::bind(f, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        ::close(f);
        return posix(err, "bind " + host);
    }
    // Anyone may connect; each service decides whom it serves by the caller's credentials.
    ::chmod(host.c_str(), 0666);
    if (::listen(f, 64) != 0) {
        int err = errno;
        ::close(f);
        ::unlink(host.c_str());
        return posix(err, "listen " + host);
    }
    startSource(f, false);
    return nullptr;
}

void Listener::startSource(int f, bool adopted) {
    // Accepted sockets inherit it: each message is read with its sender's credentials.
    int on = 1;
    if (::setsockopt(f, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        log("cannot ask for senders' credentials on " + serviceName_ + ": " + std::strerror(errno));
    std::weak_ptr<Listener> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = f;
    adopted_ = adopted;
    source_ = dispatch::Source::createRead(f, queue_);
    source_->setEventHandler([weak] {
        if (auto self = weak.lock()) self->acceptPending();
    });
    source_->resume();
}

bool Listener::adopted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return adopted_;
}

void Listener::acceptPending() {
    std::optional<uid_t> served;
    for (;;) {
        int listenFd;
        std::shared_ptr<ListenerDelegate> delegate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listenFd = fd_;
            delegate = delegate_.lock();
        }
        if (listenFd < 0) {
            closeWaiting();
            return;
        }
        const bool newestFirst = delegate && delegate->keepsNewestConnectionOfEachUser();
        // What came during the last check is taken in before the next turn, and the user just
        // served goes behind those that came meanwhile.
        drain(listenFd, served, newestFirst);
        if (served && waiting_.count(*served)) turns_.push_back(*served);
        served.reset();
        if (turns_.empty()) return;
        const uid_t uid = turns_.front();
        turns_.pop_front();
        ConnectionPtr connection;
        {
            std::deque<ConnectionPtr>& mine = waiting_[uid];
            if (newestFirst) {
                connection = std::move(mine.back());
                mine.pop_back();
            } else {
                connection = std::move(mine.front());
                mine.pop_front();
            }
            --waitingCount_;
        }
        const bool taken = offer(connection, delegate);
        auto mine = waiting_.find(uid);
        if (mine == waiting_.end()) continue;
        if (taken && newestFirst) {
            // Older than the one taken: it would only have replaced them.
            for (const ConnectionPtr& older : mine->second) older->invalidate();
            waitingCount_ -= mine->second.size();
            mine->second.clear();
        }
        if (mine->second.empty()) waiting_.erase(mine);
        served = uid;
    }
}

void Listener::drain(int listenFd, std::optional<uid_t> served, bool newestFirst) {
    for (int accepted = 0; accepted < kMostAcceptedAtOnce && waitingCount_ < kMostWaiting; ++accepted) {
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                log("accept on " + serviceName_ + " failed: " + std::strerror(errno));
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // The caller is pinned here, as it connected: the check is about that process.
        ConnectionPtr connection = Connection::accepted(serviceName_, c);
        // A user whose process's /proc files did not answer in time (lately) is refused here,
        // unchecked: its pinning was refused without reading them again.
        if (const PeerCredentials peer = connection->peerCredentials();
            (!peer.pidfd || !peer.pidfd->valid()) && process::boundedCallsRefused(peer.uid)) {
            connection->invalidate();
            continue;
        }
        {
            // Set before the delegate may resume it: it can end at once.
            std::weak_ptr<Listener> weak = weak_from_this();
            Connection* ending = connection.get();
            std::lock_guard<std::mutex> lock(connection->mutex_);
            connection->ended_ = [weak, ending] {
                if (auto self = weak.lock()) self->forget(ending);
            };
        }
        const uid_t uid = connection->peerCredentials().uid;
        auto [entry, fresh] = waiting_.try_emplace(uid);
        entry->second.push_back(std::move(connection));
        ++waitingCount_;
        if (fresh && uid != served) turns_.push_back(uid);
        if (newestFirst && entry->second.size() > kMostWaitingOfAUser) {
            entry->second.front()->invalidate();
            entry->second.pop_front();
            --waitingCount_;
        }
    }
}

bool Listener::offer(const ConnectionPtr& connection, const std::shared_ptr<ListenerDelegate>& delegate) {
    // The check may read the caller's /proc files, which a user can hold in the kernel: it is
    // made on a call bounded for the caller's user, and one not ended in time is a refusal.
    bool accepted = false;
    if (delegate) {
        auto self = shared_from_this();
        auto taken = std::make_shared<bool>(false);
        accepted = process::callBounded(
                       connection->peerCredentials().uid,
                       [self, delegate, connection, taken] { *taken = delegate->shouldAcceptNewConnection(*self, connection); },
                       process::BoundedKind::Check) == process::BoundedOutcome::Done &&
                   *taken;
    }
    if (!accepted) {
        connection->invalidate();
        return false;
    }
    // Only now is the caller sent the value that its messages must carry.
    connection->admitted();
    std::lock_guard<std::mutex> lock(mutex_);
    // One that has ended already is not kept: its forget(), which comes after it is marked
    // ended, may have run before this.
    if (!connection->isInvalidated()) connections_.push_back(connection);
    return true;
}

void Listener::closeWaiting() {
    for (auto& [uid, mine] : waiting_)
        for (const ConnectionPtr& connection : mine) connection->invalidate();
    waiting_.clear();
    turns_.clear();
    waitingCount_ = 0;
}

void Listener::forget(const Connection* ended) {
    ConnectionPtr last;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find_if(connections_.begin(), connections_.end(),
                              [ended](const ConnectionPtr& c) { return c.get() == ended; });
    if (found == connections_.end()) return;
    last = std::move(*found);
    connections_.erase(found);
}

void Listener::invalidate() {
    if (!stopListening()) return;
    // The connections accepted and not yet offered go with the socket, as its backlog would.
    std::weak_ptr<Listener> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) self->closeWaiting();
    });
}

bool Listener::stopListening() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return false;
    int f = fd_;
    fd_ = -1;
    if (!adopted_) ::unlink(fs::resolve(path_).c_str());
    if (source_) {
        source_->setCancelHandler([f] { ::close(f); });
        source_->cancel();
        source_.reset();
    } else {
        ::close(f);
    }
    return true;
}

}  // namespace telvo::xpc
