// Calls waited for up to a deadline on threads of their own, with a per-user penalty.
#include "platform/process/BoundedCall.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace telvo::process {

namespace {

struct UserState {
    size_t stuck = 0;
    std::chrono::steady_clock::time_point refusedUntil{};
};

struct Registry {
    std::mutex lock;
    BoundedCallLimits limits;
    std::map<uid_t, UserState> users;
    size_t stuck = 0;
};

// Never destroyed: a stuck thread may end after main().
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

bool refusedLocked(Registry& r, uid_t uid, std::chrono::steady_clock::time_point now) {
    // Root's own processes are no user's to hold: a call about one that timed out is refused
    // alone, and root is never barred for it (nor by the stuck calls of users).
    if (uid == 0) return false;
    if (r.stuck >= r.limits.maxStuck) return true;
    auto it = r.users.find(uid);
    return it != r.users.end() && (it->second.stuck > 0 || now < it->second.refusedUntil);
}

struct Call {
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
    bool abandoned = false;
};

}  // namespace

BoundedOutcome callBounded(uid_t uid, std::function<void()> call, BoundedKind kind) {
    Registry& r = registry();
    std::chrono::milliseconds deadline;
    {
        std::lock_guard<std::mutex> held(r.lock);
        if (refusedLocked(r, uid, std::chrono::steady_clock::now())) return BoundedOutcome::Refused;
        deadline = kind == BoundedKind::Check ? r.limits.checkDeadline : r.limits.deadline;
    }
    auto state = std::make_shared<Call>();
    try {
        std::thread([state, uid, call = std::move(call)] {
            call();
            bool late;
            {
                std::lock_guard<std::mutex> held(state->lock);
                state->returned = true;
                late = state->abandoned;
                state->done.notify_all();
            }
            if (late && uid != 0) {
                Registry& reg = registry();
                std::lock_guard<std::mutex> held(reg.lock);
                --reg.stuck;
                auto it = reg.users.find(uid);
                if (it != reg.users.end() && it->second.stuck > 0) {
                    --it->second.stuck;
                    // The penalty runs from its end too: a user who holds a call longer than
                    // the penalty and lets it go cannot stall the next one at once.
                    it->second.refusedUntil =
                        std::max(it->second.refusedUntil, std::chrono::steady_clock::now() + reg.limits.penalty);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        return BoundedOutcome::Refused;  // no thread to make it on: not made
    }
    std::unique_lock<std::mutex> held(state->lock);
    if (state->done.wait_for(held, deadline, [&] { return state->returned; })) return BoundedOutcome::Done;
    // Counted before the call can see it was abandoned, so that it is uncounted after.
    state->abandoned = true;
    std::lock_guard<std::mutex> reg(r.lock);
    if (uid == 0) return BoundedOutcome::TimedOut;
    ++r.stuck;
    UserState& user = r.users[uid];
    ++user.stuck;
    user.refusedUntil = std::chrono::steady_clock::now() + r.limits.penalty;
    return BoundedOutcome::TimedOut;
}

bool boundedCallsRefused(uid_t uid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> held(r.lock);
    return refusedLocked(r, uid, std::chrono::steady_clock::now());
}

size_t stuckBoundedCalls() {
    Registry& r = registry();
    std::lock_guard<std::mutex> held(r.lock);
    return r.stuck;
}

BoundedCallLimits boundedCallLimits() {
    Registry& r = registry();
    std::lock_guard<std::mutex> held(r.lock);
    return r.limits;
}

void setBoundedCallLimitsForTesting(const BoundedCallLimits& limits) {
    Registry& r = registry();
    std::lock_guard<std::mutex> held(r.lock);
    r.limits = limits;
}

void forgetBoundedCallPenaltiesForTesting() {
    Registry& r = registry();
    std::lock_guard<std::mutex> held(r.lock);
    for (auto it = r.users.begin(); it != r.users.end();) {
        if (it->second.stuck == 0)
            it = r.users.erase(it);
        else
            (it++)->second.refusedUntil = {};
    }
}

}  // namespace telvo::process
