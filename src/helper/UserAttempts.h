#pragma once
// How often each user may fail at something that costs root work before anyone is asked: a
// user whose attempts failed `most` times within `window` seconds has its further attempts
// refused, without a look at them, until the oldest of those failures is `window` seconds old.
// An attempt refused so does not count as a failure. A window of 0 refuses nothing.
//
// The helper keeps two: the stagings of applications (stagings(): staging reads and writes as
// root on the user's behalf before any consent is asked), and its lists of which nothing ran
// (HelperService's, one per service: each such list may have cost a polkit check). Measured on
// the monotonic clock (virtual in tests). Safe from any thread.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace telvo::helper {

class UserAttempts {
public:
    static constexpr int kMostStagingFailures = 3;
    static constexpr double kStagingWindow = 600;

    UserAttempts(int most, double window);

    // The helper's one record of failed stagings (kMostStagingFailures in kStagingWindow).
    static UserAttempts& stagings();

    // Whether `uid` may try now; false while its failures fill the window, with the whole
    // seconds until they no longer do in `wait`.
    bool allowed(uid_t uid, long& wait);
    // An attempt of `uid` failed: the failures within the window now, this one included.
    int failed(uid_t uid);

    int most() const { return most_; }
    double window() const { return window_; }

    void resetForTesting();

private:
    void forgetOld(std::deque<int64_t>& times, int64_t now) const;

    const int most_;
    const double window_;
    std::mutex mutex_;
    std::map<uid_t, std::deque<int64_t>> failures_;  // monotonic nanoseconds
};

}  // namespace telvo::helper
