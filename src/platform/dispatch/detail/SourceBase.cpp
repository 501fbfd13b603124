/*
 * Keeps the lifecycle that every source shares. The resume that brings the suspend count to zero
 * activates the source once and puts it in a process-wide table that keeps it alive without an
 * owner. Events record pending data and are delivered by posting runEvent to the target queue,
 * with inFlight_ marking a delivery that is posted or running. Cancellation waits until nothing is
 * in flight and the source is not suspended, then drops the source from the table and posts the
 * cancel handler. All state is guarded by mutex_, and subclasses hook in through activateLocked,
 * cancelLocked and stateChangedLocked, which are called with the lock held.
 */
#include "platform/dispatch/detail/SourceBase.h"

#include <unordered_map>


namespace telvo::dispatch::detail {

namespace {
// Every resumed source that has not been cancelled yet, as the platform keeps them: alive
// without an owner, and reachable from here rather than only from themselves.
struct ActiveSources {
    std::mutex mutex;
    std::unordered_map<Source*, SourcePtr> sources;
};
ActiveSources& active() {
    // The table is allocated and never freed, so it stays usable by code that runs during static
    // destruction.
    static ActiveSources* sources = new ActiveSources();
    return *sources;
}
void retain(SourcePtr source) {
    auto& a = active();
    std::lock_guard<std::mutex> lock(a.mutex);
    Source* key = source.get();
    // retain is reached only once per source, behind activated_.
    a.sources.emplace(key, std::move(source));
}
SourcePtr release(Source* source) {
    auto& a = active();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.sources.find(source);
    // Returns null for a source that was never activated, so the source never entered the table.
    if (it == a.sources.end()) return nullptr;
    SourcePtr kept = std::move(it->second);
    a.sources.erase(it);
    return kept;
}
}  // namespace

SourceBase::SourceBase(QueuePtr queue, int handle) : queue_(std::move(queue)), handle_(handle) {}

void SourceBase::setEventHandlerImpl(Block handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the source is cancelled, new handlers are ignored. The handler is held by shared_ptr so
    // runEvent can copy it under the lock and call it outside.
    if (!cancelled_) eventHandler_ = handler ? std::make_shared<const Block>(std::move(handler)) : nullptr;
}

void SourceBase::setCancelHandlerImpl(Block handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelQueued_) cancelHandler_ = std::move(handler);
}

bool SourceBase::isCancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

void SourceBase::resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspendCount_ == 0) return;  // unbalanced resume: ignored
    // Suspensions nest. For example, after two suspends, one resume leaves the count at 1 and
    // returns here.
    if (--suspendCount_ > 0) return;
    if (cancelled_) {
        // A source cancelled while suspended gets its cancel handler from this final resume.
        cancelIfDueLocked();
        return;
    }
    if (!activated_) {
        activated_ = true;
        // The source is put in the table before the subclass starts watching, so a report can
        // always find it alive.
        retain(shared_from_this());
        activateLocked();
    }
    // First an event that arrived while suspended is delivered, then the subclass adjusts its
    // watch.
    deliverLocked();
    stateChangedLocked();
}

void SourceBase::suspend() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++suspendCount_;
    stateChangedLocked();
}

void SourceBase::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    cancelLocked();
    cancelIfDueLocked();
}

void SourceBase::eventLocked(size_t data, bool accumulate) {
    if (cancelled_) return;
    // Without accumulate, the latest data replaces any value not yet delivered.
    pendingData_ = accumulate ? pendingData_ + data : data;
    pendingEvent_ = true;
    deliverLocked();
}

void SourceBase::deliverLocked() {
    if (!pendingEvent_ || !watchingLocked()) return;
    inFlight_ = true;
    if (deferDelivery_) {
        deliveryDeferred_ = true;
        return;
    }
    // self keeps the source alive until the posted block has run.
    auto self = std::static_pointer_cast<SourceBase>(shared_from_this());
    queue_->async([self] { self->runEvent(); });
}

void SourceBase::deliverHereOrQueue() {
    auto self = std::static_pointer_cast<SourceBase>(shared_from_this());
    // runIfIdle runs the block during the call or not at all, so capturing self by reference is
    // enough. If it declines, a copy is queued instead.
    if (queue_->runIfIdle([&self] { self->runEvent(); })) return;
    queue_->async([self] { self->runEvent(); });
}

void SourceBase::runEvent() {
    std::shared_ptr<const Block> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cancelled_) {
            inFlight_ = false;
            pendingEvent_ = false;
            cancelIfDueLocked();
            return;
        }
        if (suspendCount_ > 0) {
            inFlight_ = false;
            // A suspended source drops the event, except a source that keeps events while
            // suspended, which holds it until resume.
            if (!keepsEventWhileSuspended()) pendingEvent_ = false;
            stateChangedLocked();
            return;
        }
        // Published with release ordering, so the handler reads the data of this event.
        data_.store(pendingData_, std::memory_order_release);
        pendingData_ = 0;
        pendingEvent_ = false;
        handler = eventHandler_;
    }
    // The handler runs without the lock, so it may suspend, cancel or replace handlers on this
    // source.
    if (handler) (*handler)();
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_ = false;
    if (cancelled_) {
        cancelIfDueLocked();
        return;
    }
    // An event that arrived while the handler ran is delivered now.
    deliverLocked();
    stateChangedLocked();
}

void SourceBase::cancelIfDueLocked() {
    // The cancel handler is due only once: after cancel, with no delivery in flight and not while
    // suspended.
    if (!cancelled_ || cancelQueued_ || inFlight_ || suspendCount_ > 0) return;
    cancelQueued_ = true;
    // The handlers go with the block, so whatever they hold is released on the target
    // queue once the cancel handler has run.
    Block onCancel = std::move(cancelHandler_);
    std::shared_ptr<const Block> onEvent = std::move(eventHandler_);
    cancelHandler_ = nullptr;
    eventHandler_ = nullptr;
    SourcePtr keep = release(this);
    // If the source was never activated, it is kept alive by its own reference instead.
    if (!keep) keep = shared_from_this();
    // keep holds the source until the block is destroyed. onEvent is released there too, on the
    // target queue.
    queue_->async([onCancel = std::move(onCancel), onEvent = std::move(onEvent), keep = std::move(keep)] {
        if (onCancel) onCancel();
    });
}

}  // namespace telvo::dispatch::detail
