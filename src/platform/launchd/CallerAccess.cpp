// Opening a file as a control client would: a short-lived child with the client's file-system
// identity, watched through its pidfd.
#include "platform/launchd/CallerAccess.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

namespace telvo::launchd {

namespace {

// The peer's supplementary groups as of its connect (SO_PEERGROUPS); none when they cannot be
// read, which gives the caller fewer rights, never more.
std::vector<gid_t> peerGroups(int socketFd) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t length = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) break;
        // The length needed came back.
        groups.resize(length / sizeof(gid_t) + 1);
    }
    return {};
}

}  // namespace

CallerOpen::~CallerOpen() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);  // our own child, not reaped yet
        ::waitpid(pid_, nullptr, WNOHANG);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool CallerOpen::start(int socketFd, const xpc::PeerCredentials& peer, const std::string& hostPath, dev_t device,
                       ino_t inode) {
    if (pid_ > 0 || !peer.valid() || peer.uid == uid_t(-1) || peer.gid == gid_t(-1)) return false;
    const std::vector<gid_t> groups = peerGroups(socketFd);
    const char* path = hostPath.c_str();
    const uid_t uid = peer.uid;
    const gid_t gid = peer.gid;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Only system calls here: this process has threads. The raw calls change this one
        // thread, the only one the child has. None of the instance's descriptors stays open
        // here: a client's connection held by this child would not end when the instance
        // closes it. The file-system ids are the ones the kernel checks an open against; the
        // real, effective and saved ids stay root's, so that the caller may not signal this
        // child. setfs*id answer the previous id: asked again with an id that cannot be set,
        // they tell the one in force.
        if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0) ::_exit(2);
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) ::_exit(2);
        ::syscall(SYS_setfsgid, gid);
        if (gid_t(::syscall(SYS_setfsgid, gid_t(-1))) != gid) ::_exit(2);
        ::syscall(SYS_setfsuid, uid);
        if (uid_t(::syscall(SYS_setfsuid, uid_t(-1))) != uid) ::_exit(2);
        // No capability left either: nothing of root's stands in for the caller's rights.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) ::_exit(1);
        struct stat st {};
        ::_exit(::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode ? 0 : 1);
    }
    pid_ = child;
    // Our own child, not reaped: its pid names it until it is.
    pidfd_ = int(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd_ < 0) {
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return false;
    }
    cut_ = false;
    return true;
}

bool CallerOpen::finished(bool& could) {
    could = false;
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    pid_ = -1;
    ::close(pidfd_);
    pidfd_ = -1;
    could = r > 0 && !cut_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
}

void CallerOpen::cutOff() {
    if (pid_ <= 0) return;
    cut_ = true;
    ::kill(pid_, SIGKILL);  // our own child, not reaped yet
}

}  // namespace telvo::launchd
