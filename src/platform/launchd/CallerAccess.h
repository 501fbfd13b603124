#pragma once
// Whether the process at the other end of a control connection could open a file itself: the
// file is opened by a child that took the caller's user, group and supplementary groups (as the
// connection's credentials tell them), so the kernel judges every folder on the way and the
// file for the caller, with root's rights nowhere standing in for the caller's.
#include <sys/types.h>
#include <string>
#include "platform/xpc/PeerCredentials.h"

namespace telvo::launchd {

// True when a process of `peer`'s user and group, with the supplementary groups of the peer of
// `socketFd`, opens `hostPath` for reading (no link followed at its end, without blocking) and
// what it opened is the file of `device` and `inode`. False on any failure, and when the open
// has not ended within a few seconds (the child is then killed, and the system log says so).
bool callerCouldOpen(int socketFd, const xpc::PeerCredentials& peer, const std::string& hostPath, dev_t device,
                     ino_t inode);

}  // namespace telvo::launchd
