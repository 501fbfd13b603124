#pragma once
// Qt's event loop drives the main queue: a block queued from any thread wakes the loop once per
// burst, and the loop runs the queue's blocks. The object the wake-ups are posted to is read by
// those threads under a lock, so that once stop() has returned none of them posts to it any
// more and it may be destroyed (the QApplication at the program's end).
#include <functional>

class QObject;

namespace telvo::app {

class MainQueueDriver {
public:
    // Wake-ups go to `target`'s event loop from now on (its thread must be the main thread).
    static void start(QObject& target);
    // No wake-up is posted once this returns, not even by a thread that was waking the loop.
    static void stop();

    // Called on the waking thread just before it posts, with the lock held (tests only).
    static void setBeforePostForTesting(std::function<void()> hook);
};

}  // namespace telvo::app
