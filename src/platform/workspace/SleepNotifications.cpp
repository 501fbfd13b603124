#include "platform/workspace/SleepNotifications.h"

namespace telvo::workspace {
namespace {

// Runs the backend's continuation when the last hold of one will-sleep post goes.
struct SleepHold {
    std::function<void()> proceed;
    ~SleepHold() {
        if (proceed) proceed();
    }
};

// The hold of the will-sleep post running on this thread, for its synchronous observers.
thread_local std::shared_ptr<SleepHold>* tPostHold = nullptr;

}  // namespace

notify::NotificationCenter& notificationCenter() {
    static notify::NotificationCenter center;
    return center;
}

std::shared_ptr<void> holdSleep() { return tPostHold ? *tPostHold : nullptr; }

void postWillSleep(std::function<void()> proceed) {
    auto hold = std::make_shared<SleepHold>();
    hold->proceed = std::move(proceed);
    std::shared_ptr<SleepHold>* outer = tPostHold;
    tPostHold = &hold;
    notificationCenter().post(kWillSleepNotification);
    tPostHold = outer;
}

void postDidWake() { notificationCenter().post(kDidWakeNotification); }

void resetForTesting() { notificationCenter().removeAllObservers(); }

}  // namespace telvo::workspace
