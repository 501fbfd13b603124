#pragma once
// The credentials of a process the test knows to be alive, pinned now (not at an accept): what
// a root-side check is asked about in these tests.
#include <sys/types.h>
#include "platform/xpc/PeerCredentials.h"

namespace telvo::authorization {

inline xpc::PeerCredentials pinnedNow(pid_t pid, uid_t uid) {
    xpc::PeerCredentials caller;
    caller.pid = pid;
    caller.uid = uid;
    caller.pidfd = xpc::PidFd::open(pid, xpc::PidFd::bootClockNow());
    return caller;
}

}  // namespace telvo::authorization
