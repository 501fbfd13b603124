/*
 * Implements the passcode throttle. `enqueue` adds a ticket to its address's queue. `admit` lets
 * only the queue's head through, once the address's gap and, while global limiting is on, the
 * global spacing have passed. `recordResult` then updates the failure count, the next allowed time
 * and the global failure window. Each public method takes `mutex_`; the `Locked` helpers assume
 * the caller holds it. All times are monotonic nanoseconds, so a gap ends exactly when its
 * converted seconds have passed.
 */
#include "daemon/PasscodeThrottle.h"

#include <algorithm>
#include <cmath>

#include "platform/time/Clock.h"

namespace telvo {

namespace {

int64_t nanos(double seconds) { return platform::Clock::toNanos(seconds); }

}  // namespace

// Example: n 1 to 3 gives 0; n 4 gives 1 s; 5 gives 2; 6 gives 4; from n 9 (32 s) on, the cap of
// 30 holds. Limiting the exponent to 30 keeps `pow` bounded for huge counts.
double PasscodeThrottle::delayForFailure(int n) {
    if (n <= kFreeAttempts) return 0;
    double delay = kFirstDelay * std::pow(2.0, std::min(n - kFreeAttempts - 1, 30));
    return std::min(delay, kMaximumDelay);
}

// Erases only entries that have no waiting guess and have been idle longer than `kForgetAfter`, so
// a queued guess never loses its entry.
void PasscodeThrottle::forgetQuietLocked(int64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second.waiting.empty() && now - it->second.last > nanos(kForgetAfter) ? entries_.erase(it)
                                                                                        : std::next(it);
}

// Drops failures older than the window, then ends global limiting once a full window has passed
// since the last failure.
void PasscodeThrottle::updateGlobalLocked(int64_t now) {
    while (!globalFailures_.empty() && now - globalFailures_.front() >= nanos(kGlobalWindow))
        globalFailures_.pop_front();
    if (globallyLimited_ && (!lastFailure_ || now - *lastFailure_ >= nanos(kGlobalWindow))) globallyLimited_ = false;
}

std::optional<PasscodeThrottle::Ticket> PasscodeThrottle::enqueue(const std::string& address) {
    std::lock_guard lock(mutex_);
    const int64_t now = platform::Clock::monotonicNanos();
    forgetQuietLocked(now);
    // `operator[]` creates the entry for a new address.
    Entry& entry = entries_[address];
    // Example: with 4 guesses already queued, the fifth gets no ticket and the caller closes the
    // connection.
    if (int(entry.waiting.size()) >= kMaximumWaiting) return std::nullopt;
    entry.last = now;
    // Tickets come from one counter shared by all addresses, so a ticket is never reused under
    // another address.
    Ticket ticket = nextTicket_++;
    entry.waiting.push_back(ticket);
    return ticket;
}

PasscodeThrottle::Turn PasscodeThrottle::admit(const std::string& address, Ticket ticket, double* wait) {
    std::lock_guard lock(mutex_);
    const int64_t now = platform::Clock::monotonicNanos();
    auto it = entries_.find(address);
    if (it == entries_.end()) return Turn::kUnknown;
    Entry& entry = it->second;
    auto position = std::find(entry.waiting.begin(), entry.waiting.end(), ticket);
    if (position == entry.waiting.end()) return Turn::kUnknown;
    updateGlobalLocked(now);
    int64_t opens = entry.nextCheck;
    if (globallyLimited_) opens = std::max(opens, globalNextCheck_);
    // Example: a second-in-line guess, with the address gap already passed, is told to wait at
    // least `kFirstDelay`. A head guess whose gap opens in 2.5 s is told 2.5.
    if (position != entry.waiting.begin() || opens > now) {
        // Behind another guess of its address: that one goes first, then this one's gap.
        if (wait)
            *wait = std::max(platform::Clock::toSeconds(opens - now),
                             position != entry.waiting.begin() ? kFirstDelay : 0.0);
        return Turn::kWait;
    }
    entry.waiting.pop_front();
    entry.last = now;
    // Under global limiting, each admitted check pushes the next global slot `kGlobalInterval`
    // later, for every address.
    if (globallyLimited_) globalNextCheck_ = now + nanos(kGlobalInterval);
    ++checks_;
    return Turn::kCheckNow;
}

void PasscodeThrottle::recordResult(const std::string& address, bool right) {
    std::lock_guard lock(mutex_);
    const int64_t now = platform::Clock::monotonicNanos();
    Entry& entry = entries_[address];
    entry.last = now;
    if (right) {
        entry.failures = 0;
        entry.nextCheck = 0;
        return;
    }
    entry.failures += 1;
    // Takes the gap for the following failure. Example: the third failure makes `failures` 3 and
    // sets the next check to 1 s after it (`delayForFailure(4)`); the first two failures leave no
    // gap.
    entry.nextCheck = now + nanos(delayForFailure(entry.failures + 1));
    updateGlobalLocked(now);
    globalFailures_.push_back(now);
    lastFailure_ = now;
    // Limiting starts on the failure that brings the window's count to `kGlobalFailures`; further
    // failures keep it on by moving `lastFailure_`.
    if (!globallyLimited_ && int(globalFailures_.size()) >= kGlobalFailures) {
        globallyLimited_ = true;
        globalNextCheck_ = now + nanos(kGlobalInterval);
    }
}

void PasscodeThrottle::cancel(const std::string& address, Ticket ticket) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    auto& waiting = it->second.waiting;
    // Removes the ticket wherever it stands, so guesses behind it move up; the entry itself stays
    // until it is quiet.
    waiting.erase(std::remove(waiting.begin(), waiting.end(), ticket), waiting.end());
}

int PasscodeThrottle::failures(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    return it == entries_.end() ? 0 : it->second.failures;
}

int PasscodeThrottle::waiting(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    return it == entries_.end() ? 0 : int(it->second.waiting.size());
}

bool PasscodeThrottle::globallyLimited() const {
    std::lock_guard lock(mutex_);
    // Also tests the window, so it reports false once the window has passed even if no `admit` has
    // cleared the flag yet.
    return globallyLimited_ && lastFailure_ &&
           platform::Clock::monotonicNanos() - *lastFailure_ < nanos(kGlobalWindow);
}

long PasscodeThrottle::checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
}

void PasscodeThrottle::reset() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    globalFailures_.clear();
    lastFailure_.reset();
    globallyLimited_ = false;
    globalNextCheck_ = 0;
    checks_ = 0;
}

}  // namespace telvo
