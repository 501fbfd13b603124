#include "platform/process/RunProgram.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/fs/Root.h"
#include "platform/process/ProcessGroup.h"
#include "platform/process/SpawnSignals.h"

extern char** environ;

namespace telvo::process {

std::vector<std::string> toolEnvironment() {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "TELVO_ROOT=" + fs::root()};
}

RunResult runWithToolEnvironment(const std::vector<std::string>& argv, double timeLimit) {
    const std::vector<std::string> environment = toolEnvironment();
    RunOptions options;
    options.environment = &environment;
    options.timeLimit = timeLimit;
    return runAndWait(argv, options);
}

namespace {

// A time limit beyond any run (about 30 years): longer ones are cut to it, which keeps every
// deadline within the clock's range.
constexpr double kLongestTimeLimit = 1e9;

std::chrono::steady_clock::time_point deadlineIn(double seconds) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(std::min(seconds, kLongestTimeLimit)));
}

}  // namespace

// Told by the child's pidfd, or by looking every few milliseconds where the kernel has none.
bool waitForExitAtMost(pid_t pid, double seconds) {
    const auto deadline = deadlineIn(seconds);
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    if (fd >= 0) ::close(fd);
    return true;
}

bool readToEndAtMost(int fd, double seconds, const std::function<void(const char*, size_t)>& take) {
    const bool limited = seconds > 0;
    const auto deadline = deadlineIn(limited ? seconds : 0);
    char buffer[16384];
    for (;;) {
        int waitMs = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            waitMs = int(std::min<long long>(left.count(), 60000));
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, waitMs);
        if (polled < 0 && errno != EINTR) return true;  // nothing more can be read
        if (polled <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;
        take(buffer, size_t(n));
    }
}

RunResult runAndWait(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty() || argv[0].empty()) return result;
    // posix_spawn, not fork: nothing runs in the child of this threaded process before the exec.
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (options.environment) {
        for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
    }

    int pipeFds[2] = {-1, -1};
    if (options.output && pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.discardOutput) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (options.output) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    initCleanSignalAttributes(attr);
    // A program with a time limit leads a group of its own, which its cut-off ends whole.
    if (options.timeLimit > 0) spawnInOwnProcessGroup(attr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), options.environment ? env.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (options.output) close(pipeFds[1]);
    if (rc != 0) {
        if (options.output) close(pipeFds[0]);
        return result;
    }
    // The time limit covers the whole run, the reading of the output included: a child that
    // keeps its output open without ending, or leaves a program behind that holds it, is cut off
    // as one that does not end.
    const auto began = std::chrono::steady_clock::now();
    bool outputEnded = true;
    if (options.output) {
        outputEnded = readToEndAtMost(pipeFds[0], options.timeLimit, [&](const char* data, size_t size) {
            if (options.output->size() + size > options.outputLimit) result.outputTooLong = true;
            else options.output->append(data, size);
        });
        close(pipeFds[0]);
    }
    if (options.timeLimit > 0) {
        const double left =
            options.timeLimit - std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (!outputEnded || !waitForExitAtMost(pid, left)) {
            killChildAndItsGroup(pid);  // our own child, not reaped yet, and what it started
            result.timedOut = true;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    result.started = true;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace telvo::process
