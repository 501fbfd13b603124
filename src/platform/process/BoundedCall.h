#pragma once
// Calls that read what a user controls (their processes' /proc files, which the kernel may hold
// forever) made on a thread of their own and waited for up to a deadline, so that root's shared
// paths go on without them. A call that times out is left behind on its thread, owning all it
// touches; its user is refused at once while one of theirs is stuck, and for a while after it
// timed out and after it returned. Root's own processes are no user's to hold: a call about one
// that times out is refused alone, and root is never barred.
#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <functional>

namespace telvo::process {

enum class BoundedOutcome {
    Done,      // the call returned in time
    TimedOut,  // it did not: it is left behind, and its user is refused for a while
    Refused,   // not made: the user has a stuck call (or had one lately), or too many are stuck
};

// What the call is: one read of a process's files (microseconds), or a whole check of a caller
// (its program read and verified, which takes longer on a loaded machine).
enum class BoundedKind { Read, Check };

// Runs `call` for the user `uid` on a thread of its own and waits for it up to the deadline of
// its kind. `call` must own (capture by value or by shared_ptr) everything it touches: when it
// times out it goes on alone. Only Done means it ran to its end.
BoundedOutcome callBounded(uid_t uid, std::function<void()> call, BoundedKind kind = BoundedKind::Read);

// True when calls for `uid` are refused now (a cheap look, no call made).
bool boundedCallsRefused(uid_t uid);

// How many calls are stuck now (timed out and not yet returned), all users together.
size_t stuckBoundedCalls();

struct BoundedCallLimits {
    std::chrono::milliseconds deadline{2000};        // what others may lose to one stuck read
    std::chrono::milliseconds checkDeadline{10000};  // and to one stuck check
    std::chrono::milliseconds penalty{60000};  // a user is refused this long after a timeout (and after its end)
    size_t maxStuck = 32;                      // stuck calls in all before everyone is refused
};
BoundedCallLimits boundedCallLimits();
// Tests: other limits, and forgetting past timeouts (calls still stuck stay counted).
void setBoundedCallLimitsForTesting(const BoundedCallLimits& limits);
void forgetBoundedCallPenaltiesForTesting();

}  // namespace telvo::process
