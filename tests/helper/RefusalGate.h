#pragma once
// A gate on the helper's listener for the tests: while closed, the listener stops at its next
// refused caller (its "Refused the connection" log line), so that the caller queued behind it
// is looked at only when the test opens the gate.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace telvo::helper {

class RefusalGate {
public:
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        held_ = false;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
        changed_.notify_all();
    }
    // Whether the listener stands at the gate since it was last closed.
    bool held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    // Called with each line of the helper's log, on the listener's thread: a refusal waits
    // there (a minute at the most) while the gate is closed.
    void hold(const std::string& line) {
        if (line.find("Refused the connection") == std::string::npos) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!closed_) return;
        held_ = true;
        changed_.wait_for(lock, std::chrono::seconds(60), [this] { return !closed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false, held_ = false;
};

}  // namespace telvo::helper
