// Spawning a child into a process group of its own, and killing that group.
#include "platform/process/ProcessGroup.h"

#include <signal.h>

namespace telvo::process {

void spawnInOwnProcessGroup(posix_spawnattr_t& attr) {
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, short(flags | POSIX_SPAWN_SETPGROUP));
}

void killChildAndItsGroup(pid_t pid) {
    if (pid <= 1) return;
    // The group outlives its leader's exit while anything in it runs; the number of a child not
    // yet reaped names no other process or group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace telvo::process
