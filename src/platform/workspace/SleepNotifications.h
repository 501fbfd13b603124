#pragma once
// The workspace's notification centre for the machine's sleep and wake. A backend (in the
// daemon, the logind watcher) posts "will sleep" before the machine sleeps and "did wake" after
// it woke. An observer that must finish work before the machine sleeps takes a hold while the
// will-sleep post calls it, and the sleep waits until every hold taken is dropped.
#include <functional>
#include <memory>

#include "platform/notify/NotificationCenter.h"

namespace telvo::workspace {

inline constexpr char kWillSleepNotification[] = "WorkspaceWillSleepNotification";
inline constexpr char kDidWakeNotification[] = "WorkspaceDidWakeNotification";

// The centre the two notifications are posted on (not the default centre).
notify::NotificationCenter& notificationCenter();

// Called by a synchronous observer (registered without a queue) of a will-sleep post: a hold
// on the sleep being announced, to be carried into the block that does the work and dropped
// when it is done. Null outside such a call.
std::shared_ptr<void> holdSleep();

// Posts will-sleep on the calling thread. `proceed` (may be null) runs once the post has
// returned and every hold taken during it has been dropped, on the thread that drops the last.
void postWillSleep(std::function<void()> proceed);
void postDidWake();

// Drops every registration of the centre.
void resetForTesting();

}  // namespace telvo::workspace
