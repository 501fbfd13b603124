#pragma once
// The one way a test signals a process it started: only a child of this process that is not
// reaped yet. A pid of 0 or below is refused (kill(-1) as root ends every process on the
// machine, and a reaped child's pid may already be another process's).
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace telvo::testing {

// Sends `signal` to `pid` when it is a child of this process not reaped yet (a child that
// ended but was not waited for is still there to be signalled, harmlessly); false, sending
// nothing, otherwise.
inline bool signalChild(pid_t pid, int signal) {
    if (pid <= 0) return false;
    siginfo_t info{};
    // Looks without reaping: ECHILD for a pid that is not, or no longer, a child of ours.
    int looked;
    do {
        looked = ::waitid(P_PID, id_t(pid), &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT);
    } while (looked != 0 && errno == EINTR);
    if (looked != 0) return false;
    return ::kill(pid, signal) == 0;
}

}  // namespace telvo::testing
