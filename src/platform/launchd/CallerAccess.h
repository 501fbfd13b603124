#pragma once
// Whether the process at the other end of a control connection could open a file itself: a
// child opens it with the caller's file-system user, group and supplementary groups (as the
// connection's credentials tell them) and no capability, so the kernel judges every folder on
// the way and the file for the caller, with root's rights nowhere standing in for the caller's.
// The child's real and saved user stay root's, so the caller can neither signal nor trace it;
// it is watched through its pidfd, never waited for, so that an open that hangs (a network
// share gone, a FUSE daemon that stopped) holds nobody but the caller who asked.
#include <sys/types.h>
#include <string>
#include "platform/xpc/PeerCredentials.h"

namespace telvo::launchd {

class CallerOpen {
public:
    CallerOpen() = default;
    // A child still running is killed; reaped when it ended already.
    ~CallerOpen();
    CallerOpen(const CallerOpen&) = delete;
    CallerOpen& operator=(const CallerOpen&) = delete;

    // Starts a child that opens `hostPath` for reading (no link followed at its end, without
    // blocking) as `peer`'s user and group, with the supplementary groups of the peer of
    // `socketFd`, and checks that what it opened is the file of `device` and `inode`. False
    // (nothing started) when the peer is unknown or no child could be started.
    bool start(int socketFd, const xpc::PeerCredentials& peer, const std::string& hostPath, dev_t device, ino_t inode);

    pid_t pid() const { return pid_; }
    // Readable once the child ended (-1 when none runs).
    int pollFd() const { return pidfd_; }
    // Reaps the child when it ended: true then, with `could` true when the caller opened the
    // file and it was the one named. False while it runs.
    bool finished(bool& could);
    // Kills the child (its open took too long); it is reaped by finished() once pollFd() is
    // readable. `could` is then false.
    void cutOff();

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool cut_ = false;
};

}  // namespace telvo::launchd
