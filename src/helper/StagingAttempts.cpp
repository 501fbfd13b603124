/*
 * Keeps, per user, the monotonic times of failed stagings within the last kWindow seconds.
 * failed() drops expired times and appends now. mayStage() drops them too, erases a user left with
 * none, and refuses while kMostFailures remain. shared() is one instance for the whole process.
 */
#include "helper/StagingAttempts.h"

#include <cmath>

#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"

namespace telvo::helper {

StagingAttempts& StagingAttempts::shared() {
    static StagingAttempts attempts;
    return attempts;
}

// A failure exactly kWindow old already counts as expired.
void StagingAttempts::forgetOld(std::deque<int64_t>& times, int64_t now) const {
    const int64_t window = platform::Clock::toNanos(kWindow);
    while (!times.empty() && now - times.front() >= window) times.pop_front();
}

bool StagingAttempts::mayStage(uid_t uid, std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = failures_.find(uid);
    if (found == failures_.end()) return true;
    const int64_t now = platform::Clock::monotonicNanos();
    forgetOld(found->second, now);
    if (found->second.empty()) {
        failures_.erase(found);
        return true;
    }
    if (int(found->second.size()) < kMostFailures) return true;
    // Seconds until the oldest failure expires: failures at 100, 200 and 300 s, with now at 400 s,
    // give ceil(600 - 300) = 300.
    const long wait = long(std::ceil(kWindow - platform::Clock::toSeconds(now - found->second.front())));
    why = "user " + std::to_string(uid) + " failed to stage an application " + std::to_string(kMostFailures) +
          " times within " + std::to_string(long(kWindow)) + " seconds: nothing is staged for it for " +
          std::to_string(wait) + " more seconds";
    SystemLog("Refused to stage for %s", why);
    return false;
}

void StagingAttempts::failed(uid_t uid, const std::string& reason) {
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] creates an empty record on a user's first failure.
        std::deque<int64_t>& times = failures_[uid];
        const int64_t now = platform::Clock::monotonicNanos();
        forgetOld(times, now);
        times.push_back(now);
        count = times.size();
    }
    SystemLog("Staging failed for user %u (%lu of %d failures allowed within %d seconds): %s", unsigned(uid), (unsigned long)count,
              kMostFailures, int(kWindow), reason);
}

void StagingAttempts::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.clear();
}

}  // namespace telvo::helper
