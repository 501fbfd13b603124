#pragma once
// How often each user may fail to stage an application with root: a user whose stagings
// failed kMostFailures times within kWindow seconds is refused further stagings, without a
// look at what it offers, until the oldest of those failures is kWindow seconds old. Staging
// reads and writes as root on the user's behalf before any consent is asked, so one user
// cannot keep root's disk and the helper's queue busy by offering trees that fail. Measured on
// the monotonic clock (virtual in tests).
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace telvo::helper {

class StagingAttempts {
public:
    static constexpr int kMostFailures = 3;
    static constexpr double kWindow = 600;

    // The helper's one record.
    static StagingAttempts& shared();

    // Whether `uid` may stage now; false, with `why` and a line in the system log, while its
    // failures fill the window.
    bool mayStage(uid_t uid, std::string& why);
    // A staging of `uid` failed (its reason in the system log with the count).
    void failed(uid_t uid, const std::string& reason);

    void resetForTesting();

private:
    void forgetOld(std::deque<int64_t>& times, int64_t now) const;

    std::mutex mutex_;
    std::map<uid_t, std::deque<int64_t>> failures_;  // monotonic nanoseconds
};

}  // namespace telvo::helper
