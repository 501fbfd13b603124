// callerCouldOpen: the caller's own rights decide, and an open that never ends is cut off.
#include "platform/launchd/CallerAccess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace telvo::launchd {
namespace {

class CallerAccessTest : public testing::Test {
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
    for (const auto& c : cases) EXPECT_EQ(callerCouldOpen(sockets_[0], peer_, c.path, c.device, c.inode), c.could) << c.name;
}

// A file system that never answers: a FUSE mount whose daemon never even answers the kernel's
// first request, so every lookup in it waits. Mounted in a mount namespace of this process's own,
// where nothing else on the machine walks into it.
TEST_F(CallerAccessTest, AnOpenThatNeverEndsIsCutOffAndRefused) {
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

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(callerCouldOpen(sockets_[0], peer_, mountPoint + "/job.plist", 0, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));

    // Closing the device ends the connection; the mount goes with this namespace anyway.
    ::close(fuse);
    EXPECT_EQ(::umount2(mountPoint.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace telvo::launchd
