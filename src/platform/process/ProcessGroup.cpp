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
    if (pid <= 0) return;
    // The group outlives its leader's exit while anything in it runs; an unreaped leader keeps
    // its number from being used for another group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

}  // namespace telvo::process
