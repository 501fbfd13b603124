#pragma once
// The only ways a test signals a process: a child of this process not reaped yet, a process
// group of a child's own, or, by pid, a process the test did not start. A pid of 0 or below is
// refused everywhere (kill(-1) as root ends every process on the machine, kill(0) the test's own
// group), and a reaped child's pid may already be another process's.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace telvo::testing {

// Sends `signal` to `pid` when it is a child of this process not reaped yet (a child that
// ended but was not waited for is still there to be signalled, harmlessly); false, sending
// nothing, otherwise. A `signal` of 0 only asks whether it is such a child.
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

// Sends `signal` to every process in the group `leader` leads; refuses init's pid and below and
// this test's own group.
inline bool signalGroup(pid_t leader, int signal) {
    if (leader <= 1 || leader == ::getpgrp()) return false;
    return ::kill(-leader, signal) == 0;
}

// Sends `signal` to a process this test did not start (one a launcher or an application
// started); refuses init's pid and below and this process. Give `pinned`, a pidfd opened for
// `pid` when the test learned it, and the signal goes through it: a pid reused since is never hit.
inline bool signalProcess(pid_t pid, int signal, int pinned = -1) {
    if (pid <= 1 || pid == ::getpid()) return false;
    if (pinned >= 0) return ::syscall(SYS_pidfd_send_signal, pinned, signal, nullptr, 0) == 0;
    return ::kill(pid, signal) == 0;
}

// Whether a process of this pid exists (one this test may not signal counts); false for 0 and
// below, which name groups.
inline bool processExists(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace telvo::testing
