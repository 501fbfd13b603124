#include "platform/dispatch/detail/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include "platform/dispatch/detail/MainQueue.h"
#include "platform/dispatch/detail/Threads.h"

namespace telvo::dispatch::detail {

EventLoop& EventLoop::instance() {
    static EventLoop* loop = new EventLoop();
    return *loop;
}

EventLoop::EventLoop() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) std::fprintf(stderr, "dispatch: epoll_create1 failed: %s\n", std::strerror(errno));
    startThread("telvo-io", [this] { threadMain(); });
}

EventLoop::WatchId EventLoop::add(int fd, std::weak_ptr<FdWatcher> watcher, bool handlesOnThisThread) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    auto [it, inserted] = descriptors_.try_emplace(fd);
    Descriptor& descriptor = it->second;
    if (inserted) {
        descriptor.fd = fd;
        descriptor.key = nextId_++;
        keys_[descriptor.key] = &descriptor;
    } else {
        descriptor.unsure = true;
    }
    descriptor.watches.push_back(Watch{id, std::move(watcher), 0, handlesOnThisThread});
    ++watchCount_;
    return WatchId{&descriptor, id};
}

void EventLoop::setInterest(WatchId watch, uint32_t events) {
    if (!watch) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Descriptor& descriptor = *watch.descriptor;
    for (Watch& w : descriptor.watches) {
        if (w.id != watch.id) continue;
        if (w.interest == events) return;
        w.interest = events;
        updateLocked(descriptor, false);
        return;
    }
}

void EventLoop::remove(WatchId watch) {
    std::weak_ptr<FdWatcher> dropped;
    if (!watch) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Descriptor& descriptor = *watch.descriptor;
    auto& list = descriptor.watches;
    auto w = std::find_if(list.begin(), list.end(), [&](const Watch& x) { return x.id == watch.id; });
    if (w == list.end()) return;
    dropped = std::move(w->watcher);
    list.erase(w);
    --watchCount_;
    if (list.empty()) {
        if (descriptor.inSet) control(EPOLL_CTL_DEL, descriptor.fd, nullptr);
        keys_.erase(descriptor.key);
        descriptors_.erase(descriptor.fd);
    } else {
        updateLocked(descriptor, false);
    }
}

int EventLoop::control(int op, int fd, epoll_event* event) {
    controls_.fetch_add(1, std::memory_order_relaxed);
    return epoll_ctl(epoll_, op, fd, event);
}

size_t EventLoop::watchCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return watchCount_;
}

uint32_t EventLoop::wantedLocked(const Descriptor& descriptor) const {
    uint32_t wanted = 0;
    for (const Watch& w : descriptor.watches) wanted |= w.interest;
    return wanted;
}

bool EventLoop::oneShotLocked(const Descriptor& descriptor) const {
    for (const Watch& w : descriptor.watches)
        if (w.interest && !w.handlesOnThisThread) return true;
    return false;
}

void EventLoop::updateLocked(Descriptor& descriptor, bool dropUnwanted) {
    const uint32_t wanted = wantedLocked(descriptor);
    const bool oneShot = wanted == 0 || oneShotLocked(descriptor);
    if (descriptor.inSet && !descriptor.unsure) {
        if (wanted == descriptor.armed && (oneShot == descriptor.oneShot || wanted == 0)) return;
        // Armed level-triggered for all that is wanted and maybe more: what nobody wants any
        // more is dropped when the kernel reports it, not now.
        if (!dropUnwanted && !descriptor.oneShot && (wanted & ~descriptor.armed) == 0) return;
    }
    // A descriptor nobody waits for stays in the set disarmed (at most one hang-up is reported
    // after that), rather than leaving and joining it again.
    epoll_event event{};
    // The peer's end of its stream concerns readers only: a writer waiting on a half-closed
    // connection would be told of it again and again.
    event.events = wanted | ((wanted & EPOLLIN) ? uint32_t(EPOLLRDHUP) : 0u) | (oneShot ? uint32_t(EPOLLONESHOT) : 0u);
    event.data.u64 = descriptor.key;
    int op = descriptor.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (control(op, descriptor.fd, &event) != 0) {
        if (op == EPOLL_CTL_MOD && errno == ENOENT) {
            // The number names another file now (the one registered was closed): the new one
            // gets a tag of its own, so that reports meant for the old one are not taken
            // for it.
            keys_.erase(descriptor.key);
            descriptor.key = nextId_++;
            keys_[descriptor.key] = &descriptor;
            event.data.u64 = descriptor.key;
            control(EPOLL_CTL_ADD, descriptor.fd, &event);
        } else if (op == EPOLL_CTL_ADD && errno == EEXIST) {
            control(EPOLL_CTL_MOD, descriptor.fd, &event);
        } else {
            std::fprintf(stderr, "dispatch: cannot watch descriptor %d: %s\n", descriptor.fd, std::strerror(errno));
        }
    }
    descriptor.inSet = true;
    descriptor.unsure = false;
    descriptor.armed = wanted;
    descriptor.oneShot = oneShot;
}

void EventLoop::threadMain() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    std::vector<std::shared_ptr<FdWatcher>> ready;
    for (;;) {
        int n = epoll_wait(epoll_, events, kBatch, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "dispatch: epoll_wait failed: %s\n", std::strerror(errno));
            return;
        }
        // Sessions' blocks queued on the main queue while this batch is handled wake the
        // main thread once, when the batch is done.
        MainQueue::WakeBatch batch;
        reports_.fetch_add(uint64_t(n), std::memory_order_relaxed);
        for (int i = 0; i < n; ++i) {
            const uint32_t got = events[i].events;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto key = keys_.find(events[i].data.u64);
                if (key == keys_.end()) continue;  // removed meanwhile
                Descriptor& descriptor = *key->second;
                // A one-shot report disarmed it.
                if (descriptor.oneShot) descriptor.armed = 0;
                for (Watch& watch : descriptor.watches) {
                    if (!watch.interest) continue;
                    bool hit = (got & watch.interest) || (got & (EPOLLHUP | EPOLLERR)) ||
                               ((watch.interest & EPOLLIN) && (got & EPOLLRDHUP));
                    if (!hit) continue;
                    watch.interest = 0;
                    if (auto watcher = watch.watcher.lock()) ready.push_back(std::move(watcher));
                }
                // Level-triggered and taken: the handlers arm it again as they run, for
                // nothing. Else the kernel is told what is still wanted (and, for a report
                // nobody took, that it is not).
                if (ready.empty() || descriptor.oneShot) updateLocked(descriptor, ready.empty());
            }
            for (auto& watcher : ready) watcher->onReady(got);
            // Released here, outside the lock: the last owner of a watcher may be this list.
            ready.clear();
        }
    }
}

}  // namespace telvo::dispatch::detail
