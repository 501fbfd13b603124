#pragma once
// Time limits for what a test runs: a shell command, or a child the test started itself, that
// has not ended by its deadline is ended (with what it started) and named on standard error, so
// that a hang turns into a clear failure instead of running into ctest's limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/SignalChild.h"

namespace telvo::testing {

// What a command may take unless its caller says otherwise: generous, for a loaded machine; the
// limit is there to end a hang, not to judge speed.
inline constexpr std::chrono::seconds kCommandLimit{120};
// How long an ended command has after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::seconds kEndGrace{5};

// Whether the child `pid` ends within `limit`; it is left unreaped. True too when `pid` is not a
// child of this process (there is nothing to wait for).
inline bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        siginfo_t info{};
        const int looked = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked != 0 && errno == EINTR) continue;
        if (looked != 0 || info.si_pid == pid) {
            ended = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (pidfd >= 0) {
            pollfd readable{pidfd, POLLIN, 0};
            ::poll(&readable, 1, int(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return ended;
}

// Ends the child `pid` and the process group it leads, if any: SIGTERM, then SIGKILL after a
// grace. It is left unreaped.
inline void endChild(pid_t pid) {
    const bool leads = ::getpgid(pid) == pid;
    if (leads) signalGroup(pid, SIGTERM);
    signalChild(pid, SIGTERM);
    if (endsWithin(pid, kEndGrace)) {
        if (leads) signalGroup(pid, SIGKILL);  // what it left behind in its group
        return;
    }
    if (leads) signalGroup(pid, SIGKILL);
    signalChild(pid, SIGKILL);
}

// The line that names what was cut off, also written to standard error.
inline std::string reportCutOff(const std::string& what, std::chrono::milliseconds limit) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3g", double(limit.count()) / 1000);
    const std::string line = "time limit: " + what + " did not end within " + seconds + " s and was ended";
    std::fprintf(stderr, "%s\n", line.c_str());
    return line;
}

// Reaps the child `pid`, retrying on EINTR; its wait status in `status`.
inline void reap(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits up to `limit` for the child `pid` and reaps it, its wait status in `status`. A child
// still running then is ended (endChild), reaped and named as `what`: false, with the line in
// `why` when given.
inline bool waitChild(pid_t pid, int& status, std::chrono::milliseconds limit, const std::string& what,
                      std::string* why = nullptr) {
    status = -1;
    if (pid <= 0) return false;
    if (endsWithin(pid, limit)) {
        reap(pid, status);
        return true;
    }
    const std::string line = reportCutOff(what, limit);
    if (why) *why = line;
    endChild(pid);
    reap(pid, status);
    return false;
}

// The first line a child writes to `fd` (without its "\n"), read for up to `limit`; what came
// before the limit, the end of the output or the line's end, with `what` named on standard error
// when the limit came first.
inline std::string firstLine(int fd, std::chrono::milliseconds limit, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&readable, 1, int(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3g", double(limit.count()) / 1000);
            std::fprintf(stderr, "time limit: %s wrote no line within %s s\n", what.c_str(), seconds);
            return line;
        }
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == '\n') return line;
        line.push_back(c);
    }
}

// A shell command run to its end or its limit.
struct CommandRun {
    std::string output;   // its standard output, when it was read
    int status = -1;      // its wait status; -1 when it could not be started
    bool cutOff = false;  // it outran its limit and was ended
    std::string why;      // the line that names it, when it was cut off
    bool succeeded() const { return status == 0 && !cutOff; }
};

// Reads `output` (the read end of the child `pid`'s output, or -1 for none; closed here) to its
// end and reaps the child, both within `limit`. A child that has not ended by then, or whose
// output is still held open by something it started, is ended (endChild) and named as `what`.
inline CommandRun finishChild(pid_t pid, int output, std::chrono::milliseconds limit, const std::string& what) {
    CommandRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    bool inTime = true;
    if (output >= 0) {
        char buffer[4096];
        for (;;) {
            pollfd readable{output, POLLIN, 0};
            const int ready = ::poll(&readable, 1, int(std::min<long long>(left().count(), 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                if (left().count() > 0) continue;
                inTime = false;
                break;
            }
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            run.output.append(buffer, size_t(n));
        }
        ::close(output);
    }
    if (pid <= 0) return run;
    if (inTime && endsWithin(pid, left())) {
        reap(pid, run.status);
        return run;
    }
    run.cutOff = true;
    run.why = reportCutOff(what, limit);
    endChild(pid);
    reap(pid, run.status);
    return run;
}

// Runs `command` with /bin/sh in a process group of its own, its standard output read (or, with
// `readOutput` false, left to this process's). One that has not ended within `limit`, or whose
// output is still held open then by something it started, is ended with its group.
inline CommandRun runCommand(const std::string& command, std::chrono::milliseconds limit = kCommandLimit,
                             bool readOutput = true) {
    int out[2] = {-1, -1};
    if (readOutput && ::pipe2(out, O_CLOEXEC) != 0) return {};
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (readOutput) ::dup2(out[1], 1);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (readOutput) ::close(out[1]);
    if (pid < 0) {
        if (readOutput) ::close(out[0]);
        return {};
    }
    ::setpgid(pid, pid);  // whichever of the two comes first
    return finishChild(pid, out[0], limit, "`" + command + "`");
}

// std::system with a limit: the wait status of `command` (non-zero when it was cut off), its
// output left to this process's.
inline int runShell(const std::string& command, std::chrono::milliseconds limit = kCommandLimit) {
    const CommandRun run = runCommand(command, limit, false);
    return run.cutOff && run.status == 0 ? -1 : run.status;
}

}  // namespace telvo::testing
