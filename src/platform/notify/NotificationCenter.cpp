// Registration and delivery of in-process notifications.
#include "platform/notify/NotificationCenter.h"

#include <algorithm>
#include <atomic>

namespace telvo::notify {

// Observers are held by shared_ptr so that a post's snapshot and its queued blocks keep one alive
// after it is erased from observers_; removed is atomic because post and queued blocks read it
// without mutex_.
struct NotificationCenter::Observer {
    ObserverToken token = 0;
    std::string name;
    const void* object = nullptr;
    dispatch::QueuePtr queue;
    Callback callback;
    std::atomic<bool> removed{false};
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

ObserverToken NotificationCenter::addObserver(const std::string& name, const void* object, dispatch::QueuePtr queue,
                                              Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = name;
    observer->object = object;
    observer->queue = std::move(queue);
    observer->callback = std::move(callback);
    // The observer is filled in before locking, and the token is taken under the lock, so tokens
    // are unique and increase from 1.
    std::lock_guard<std::mutex> lock(mutex_);
    observer->token = nextToken_++;
    observers_.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [token](const std::shared_ptr<Observer>& o) { return o->token == token; });
    if (it == observers_.end()) return;
    (*it)->removed = true;
    observers_.erase(it);
}

void NotificationCenter::post(const std::string& name, const void* object, const Value& userInfo) {
    // Matches are copied under the lock and called after it is released, so a callback may add,
    // remove or post without deadlocking on mutex_. Observers added later are not in this
    // snapshot.
    std::vector<std::shared_ptr<Observer>> matching;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& o : observers_) {
            // An empty name matches every name and a null object matches any poster: an observer
            // ("", null) hears every post.
            if (!o->name.empty() && o->name != name) continue;
            if (o->object && o->object != object) continue;
            matching.push_back(o);
        }
    }
    if (matching.empty()) return;
    auto notification = std::make_shared<const Notification>(Notification{name, object, userInfo});
    for (const auto& o : matching) {
        // Checked again because an earlier callback in this loop may have removed this observer.
        if (o->removed) continue;
        if (o->queue) {
            o->queue->async([o, notification] {
                // Checked once more when the block runs, since removal can happen between queuing
                // and running.
                if (!o->removed) o->callback(*notification);
            });
        } else {
            o->callback(*notification);
        }
    }
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observers_.size();
}

void NotificationCenter::removeAllObservers() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& o : observers_) o->removed = true;
    observers_.clear();
}

void NotificationCenter::resetForTesting() { defaultCenter().removeAllObservers(); }

}  // namespace telvo::notify
