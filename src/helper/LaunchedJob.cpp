#include "helper/LaunchedJob.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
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

bool stopLaunchedJob(const std::string& label, double seconds, std::string& why) {
    const pid_t pid = launchedJobPid(label);
    if (pid <= 0) return true;
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    // The launcher still lists that pid for the job after the descriptor was taken: the
    // descriptor holds its process, not one that got the pid since.
    if (launchedJobPid(label) != pid) {
        ::close(fd);
        return true;
    }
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
        const int n = ::poll(&p, 1, int(left.count()) + 1);
        ended = n > 0;
        if (n < 0 && errno != EINTR) break;
    }
    ::close(fd);
    if (!ended) why = "pid " + std::to_string(pid) + " of " + label + " did not end";
    return ended;
}

}  // namespace telvo::helper
