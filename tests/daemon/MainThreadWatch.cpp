/*
 * Samples one thread of a running process every 50 ms from its /proc task files on a background
 * thread, then finds stretches of at least 0.25 s in which that thread either waited for a
 * processor or slept somewhere other than its usual idle wait. The watched task is the one whose
 * id equals the pid, the process's main thread. The constructor starts sampling only for a
 * positive pid; report() or the destructor sets the stop flag and joins. Stretches are computed
 * once, after the sampling loop ends, and handed to report() under the mutex.
 */
#include "MainThreadWatch.h"

#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace telvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEvery = std::chrono::milliseconds(50);
// Shortest reported stretch, in seconds: about five samples at the 50 ms pace.
constexpr double kHeld = 0.25;

struct Sample {
    double at = 0;          // seconds since the watch started
    long long runDelay = -1;  // ns waited for a processor so far
    char state = '?';
    std::string call;       // "<syscall number> <first argument>", or "running"
    std::string stack;      // only when blocked in the kernel (state D)
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces a leading syscall number with its name for the listed calls and keeps the rest, so
// "<futex number> 0x7f10" becomes "futex 0x7f10"; unlisted numbers become "syscall N ...", and
// text with no leading number, such as "running", is returned unchanged.
std::string callName(const std::string& call) {
    static const std::map<long, const char*> names = {
        {SYS_read, "read"},       {SYS_write, "write"},         {SYS_poll, "poll"},
        {SYS_futex, "futex"},     {SYS_fsync, "fsync"},         {SYS_fdatasync, "fdatasync"},
        {SYS_epoll_wait, "epoll_wait"}, {SYS_wait4, "wait4"},   {SYS_clock_nanosleep, "clock_nanosleep"},
        {SYS_openat, "openat"},   {SYS_pread64, "pread64"},     {SYS_pwrite64, "pwrite64"},
        {SYS_sendto, "sendto"},   {SYS_recvfrom, "recvfrom"},   {SYS_ppoll, "ppoll"},
        {SYS_nanosleep, "nanosleep"}, {SYS_close, "close"},     {SYS_renameat2, "renameat2"},
    };
    long number = -1;
    if (std::sscanf(call.c_str(), "%ld", &number) != 1) return call;
    auto it = names.find(number);
    // With no space, find gives npos, which min clamps to the string's size, so the rest is empty.
    const std::string rest = call.substr(std::min(call.size(), call.find(' ')));
    return (it != names.end() ? std::string(it->second) : "syscall " + std::to_string(number)) + rest;
}

}  // namespace

MainThreadWatch::MainThreadWatch(pid_t pid) : pid_(pid) {
    if (pid_ > 0) thread_ = std::thread([this] { run(); });
}

MainThreadWatch::~MainThreadWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void MainThreadWatch::run() {
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/";
    const auto start = Clock::now();
    startWall_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<Sample> samples;
    auto findStretches = [&] {
        // The thread's idle wait: the call it sleeps in most.
        std::map<std::string, int> idle;
        for (const Sample& s : samples)
            if (s.state == 'S') ++idle[s.call];
        std::string idleCall;
        int most = 0;
        // Ties keep the first call in the map's order.
        for (const auto& [call, n] : idle)
            if (n > most) most = n, idleCall = call;
        // A condition variable's wait sleeps on either of two words next to each other.
        auto isIdle = [&](const std::string& call) {
            if (call == idleCall) return true;
            unsigned long number = 0, address = 0, idleNumber = 0, idleAddress = 0;
            if (std::sscanf(call.c_str(), "%lu %lx", &number, &address) != 2 ||
                std::sscanf(idleCall.c_str(), "%lu %lx", &idleNumber, &idleAddress) != 2)
                return false;
            // Same syscall and addresses within 16 bytes count as idle: 0x1000 against 0x1008
            // does, 0x1020 does not.
            return number == idleNumber && (address > idleAddress ? address - idleAddress : idleAddress - address) <= 16;
        };
        std::vector<Stretch> found;
        size_t i = 1;
        while (i < samples.size()) {
            const Sample& s = samples[i];
            const double every = s.at - samples[i - 1].at;
            const long long delay = s.runDelay - samples[i - 1].runDelay;
            // Starved when the wait for a processor grew by over 40% of the time between samples:
            // 50 ms apart, more than 20 ms of waiting.
            const bool starved = samples[i - 1].runDelay >= 0 && delay > (long long)(every * 0.4e9);
            const bool blocked = s.state == 'D' || (s.state == 'S' && !isIdle(s.call));
            if (!starved && !blocked) {
                ++i;
                continue;
            }
            size_t j = i;
            Stretch stretch;
            stretch.from = samples[i - 1].at;
            stretch.state = blocked ? std::string(1, s.state) : "R";
            stretch.stack = blocked ? callName(s.call) + (s.stack.empty() ? "" : "\n" + s.stack) : "";
            for (; j < samples.size(); ++j) {
                const Sample& t = samples[j];
                const long long d = t.runDelay - samples[j - 1].runDelay;
                const bool st = d > (long long)((t.at - samples[j - 1].at) * 0.4e9);
                const bool bl = t.state == 'D' || (t.state == 'S' && !isIdle(t.call));
                // A blocked stretch lasts only while the very same call stays blocked; a starved
                // one lasts while starvation goes on.
                if (blocked ? !(bl && t.call == s.call) : !st) break;
                stretch.runQueue += double(std::max(0LL, d)) / 1e9;
                stretch.to = t.at;
            }
            if (stretch.to - stretch.from >= kHeld) found.push_back(stretch);
            i = j + 1;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = std::move(found);
    };
    while (!stop_) {
        Sample s;
        s.at = std::chrono::duration<double>(Clock::now() - start).count();
        long long onCpu = 0;
        // Ends when schedstat can no longer be read, for example once the process has exited; the
        // samples taken so far are still analysed.
        if (std::sscanf(readAll(task + "schedstat").c_str(), "%lld %lld", &onCpu, &s.runDelay) != 2) break;  // gone
        const std::string stat = readAll(task + "stat");
        // The state letter follows the last ')', since the command name in parentheses may itself
        // hold spaces or ')'.
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat.size()) s.state = stat[paren + 2];
        std::string call = readAll(task + "syscall");
        std::istringstream words(call);
        std::string number, first;
        words >> number >> first;
        // Keeping only the number and first argument lets sleeps on the same futex word compare
        // equal across samples.
        s.call = number == "running" ? number : number + " " + first;
        if (s.state == 'D') {
            std::istringstream frames(readAll(task + "stack"));
            std::string line;
            for (int n = 0; n < 4 && std::getline(frames, line); ++n) s.stack += (n ? "\n" : "") + line;
        }
        samples.push_back(std::move(s));
        std::this_thread::sleep_for(kEvery);
    }
    findStretches();
}

std::string MainThreadWatch::report() {
    // Stopping and joining first means calling report() ends the watch, and held_ is filled only
    // after run() has finished.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) return "nothing held the main thread";
    std::ostringstream out;
    out.precision(2);
    out << std::fixed;
    for (const Stretch& s : held_) {
        // Adds the offset to the wall-clock seconds at the start, so a stretch can be matched
        // against timestamps in logs.
        out << s.from << " to " << s.to << " s (time " << startWall_ + s.from << "): ";
        if (s.state == "R")
            out << "waited " << s.runQueue << " s for a processor\n";
        else
            out << "state " << s.state << " in " << s.stack << "\n";
    }
    return out.str();
}

}  // namespace telvo::testing
