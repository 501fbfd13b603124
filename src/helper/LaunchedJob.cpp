/*
 * Queries the system launcher's control socket with a fresh "list" request (30 timeout) to find a
 * job's pid or whether it is loaded. Any error, or a reply without a "jobs" array, reads as no pid
 * or not loaded. launchedJobRuns then reads the kernel's stat file for that pid to tell a live
 * process from one that has ended. stopLaunchedJob opens a process descriptor, re-checks the
 * listing, signals through the descriptor and polls it until exit.
 */
#include "helper/LaunchedJob.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include "platform/launchd/ControlClient.h"
#include "platform/launchd/Paths.h"

namespace telvo::helper {

pid_t launchedJobPid(const std::string& label) {
    ErrorPtr error;
    Value answer = launchd::sendControlRequest(launchd::kSystemControlSocket,
                                               Value(ValueDictionary{{"command", Value("list")}}), 30, &error);
    if (error || !answer["jobs"].isArray()) return 0;
    for (const Value& job : answer["jobs"].array())
        if (job["Label"].isString() && job["Label"].string() == label && job["PID"].isNumber())
            return pid_t(job["PID"].intValue());
    return 0;
}

bool launchedJobLoaded(const std::string& label) {
    ErrorPtr error;
    Value answer = launchd::sendControlRequest(launchd::kSystemControlSocket,
                                               Value(ValueDictionary{{"command", Value("list")}}), 30, &error);
    if (error || !answer["jobs"].isArray()) return false;
    for (const Value& job : answer["jobs"].array())
        if (job["Label"].isString() && job["Label"].string() == label) return true;
    return false;
}

bool launchedJobRuns(const std::string& label) {
    const pid_t pid = launchedJobPid(label);
    if (pid <= 0) return false;
    // The state follows the command name, which ends at the last ")".
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    // The state field follows the short command name closely, so 511 bytes hold it.
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    const std::string stat(text, size_t(n));
    const size_t end = stat.rfind(')');
    // Searching for the last ")" copes with names that contain ")": in "12 (a) b) S 1", end+2
    // lands on 'S', just past the space.
    if (end == std::string::npos || end + 2 >= stat.size()) return false;
    const char state = stat[end + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

bool stopLaunchedJob(const std::string& label, double seconds, std::string& why) {
    const pid_t pid = launchedJobPid(label);
    // No listed process counts as already stopped.
    if (pid <= 0) return true;
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means the process ended between the listing and the open, which counts as stopped.
    if (fd < 0) return errno == ESRCH;
    // The launcher still lists that pid for the job after the descriptor was taken: the
    // descriptor holds its process, not one that got the pid since.
    if (launchedJobPid(label) != pid) {
        ::close(fd);
        return true;
    }
    // ESRCH here falls through to the wait, where the descriptor of an ended process is already
    // readable.
    if (::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
        why = "cannot signal pid " + std::to_string(pid) + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // duration_cast truncates, so 1 ms is added to keep poll from waking just before the
        // deadline. A process descriptor turns readable when its process exits.
        const int n = ::poll(&p, 1, int(left.count()) + 1);
        ended = n > 0;
        // EINTR loops back and waits for the time that is left.
        if (n < 0 && errno != EINTR) break;
    }
    ::close(fd);
    if (!ended) why = "pid " + std::to_string(pid) + " of " + label + " did not end";
    return ended;
}

}  // namespace telvo::helper
