#pragma once
// The service end of the XPC stand-in: a Unix stream socket named after the service, in
// kServiceFolder for root and in the user's own service folder for anyone else (under the
// file-system root). When the launcher handed this process a listening socket of that name
// (it made the socket and started the process on the first connection), the listener adopts
// it instead. Each caller becomes a Connection that the delegate may take (set its exported
// interface and handlers, resume it) or refuse.
//
// The delegate's check may be costly, so it is spent in turn by user: the listener accepts
// every connection waiting on the socket (the caller's credentials pinned there, nothing
// more), keeps them apart by the caller's user, and offers them to the delegate one user's
// at a time, each user that has one waiting offered one before any user's next, the user
// just served after those that came meanwhile. However many connections a user opens, another
// user's waits for at most one check of each other user's. Within a user, connections are
// offered in the order they came (but see keepsNewestConnectionOfEachUser). At most
// kMostWaiting wait accepted at once; beyond that the rest wait in the socket's backlog.
#include <sys/types.h>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "platform/Error.h"
#include "platform/dispatch/Source.h"
#include "platform/xpc/Connection.h"

namespace telvo::xpc {

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // True takes the connection (the delegate resumes it); false closes it.
    virtual bool shouldAcceptNewConnection(Listener& listener, const ConnectionPtr& connection) = 0;
    // True when the delegate holds one connection per user, each one it takes replacing that
    // user's older one. The listener then offers a user's newest waiting connection first, and
    // once the delegate took one, closes that user's older ones still waiting, unchecked (had
    // they been taken, the newer one would have replaced them); of a user's waiting
    // connections beyond kMostWaitingOfAUser the oldest is closed unchecked.
    virtual bool keepsNewestConnectionOfEachUser() const { return false; }
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Connections accepted and not yet offered to the delegate, of all users.
    static constexpr size_t kMostWaiting = 128;
    // A user's waiting connections when the delegate keeps the newest of each user.
    static constexpr size_t kMostWaitingOfAUser = 4;
    // Accepts between two offers, so that a caller connecting without pause cannot hold the
    // delegate off (the socket's backlog is 64).
    static constexpr int kMostAcceptedAtOnce = 128;

    static ListenerPtr create(const std::string& serviceName);
    ~Listener();

    const std::string& serviceName() const { return serviceName_; }
    void setDelegate(const std::shared_ptr<ListenerDelegate>& delegate);

    // Adopts the inherited socket, or makes the folder when needed and starts listening;
    // answers the error when it cannot.
    ErrorPtr resume();
    // Stops listening and removes the socket (an adopted one stays: it is the launcher's);
    // connections the delegate took go on, those still waiting for it are closed.
    void invalidate();
    bool adopted() const;

    // The connections taken and still alive. The listener holds each one it took until it
    // ends (peer gone, invalidated, refused), and no longer.
    std::vector<ConnectionPtr> connections() const;

private:
    explicit Listener(std::string serviceName);
    // Accepts what waits on the socket and offers the waiting connections to the delegate in
    // turn by user, until none waits (on the queue).
    void acceptPending();
    // Accepts into waiting_ what the socket holds, up to the bounds; a user seen for the first
    // time joins the turns, but for `served`, whose turn the caller settles.
    void drain(int listenFd, std::optional<uid_t> served, bool newestFirst);
    // Hands one connection to the delegate: taken (and sent its value) or closed.
    bool offer(const ConnectionPtr& connection, const std::shared_ptr<ListenerDelegate>& delegate);
    // Closes every waiting connection unchecked (on the queue, or once the listener is going).
    void closeWaiting();
    // The socket closed (and removed unless adopted); false when it was already.
    bool stopListening();
    // A connection it took has ended: let go of it (on that connection's queue).
    void forget(const Connection* ended);

    void startSource(int fd, bool adopted);

    std::string serviceName_;
    std::string path_;
    bool adopted_ = false;
    dispatch::QueuePtr queue_;
    dispatch::SourcePtr source_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::weak_ptr<ListenerDelegate> delegate_;
    std::vector<ConnectionPtr> connections_;
    // Accepted, not yet offered (the queue's alone): each user's in the order they came, and the
    // users in the order of their next turn.
    std::map<uid_t, std::deque<ConnectionPtr>> waiting_;
    std::deque<uid_t> turns_;
    size_t waitingCount_ = 0;
};

}  // namespace telvo::xpc
