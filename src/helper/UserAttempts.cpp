/*
 * Keeps, per user, the monotonic times of failures no older than window_; allowed() refuses while
 * most_ of them remain, and users left with none are erased.
 */
#include "helper/UserAttempts.h"

#include <cmath>

#include "platform/time/Clock.h"

namespace telvo::helper {

UserAttempts::UserAttempts(int most, double window) : most_(most), window_(window) {}

UserAttempts& UserAttempts::stagings() {
    static UserAttempts attempts(kMostStagingFailures, kStagingWindow);
    return attempts;
}

void UserAttempts::forgetOld(std::deque<int64_t>& times, int64_t now) const {
    const int64_t window = platform::Clock::toNanos(window_);
    while (!times.empty() && now - times.front() >= window) times.pop_front();
}

bool UserAttempts::allowed(uid_t uid, long& wait) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = failures_.find(uid);
    if (found == failures_.end()) return true;
    const int64_t now = platform::Clock::monotonicNanos();
    forgetOld(found->second, now);
    if (found->second.empty()) {
        failures_.erase(found);
        return true;
    }
    if (int(found->second.size()) < most_) return true;
    // Whole seconds until the oldest failure expires, rounded up, so a caller who waits that long
    // is allowed.
    wait = long(std::ceil(window_ - platform::Clock::toSeconds(now - found->second.front())));
    return false;
}

int UserAttempts::failed(uid_t uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<int64_t>& times = failures_[uid];
    const int64_t now = platform::Clock::monotonicNanos();
    // Appended before pruning: with a window of 0 the new time is already expired, the count is 0
    // and the user is erased, so nothing is ever refused.
    times.push_back(now);
    forgetOld(times, now);
    const int count = int(times.size());
    if (times.empty()) failures_.erase(uid);
    return count;
}

void UserAttempts::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
}

}  // namespace telvo::helper
