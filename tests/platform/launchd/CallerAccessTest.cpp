// CallerOpen: the caller's own rights decide, the caller cannot stop the child that opens, and
// an open that never ends is cut off.
#include "platform/launchd/CallerAccess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::launchd {
namespace {

class CallerAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/telvo-caller-access-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        ASSERT_EQ(::chmod(folder, 0755), 0);  // the caller may enter it
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets_), 0);
        // Another user: what it may open is its own rights' business, not root's.
        peer_.pid = ::getpid();
        peer_.uid = 65534;
        peer_.gid = 65534;
    }
    void TearDown() override {
        for (int fd : sockets_)
            if (fd >= 0) ::close(fd);
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    std::string file(const std::string& name, mode_t mode, struct stat& st) {
        const std::string path = folder_ + "/" + name;
        std::ofstream(path) << "<plist/>";
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return path;
    }

    // Whether the check's child ended within `seconds`.
    static bool endsWithin(const CallerOpen& open, double seconds) {
        pollfd p{open.pollFd(), POLLIN, 0};
        return ::poll(&p, 1, int(seconds * 1000)) == 1;
    }
    // The check's outcome, waited for 30 s at most (then cut off: never).
    bool couldOpen(const std::string& path, dev_t device, ino_t inode) {
        CallerOpen open;
        if (!open.start(sockets_[0], peer_, path, device, inode)) {
            ADD_FAILURE() << "no child started for " << path;
            return false;
        }
        if (!endsWithin(open, 30)) {
            ADD_FAILURE() << "opening " << path << " did not end";
            open.cutOff();
        }
        bool could = false;
        EXPECT_TRUE(waitUntilFinished(open, could));
        return could;
    }
    static bool waitUntilFinished(CallerOpen& open, bool& could) {
        for (int i = 0; i < 3000; ++i) {
            if (open.finished(could)) return true;
            endsWithin(open, 0.01);
        }
        return false;
    }

    std::string folder_;
    int sockets_[2] = {-1, -1};
    xpc::PeerCredentials peer_;
};

TEST_F(CallerAccessTest, TheCallersOwnRightsDecide) {
    struct stat readable {}, secret {};
    const std::string open = file("open.plist", 0644, readable);
    const std::string closed = file("closed.plist", 0600, secret);
    const struct {
        const char* name;
        std::string path;
        dev_t device;
        ino_t inode;
        bool could;
    } cases[] = {
        {"a file anyone reads", open, readable.st_dev, readable.st_ino, true},
        {"a file only root reads", closed, secret.st_dev, secret.st_ino, false},
        {"another file than the one named", open, secret.st_dev, secret.st_ino, false},
        {"a file that is not there", folder_ + "/none.plist", readable.st_dev, readable.st_ino, false},
    };
    for (const auto& c : cases) EXPECT_EQ(couldOpen(c.path, c.device, c.inode), c.could) << c.name;
}

// A file system that never answers: a FUSE mount whose daemon never even answers the kernel's
// first request, so every lookup in it waits. Mounted in a mount namespace of this process's own,
// where nothing else on the machine walks into it. While the child waits there, the caller
// (a process of its user) may neither stop it nor trace it; cut off, it ends and is refused.
TEST_F(CallerAccessTest, AnOpenThatNeverEndsIsTheCallersNotToHoldAndIsCutOff) {
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    const std::string mountPoint = folder_ + "/stalled";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    const std::string options =
        "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("telvo-stalled", mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        ::close(fuse);
        GTEST_SKIP() << "cannot mount a FUSE file system: " << std::strerror(error);
    }

    CallerOpen open;
    ASSERT_TRUE(open.start(sockets_[0], peer_, mountPoint + "/job.plist", 0, 0));
    ASSERT_GT(open.pid(), 0);
    EXPECT_FALSE(endsWithin(open, 0.3)) << "the open did not wait in the stalled file system";

    // The caller's user tries to stop it (by pid and by pidfd) and to trace it.
    const pid_t target = open.pid();
    const uid_t uid = peer_.uid;
    const gid_t gid = peer_.gid;
    const pid_t caller = ::fork();
    if (caller == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
        int failed = 0;
        if (!(::kill(target, SIGSTOP) != 0 && errno == EPERM)) failed |= 1;
        const int pidfd = int(::syscall(SYS_pidfd_open, target, 0));
        if (!(pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0) != 0 && errno == EPERM)) failed |= 2;
        if (!(::ptrace(PTRACE_ATTACH, target, nullptr, nullptr) != 0 && errno == EPERM)) failed |= 4;
        ::_exit(failed);
    }
    ASSERT_GT(caller, 0);
    int st = 0;
    ASSERT_TRUE(telvo::testing::waitChild(caller, st, std::chrono::seconds(30), "the caller's process"));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the caller's process could (1) kill, (2) pidfd_send_signal, (4) trace the child";
    // Not stopped, whatever was tried: still waiting in the open.
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, id_t(target), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "the child stopped or ended (code " << info.si_code << ")";

    open.cutOff();
    EXPECT_TRUE(endsWithin(open, 30)) << "the child did not end once killed";
    bool could = true;
    EXPECT_TRUE(waitUntilFinished(open, could));
    EXPECT_FALSE(could);

    // Closing the device ends the connection; the mount goes with this namespace anyway.
    ::close(fuse);
    EXPECT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace telvo::launchd
