#pragma once
// Follows logind on the system bus and posts the workspace's will-sleep and did-wake
// notifications (platform/workspace/SleepNotifications.h) from its PrepareForSleep signal. It
// holds a delay inhibitor lock while the machine is awake, so that the will-sleep observers'
// work runs before the machine sleeps: the lock is released once every hold they took is
// dropped, and a new one is taken after the wake. All bus work runs on a thread of its own; only
// the two posts run on the delivery queue (the main queue unless told otherwise).
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the standard system bus. A missing bus
// or logind is logged once and tolerated: the watcher connects again after 1 s, then after
// twice as long each time up to 60 s (on the process clock), and takes the lock when logind
// appears. A bus that refuses the match rules, logind's owner lookup or the reading of its
// PreparingForSleep counts as a failed connection and is tried again the same way. Only failed
// connections in a row lengthen the wait: once logind was followed on a connection, however
// that connection ends (lost, or a call refused later), the next attempt comes after 1 s.
// Signals are believed only from logind's current owner of org.freedesktop.login1.
//
// Every will-sleep ends in exactly one did-wake, posted after the machine woke. When a
// PrepareForSleep(false) may have been lost with the bus or with logind, the logind found on
// the next connection, or the next logind, is asked whether it still prepares for sleep: if so
// its PrepareForSleep(false) posts the wake, else the wake is posted at once. No lock is taken
// while logind prepares for sleep (it would only hold the sleep up): it is taken at the false.
#include <atomic>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"

namespace telvo::workspace {

class LogindSleepWatcher {
public:
    struct Settings {
        std::string who = "Telvo Server";
        std::string why = "Withdrawing the router's port mappings before sleep";
        dispatch::QueuePtr deliveryQueue;  // null: the main queue
        double firstRetrySeconds = 1;
        double longestRetrySeconds = 60;
        int callTimeoutMs = 5000;
    };

    // The daemon's watcher, started by its main().
    static LogindSleepWatcher& shared();
    static void resetForTesting();

    LogindSleepWatcher();
    explicit LogindSleepWatcher(Settings settings);
    ~LogindSleepWatcher();
    LogindSleepWatcher(const LogindSleepWatcher&) = delete;
    LogindSleepWatcher& operator=(const LogindSleepWatcher&) = delete;

    // Starts the bus thread (once); stop() ends it, releasing a lock it holds.
    void start();
    void stop();

    // For tests: connected to a bus, and holding an inhibitor lock (not yet handed to a sleep).
    bool connected() const { return connected_; }
    bool holdsInhibitor() const { return holdsInhibitor_; }
    // For tests: the connections tried so far, and the delay the watcher waits out before its
    // next attempt (0 while it is not waiting).
    int connectionAttempts() const { return connectionAttempts_; }
    double retryWait() const { return retryWait_; }

private:
    struct Thread;
    Settings settings_;
    std::unique_ptr<Thread> thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> holdsInhibitor_{false};
    std::atomic<int> connectionAttempts_{0};
    std::atomic<double> retryWait_{0};
};

}  // namespace telvo::workspace
