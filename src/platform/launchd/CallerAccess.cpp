// Opening a file as a control client would: a short-lived child with the client's identity.
#include "platform/launchd/CallerAccess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "platform/process/RunProgram.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::launchd {

namespace {

// Opening a file is a matter of a moment. Longer, the open hangs in a file system that does not
// answer (a network share gone, a user's FUSE daemon that stopped): the caller is refused rather
// than this instance held.
constexpr double kLongestOpen = 5;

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

bool callerCouldOpen(int socketFd, const xpc::PeerCredentials& peer, const std::string& hostPath, dev_t device,
                     ino_t inode) {
    if (!peer.valid() || peer.uid == uid_t(-1) || peer.gid == gid_t(-1)) return false;
    const std::vector<gid_t> groups = peerGroups(socketFd);
    const char* path = hostPath.c_str();
    const uid_t uid = peer.uid;
    const gid_t gid = peer.gid;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Only system calls here: this process has threads. The raw calls change this one
        // thread, the only one the child has.
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(2);
        const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) ::_exit(1);
        struct stat st {};
        ::_exit(::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode ? 0 : 1);
    }
    const bool cutOff = !process::waitForExitAtMost(child, kLongestOpen);
    if (cutOff) {
        ::kill(child, SIGKILL);  // our own child, not reaped yet
        SystemLog("launchd: opening %@ as uid %u took longer than %d seconds: stopped, taken as not theirs to read",
                  hostPath, unsigned(uid), int(kLongestOpen));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return !cutOff && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace telvo::launchd
