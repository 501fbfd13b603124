#pragma once
// A child spawned as the leader of a process group of its own, and its ending with what it
// started in that group: a cut-off then reaches the tools a program runs, not only the program.
// The group loses the terminal's job control, so only children with a time limit are put in one.
#include <spawn.h>
#include <sys/types.h>

namespace telvo::process {

// Adds to `attr` (already initialised) that the child makes a new process group it leads.
void spawnInOwnProcessGroup(posix_spawnattr_t& attr);

// SIGKILL to the group the child `pid` leads and to the child itself (which may have left the
// group). `pid` must be this process's child, not reaped yet, so that neither number can have
// been taken by another process.
void killChildAndItsGroup(pid_t pid);

}  // namespace telvo::process
