#pragma once
// The one thread that waits for descriptor readiness (epoll) on behalf of every read, write and
// signal source. Each watch names an interest; when its descriptor is ready the interest is
// cleared and the watcher told, and the watcher sets it again once its handler has run.
// Several watches may share a descriptor (a socket's read and write sources).
//
// A descriptor whose watchers all run their handlers on this thread stays armed (level-
// triggered) across a report: a handler that sets its interest again within the same turn
// costs no system call, and an interest nobody holds any more is dropped when the kernel
// reports it next. A descriptor with a watcher whose handler runs elsewhere is armed one-shot,
// so that it stays quiet until that handler has run.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct epoll_event;

namespace telvo::dispatch::detail {

class FdWatcher {
public:
    virtual ~FdWatcher() = default;
    // Runs on the event thread with no lock of the loop held.
    virtual void onReady(uint32_t events) = 0;
};

class EventLoop {
    struct Descriptor;

public:
    static EventLoop& instance();

    // A watch of a descriptor as add() answers it; valid until it is removed.
    struct WatchId {
        Descriptor* descriptor = nullptr;
        uint64_t id = 0;
        explicit operator bool() const { return id != 0; }
    };

    // A watch on `fd` with no interest yet. `handlesOnThisThread`: the watcher mostly runs its
    // handler inside onReady and sets its interest again there.
    WatchId add(int fd, std::weak_ptr<FdWatcher> watcher, bool handlesOnThisThread);
    // EPOLLIN, EPOLLOUT, or 0 for none.
    void setInterest(WatchId watch, uint32_t events);
    void remove(WatchId watch);
    size_t watchCount();
    // epoll_ctl calls made so far (for benchmarks and tests of the registrations' cost).
    uint64_t controlCount() const { return controls_.load(std::memory_order_relaxed); }
    // Reports taken from the kernel so far (a descriptor reported again and again shows here).
    uint64_t reportCount() const { return reports_.load(std::memory_order_relaxed); }

private:
    EventLoop();
    struct Watch {
        uint64_t id;
        std::weak_ptr<FdWatcher> watcher;
        uint32_t interest = 0;
        bool handlesOnThisThread = false;
    };
    // Its address is stable while it is in descriptors_ (a node of the map), that is while
    // it has a watch.
    struct Descriptor {
        int fd = -1;
        uint64_t key = 0;  // epoll's tag for this registration
        std::vector<Watch> watches;
        // What the kernel holds: the events armed (0: disarmed, reporting at most one
        // hang-up) and whether a report disarms them.
        uint32_t armed = 0;
        bool oneShot = true;
        bool inSet = false;  // added to the epoll set
        // Another watch joined: the descriptor may have been closed and its number reused,
        // so the next change is told to the kernel whatever it believes is armed.
        bool unsure = false;
    };
    uint32_t wantedLocked(const Descriptor& descriptor) const;
    bool oneShotLocked(const Descriptor& descriptor) const;
    // Tells the kernel what the watches want now. `dropUnwanted`: also disarm armed events
    // nobody wants (else they stay armed until reported).
    void updateLocked(Descriptor& descriptor, bool dropUnwanted);
    int control(int op, int fd, epoll_event* event);
    void threadMain();

    std::mutex mutex_;
    int epoll_ = -1;
    uint64_t nextId_ = 1;
    size_t watchCount_ = 0;
    std::unordered_map<int, Descriptor> descriptors_;
    std::unordered_map<uint64_t, Descriptor*> keys_;
    std::atomic<uint64_t> controls_{0};
    std::atomic<uint64_t> reports_{0};
};

}  // namespace telvo::dispatch::detail
