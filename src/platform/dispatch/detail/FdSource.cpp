/*
 * Binds a dispatch source to the event loop. Activation adds a watch on the descriptor, each state
 * change tells the loop the interest the source wants now, and a readiness report (onReady) works
 * out the event's data and hands it to the source base for delivery. toldInterest_ tracks what the
 * loop holds, so repeated state changes make no extra calls. When the event thread serves the
 * source's queue, delivery waits until the lock is released and then runs on this thread if the
 * queue is idle, or is queued otherwise. Signal sources own their signalfd and close it on cancel
 * or destruction.
 */
#include "platform/dispatch/detail/FdSource.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

namespace telvo::dispatch::detail {

FdSource::FdSource(Kind kind, int fd, int handle, QueuePtr queue)
    : SourceBase(std::move(queue), handle), kind_(kind), fd_(fd) {}

FdSource::~FdSource() {
    // Removing the watch first stops the loop from calling onReady on a source that is going away.
    if (watch_) EventLoop::instance().remove(watch_);
    if (kind_ == Kind::Signal && fd_ >= 0) close(fd_);
}

// Read and Signal sources wait for input and Write sources wait for room to write.
uint32_t FdSource::interest() const { return kind_ == Kind::Write ? EPOLLOUT : EPOLLIN; }

void FdSource::activateLocked() {
    if (fd_ < 0) return;
    // The loop holds only a weak reference, so a watch never keeps the source alive.
    std::weak_ptr<FdSource> weak = std::static_pointer_cast<FdSource>(shared_from_this());
    // Sources of queues the event thread serves run their handlers inside onReady, mostly.
    watch_ = EventLoop::instance().add(fd_, weak, queue_->servedByEventThread());
}

void FdSource::stateChangedLocked() {
    if (!watch_) return;
    // A source that is not watching is told 0, so the loop stops reporting its descriptor until it
    // watches again.
    const uint32_t wanted = watchingLocked() ? interest() : 0;
    if (wanted == toldInterest_) return;
    EventLoop::instance().setInterest(watch_, wanted);
    toldInterest_ = wanted;
}

void FdSource::cancelLocked() {
    if (watch_) EventLoop::instance().remove(watch_);
    watch_ = {};
    toldInterest_ = 0;
    if (kind_ == Kind::Signal && fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// With deferDelivery_ set, deliverLocked only marks deliveryDeferred_. The handler then runs after
// mutex_ is released, either right here through runIfIdle or by being queued.
void FdSource::onReady(uint32_t events) {
    bool runHere = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        toldInterest_ = 0;  // the report cleared it
        deferDelivery_ = queue_->servedByEventThread();
        readyLocked(events);
        deferDelivery_ = false;
        runHere = std::exchange(deliveryDeferred_, false);
    }
    if (runHere) deliverHereOrQueue();
}

void FdSource::readyLocked(uint32_t events) {
    if (!watchingLocked()) return;  // whoever changed the state arms the watch again
    size_t data = 1;
    switch (kind_) {
        case Kind::Read: {
            int available = 0;
            // FIONREAD gives the bytes waiting, and a negative count is clamped to 0.
            if (ioctl(fd_, FIONREAD, &available) == 0) {
                data = available > 0 ? static_cast<size_t>(available) : 0;
            } else {
                // Listening sockets have no byte count: report the pending connection.
                data = (events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN) ? 0 : 1;
            }
            break;
        }
        case Kind::Write:
            data = 1;
            break;
        case Kind::Signal: {
            signalfd_siginfo info[8];
            size_t count = 0;
            // Drains every queued siginfo, 8 at a time, until a read returns 0 or fails. For
            // example, reads of 8 and then 3 records give a count of 11.
            for (;;) {
                ssize_t n = read(fd_, info, sizeof info);
                if (n <= 0) break;
                count += static_cast<size_t>(n) / sizeof(signalfd_siginfo);
            }
            // If no signal was read, no event is raised, but the watch is still re-armed.
            if (count == 0) {
                stateChangedLocked();
                return;
            }
            // With accumulate set, signals add to any count not yet delivered, for example 2 then
            // 3 gives 5.
            eventLocked(count, true);
            stateChangedLocked();
            return;
        }
    }
    eventLocked(data, false);
    stateChangedLocked();
}

}  // namespace telvo::dispatch::detail
