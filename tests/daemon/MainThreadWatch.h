#pragma once
// Watches another process's main thread while a test runs, to tell why it was late when it
// was: every 50 ms it notes how long the thread waited for a processor (schedstat), its state
// and, where it sleeps outside its event loop's wait, the kernel stack it sleeps in. The
// report names the stretches that held the thread a quarter of a second or more.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvo::testing {

class MainThreadWatch {
public:
    explicit MainThreadWatch(pid_t pid);
    ~MainThreadWatch();
    MainThreadWatch(const MainThreadWatch&) = delete;
    MainThreadWatch& operator=(const MainThreadWatch&) = delete;

    // Ends the watch. Lines of "<from> to <to> s (time <from, since 1970>): ..." (seconds since the
    // start) for each stretch in which the thread waited
    // 0.25 s or more for a processor, or slept or was blocked outside its event loop's wait for
    // 0.25 s or more (with the stack it was in); "nothing held the main thread" when none did.
    std::string report();

private:
    struct Stretch {
        double from = 0, to = 0;
        double runQueue = 0;  // seconds waited for a processor within it
        std::string state;    // e.g. "D", "S"
        std::string stack;    // the kernel stack it slept in, top frames
    };
    void run();

    const pid_t pid_;
    double startWall_ = 0;  // seconds since 1970 at the start, as the daemon's samples count
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Stretch> held_;
    std::thread thread_;
};

}  // namespace telvo::testing
