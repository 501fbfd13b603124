// SO_PEERCRED and the administrators' group check.
#include "platform/xpc/PeerCredentials.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <vector>
#include "platform/process/BoundedCall.h"

namespace telvo::xpc {

namespace {
std::mutex gGroupMutex;
// Empty means no override, so administratorGroup() answers "sudo".
std::string gGroupOverride;
}  // namespace

std::string PeerCredentials::description() const {
    return "pid " + std::to_string(pid) + " uid " + std::to_string(uid) + " gid " + std::to_string(gid);
}

bool readPeerCredentials(int fd, PeerCredentials& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A short answer from getsockopt counts as failure, as does any error.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    // out is filled even when the pid is 0 or less, yet that case answers false.
    return cred.pid > 0;
}

bool pinPeerCredentials(int fd, PeerCredentials& out) {
    // Taken before the credentials are read, so a process that started after this moment cannot
    // pass for the peer when PidFd::open compares its start time.
    uint64_t acceptedAt = PidFd::bootClockNow();
    if (!readPeerCredentials(fd, out)) return false;
    // A user one of whose processes held a read of its /proc files lately is refused on sight.
    if (process::boundedCallsRefused(out.uid)) return false;
    out.pidfd = PidFd::forPeer(fd, out.pid, acceptedAt, out.uid);
    // Not pinned because its stat did not answer in time: refused like the above.
    return !(!out.pidfd->valid() && process::boundedCallsRefused(out.uid));
}

namespace {

bool executableOf(const PeerCredentials& peer, dev_t& device, ino_t& inode) {
    if (!peer.alive()) return false;
    struct Read {
        bool ok = false;
        struct stat st{};
    };
    // The lambda holds its own reference to Read and its own copy of link, so a stat still running
    // after the bounded call gives up writes into memory that still exists.
    auto read = std::make_shared<Read>();
    // The pinned pid is used, which forPeer may have read from the pidfd rather than from
    // SO_PEERCRED.
    const std::string link = "/proc/" + std::to_string(peer.pidfd->pid()) + "/exe";
    // The program of a process held in an exec may never be told: read on a bounded call.
    if (process::callBounded(peer.uid, [read, link] { read->ok = ::stat(link.c_str(), &read->st) == 0; }) !=
            process::BoundedOutcome::Done ||
        !read->ok)
        return false;
    const struct stat& st = read->st;
    // Read while the pinned process still ran: the pid spoke of it.
    if (!peer.alive()) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

}  // namespace

bool pinExecutable(PeerCredentials& peer) {
    dev_t device = 0;
    ino_t inode = 0;
    if (!executableOf(peer, device, inode)) return false;
    peer.executablePinned = true;
    peer.executableDevice = device;
    peer.executableInode = inode;
    return true;
}

bool stillRunsPinnedExecutable(const PeerCredentials& peer) {
    dev_t device = 0;
    ino_t inode = 0;
    // False when nothing was pinned, when the process is gone or its program cannot be read, or
    // when the device or inode differ.
    return peer.executablePinned && executableOf(peer, device, inode) && device == peer.executableDevice &&
           inode == peer.executableInode;
}

std::string administratorGroup() {
    std::lock_guard<std::mutex> lock(gGroupMutex);
    return gGroupOverride.empty() ? std::string("sudo") : gGroupOverride;
}

void setAdministratorGroupForTesting(const std::string& name) {
    std::lock_guard<std::mutex> lock(gGroupMutex);
    gGroupOverride = name;
}

// The checks run from cheapest to dearest: root, the connect-time gid, the passwd primary group,
// then the supplementary groups. A failed lookup answers not an administrator.
bool isAdministrator(const PeerCredentials& peer) {
    if (!peer.valid()) return false;
    if (peer.uid == 0) return true;
    std::string groupName = administratorGroup();
    std::vector<char> buf(16384);
    group grp{};
    group* gr = nullptr;
    if (getgrnam_r(groupName.c_str(), &grp, buf.data(), buf.size(), &gr) != 0 || !gr) return false;
    gid_t admin = gr->gr_gid;
    if (peer.gid == admin) return true;
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd* p = nullptr;
    if (getpwuid_r(peer.uid, &pw, pbuf.data(), pbuf.size(), &p) != 0 || !p) return false;
    if (p->pw_gid == admin) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 slots are too few, getgrouplist returns -1 and sets count to the number needed: for
    // 70 groups the vector grows to 70 and the call is retried once.
    if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(p->pw_name, p->pw_gid, groups.data(), &count) < 0) return false;
    }
    // Trims the vector to the groups actually returned.
    groups.resize(size_t(count));
    for (gid_t g : groups)
        if (g == admin) return true;
    return false;
}

}  // namespace telvo::xpc
