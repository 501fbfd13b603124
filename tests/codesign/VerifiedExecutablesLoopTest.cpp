// The memo of verified executables on file systems a user works on, each a loop image mounted by
// root, driven by a user of the test's own: on Btrfs a snapshot that takes a removed subvolume's
// device number, with the same inode, size and times, is not answered from the memo, and a
// program without data checksums (nodatacow, or a mount nodatasum or nodatacow) is verified each
// time; on ext4 a file its owner may write is verified each time (moving its extents changes its
// bytes and no time), so is a user's file an idmapped mount shows as root's, whose code a process
// may not map either; a program only root may write, and a user's on Btrfs with checksums, are
// verified once over twenty connections.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "codesign/ChildProcess.h"
#include "codesign/CodesignFixture.h"
#include "codesign/MemoTestFiles.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/ElfSection.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/VerifiedExecutables.h"
#include "platform/fs/Root.h"
#include "support/CommandOutput.h"
#include "support/TemporaryUser.h"

namespace telvo::testing {
namespace {

using codesign::VerifiedExecutables;

// What the memo's key was made of, as statx tells it for a path.
struct Identity {
    uint64_t device = 0, mount = 0, inode = 0, size = 0;
    int64_t modified = 0, changed = 0;
    bool operator==(const Identity&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& i) {
    return out << "device " << major(i.device) << ":" << minor(i.device) << ", mount " << i.mount << ", inode "
               << i.inode << ", size " << i.size << ", modified " << i.modified << ", changed " << i.changed;
}

Identity identityOf(const std::string& host) {
    struct statx st{};
    Identity id;
    if (statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) return id;
    id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.mount = st.stx_mnt_id;
    id.inode = st.stx_ino;
    id.size = st.stx_size;
    id.modified = int64_t(st.stx_mtime.tv_sec) * kSecond + st.stx_mtime.tv_nsec;
    id.changed = int64_t(st.stx_ctime.tv_sec) * kSecond + st.stx_ctime.tv_nsec;
    return id;
}

// One check of a file through a descriptor of its own, and whether it was verified in full.
// ext4's move of extents (what its defragmenter asks): the donor file is given the original's
// blocks. Whoever may write both files may ask it.
struct MoveExtent {
    uint32_t reserved = 0;
    uint32_t donorFd = 0;
    uint64_t originalStart = 0;
    uint64_t donorStart = 0;
    uint64_t length = 0;  // in blocks
    uint64_t moved = 0;
};
constexpr unsigned long kMoveExtents = _IOWR('f', 15, MoveExtent);

// The new mount interface (Linux 5.12 for idmappings), called by number.
struct MountAttributes {  // struct mount_attr
    uint64_t set = 0, clear = 0, propagation = 0, userNamespace = 0;
};
constexpr unsigned kOpenTreeClone = 1;             // OPEN_TREE_CLONE
constexpr unsigned kMoveMountFromEmptyPath = 0x4;  // MOVE_MOUNT_F_EMPTY_PATH
constexpr uint64_t kMountAttrIdmap = 0x00100000;   // MOUNT_ATTR_IDMAP

// The check of a running program by its process id, as a connection's is made.
int32_t checkProcess(pid_t pid, std::string& detail) {
    int32_t status = 0;
    codesign::CodePtr code = codesign::Code::copyGuestWithPid(pid, status);
    Value info;
    return code ? code->checkValidity(info, detail) : status;
}

class VerifiedExecutablesLoopTest : public CodesignFixture {
protected:
    void SetUp() override {
        CodesignFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: attaching and mounting a loop image needs root";
        VerifiedExecutables::shared().resetForTesting();
        // Files are this much older to the memo than they are (files made now are old enough).
        VerifiedExecutables::setNowForTesting([] { return realNow() + 10 * kSecond; });
    }
    void TearDown() override {
        VerifiedExecutables::setNowForTesting(nullptr);
        VerifiedExecutables::shared().resetForTesting();
        undo();
        CodesignFixture::TearDown();
    }

    // Makes an image of `type`, attaches it, mounts it at folder_ + "/mnt" and gives the user
    // (made here) its folder home_. Skips loudly where the tools or the kernel cannot.
    void mountLoop(const std::string& type, const std::string& tools) {
        for (const std::string& tool : {std::string("losetup"), "mkfs." + type, tools}) {
            if (!tool.empty() && run("command -v " + tool + " >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "SKIPPED LOUDLY: " << tool << " is missing";
        }
        char folder[] = "/tmp/telvo-memo-loop-XXXXXX";
        ASSERT_TRUE(mkdtemp(folder));
        folder_ = folder;
        ASSERT_EQ(run("chmod 755 '" + folder_ + "' && mkdir '" + folder_ + "/mnt' '" + folder_ + "/homes' && truncate -s 256M '" +
                      folder_ + "/image'"),
                  0);
        int status = 0;
        const std::string made = commandOutput("timeout -k 10 120 mkfs." + type + " -q '" + folder_ + "/image' 2>&1", status);
        ASSERT_EQ(status, 0) << made;
        const std::string attached = commandOutput("timeout -k 10 60 losetup -f --show '" + folder_ + "/image' 2>&1", status);
        if (status != 0) GTEST_SKIP() << "SKIPPED LOUDLY: no loop device could be attached: " << attached;
        device_ = attached.substr(0, attached.find('\n'));
        const std::string mounted =
            commandOutput("timeout -k 10 60 mount -t " + type + " '" + device_ + "' '" + folder_ + "/mnt' 2>&1", status);
        if (status != 0) {
            if (run("grep -qw " + type + " /proc/filesystems") != 0)
                GTEST_SKIP() << "SKIPPED LOUDLY: this kernel has no " << type << " support: " << mounted;
            FAIL() << "cannot mount the " << type << " image: " << mounted;
        }
        mounted_ = true;
        user_ = std::make_unique<TemporaryUser>("tvm", folder_ + "/homes");
        ASSERT_TRUE(user_->made()) << "useradd failed";
        home_ = folder_ + "/mnt/user";
        ASSERT_EQ(run("mkdir '" + home_ + "' && chown " + std::to_string(user_->uid()) + ":" + std::to_string(user_->gid()) +
                      " '" + home_ + "'"),
                  0);
        // The signed program and a copy with one byte of its code changed, the same size, for the
        // user to copy.
        std::string signedHost;
        const std::string path = signedCopy("program", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &signedHost);
        signed_ = readHost(signedHost);
        codesign::SectionRange range;
        ASSERT_TRUE(codesign::findSignatureSection(signed_, range));
        std::string modified = signed_;
        modified[range.offset - 1] ^= 0x01;
        ASSERT_TRUE(fs::writeFileAtomically(path + ".modified", modified, 0755));
        ASSERT_EQ(run("cp '" + signedHost + "' '" + folder_ + "/signed' && cp '" + signedHost + ".modified' '" + folder_ +
                      "/modified' && chmod 755 '" + folder_ + "/signed' '" + folder_ + "/modified'"),
                  0);
    }

    // Mounts the image again at idmapped_ (folder_ + "/idmapped") through an idmapping that shows
    // the user's files as root's, owner and group, as an administrator may (without nosuid).
    // Skips loudly where the kernel cannot.
    void mountIdmapped() {
        ASSERT_EQ(run("mkdir '" + folder_ + "/idmapped'"), 0);
        // The mapping is a user namespace's: one a child makes and holds while it is read.
        int ready[2], hold[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);
            close(ready[0]);
            close(hold[1]);  // so that the parent's closing it ends the read below
            char made = unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
            if (write(ready[1], &made, 1) == 1) (void)!read(hold[0], &made, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        char made = 0;
        const bool inNamespace = child > 0 && read(ready[0], &made, 1) == 1 && made == 1;
        int userNamespace = -1;
        if (inNamespace) {
            const std::string proc = "/proc/" + std::to_string(child);
            std::ofstream(proc + "/uid_map") << user_->uid() << " 0 1\n";
            std::ofstream(proc + "/gid_map") << user_->gid() << " 0 1\n";
            userNamespace = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
        }
        close(hold[1]);
        close(ready[0]);
        if (child > 0) waitpid(child, nullptr, 0);
        ASSERT_GT(child, 0);
        if (!inNamespace) GTEST_SKIP() << "SKIPPED LOUDLY: no user namespace can be made here";
        ASSERT_GE(userNamespace, 0);
        const int tree = int(syscall(SYS_open_tree, AT_FDCWD, (folder_ + "/mnt").c_str(), kOpenTreeClone | O_CLOEXEC));
        const int openError = errno;
        MountAttributes attributes;
        attributes.set = kMountAttrIdmap;
        attributes.userNamespace = uint64_t(userNamespace);
        const bool idmapped =
            tree >= 0 && syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &attributes, sizeof attributes) == 0;
        const int setError = errno;
        close(userNamespace);
        if (!idmapped) {
            if (tree >= 0) close(tree);
            GTEST_SKIP() << "SKIPPED LOUDLY: this kernel makes no idmapped mount of ext4: "
                         << strerror(tree < 0 ? openError : setError);
        }
        const bool moved = syscall(SYS_move_mount, tree, "", AT_FDCWD, (folder_ + "/idmapped").c_str(),
                                   kMoveMountFromEmptyPath) == 0;
        const int moveError = errno;
        close(tree);
        ASSERT_TRUE(moved) << strerror(moveError);
        idmapped_ = folder_ + "/idmapped";
    }

    // The user moves the extents of `original` into `donor` (both its files on the ext4 image,
    // the same size), then drops the donor's pages from the cache, so that they are read again
    // from the disk. Skips loudly where the kernel cannot.
    void moveExtentsAsUser(const std::string& original, const std::string& donor) {
        const uint64_t blocks = (signed_.size() + 4095) / 4096;
        const uid_t uid = user_->uid();
        const gid_t gid = user_->gid();
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            const int from = open(original.c_str(), O_RDWR | O_CLOEXEC);
            const int into = open(donor.c_str(), O_RDWR | O_CLOEXEC);
            if (from < 0 || into < 0) _exit(125);
            MoveExtent move;
            move.donorFd = uint32_t(into);
            move.length = blocks;
            if (ioctl(from, kMoveExtents, &move) != 0) _exit(errno == EOPNOTSUPP || errno == ENOTTY ? 124 : 123);
            _exit(posix_fadvise(into, 0, 0, POSIX_FADV_DONTNEED) == 0 ? 0 : 122);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == 124) GTEST_SKIP() << "SKIPPED LOUDLY: this kernel does not move ext4 extents";
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }

    // Runs a shell command as the user, in its folder on the image; its exit status.
    int asUser(const std::string& command) {
        return run("cd '" + home_ + "' && timeout -k 10 120 setpriv --reuid=" + std::to_string(user_->uid()) +
                   " --regid=" + std::to_string(user_->gid()) + " --clear-groups sh -c '" + command + "'");
    }

    // Unmounts, detaches and removes what mountLoop made, whatever state it got to.
    void undo() {
        if (!idmapped_.empty() && run("umount '" + idmapped_ + "'") != 0) run("umount -l '" + idmapped_ + "'");
        idmapped_.clear();
        if (mounted_ && run("umount '" + folder_ + "/mnt'") != 0) run("umount -l '" + folder_ + "/mnt'");
        mounted_ = false;
        if (!device_.empty()) run("losetup -d " + device_);
        device_.clear();
        user_.reset();
        if (!folder_.empty()) run("rm -rf '" + folder_ + "'");
        folder_.clear();
    }

    std::string folder_, device_, home_, signed_, idmapped_;
    bool mounted_ = false;
    std::unique_ptr<TemporaryUser> user_;
};

TEST_F(VerifiedExecutablesLoopTest, OnBtrfsASnapshotInARemovedSubvolumesPlaceIsNotAnsweredFromTheMemo) {
    mountLoop("btrfs", "btrfs");
    if (IsSkipped() || HasFatalFailure()) return;
    // The freed device number goes to the next anonymous device made on the machine: another
    // program's mount in between takes it, and the sequence is tried again with new subvolumes.
    std::string c, name;
    bool reproduced = false;
    for (int round = 0; round < 5 && !reproduced; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string a = "A" + std::to_string(round), b = "B" + std::to_string(round);
        c = "C" + std::to_string(round);
        // Subvolumes A and B: A holds the signed program, B the modified copy of the same size,
        // both with one modification time and their change times equal to the nanosecond (set
        // in one timestamp tick: tried again with new files until they are). Each try makes one
        // file in each subvolume, so the two files have the same inode number too.
        ASSERT_EQ(asUser("btrfs -q subvolume create " + a + " && btrfs -q subvolume create " + b), 0);
        name.clear();
        Identity inA, inB;
        for (int attempt = 0; attempt < 200 && (name.empty() || !(inA == inB)); ++attempt) {
            if (!name.empty()) {
                ASSERT_EQ(asUser("rm " + a + "/" + name + " " + b + "/" + name), 0);
            }
            name = "program-" + std::to_string(attempt);
            ASSERT_EQ(asUser("cp ../../signed " + a + "/" + name + " && cp ../../modified " + b + "/" + name +
                             " && touch -d @1577836800.123456789 " + a + "/" + name + " " + b + "/" + name),
                      0);
            inA = identityOf(home_ + "/" + a + "/" + name);
            inB = identityOf(home_ + "/" + b + "/" + name);
            inB.device = inA.device;  // each subvolume has a device number of its own
        }
        if (!(inA == inB)) {
            std::cout << "[ INFO     ] round " << round << ": the change times of two files touched at once never agreed\n";
            continue;
        }
        const Identity before = identityOf(home_ + "/" + a + "/" + name);

        // A's program connects: verified and remembered.
        const Answer first = checkFile(home_ + "/" + a + "/" + name);
        ASSERT_EQ(first.status, codesign::kStatusOK) << first.detail;
        ASSERT_TRUE(first.verified);
        ASSERT_FALSE(checkFile(home_ + "/" + a + "/" + name).verified) << "a Btrfs file of a user's is remembered";

        // A emptied and removed, B snapshot as C: C's program has every field of A's old key.
        ASSERT_EQ(asUser("rm " + a + "/" + name + " && rmdir " + a + " && btrfs -q subvolume snapshot " + b + " " + c), 0);
        const Identity after = identityOf(home_ + "/" + c + "/" + name);
        reproduced = after == before;
        if (!reproduced)
            std::cout << "[ INFO     ] round " << round << ": the snapshot has " << after << ", the removed file had "
                      << before << "\n";
    }
    // Another mount made on the machine meanwhile (tests run in parallel) takes the freed device
    // number: the memo is never asked the question then.
    if (!reproduced)
        GTEST_SKIP() << "SKIPPED LOUDLY: in 5 rounds no snapshot took the removed subvolume's device, inode and "
                        "times (other mounts took the device number); the memo was not put to the test";
    EXPECT_EQ(readHost(home_ + "/" + c + "/" + name).size(), signed_.size());

    // Its check is not answered from the memo: the program is verified and found modified.
    const Answer snapshot = checkFile(home_ + "/" + c + "/" + name);
    EXPECT_TRUE(snapshot.verified);
    EXPECT_EQ(snapshot.status, codesign::kStatusSignatureFailed) << snapshot.detail;
    // And C's own outcome is remembered under its own key.
    const Answer again = checkFile(home_ + "/" + c + "/" + name);
    EXPECT_FALSE(again.verified);
    EXPECT_EQ(again.status, codesign::kStatusSignatureFailed);
}

TEST_F(VerifiedExecutablesLoopTest, OnExt4AFileItsOwnerMayWriteIsVerifiedEachTimeSinceMovingExtentsMovesNoTime) {
    mountLoop("ext4", "");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(asUser("cp ../../signed program && cp ../../modified other && sync"), 0);
    const std::string program = home_ + "/program", other = home_ + "/other";
    for (int i = 0; i < 2; ++i) {
        const Answer answer = checkFile(program);
        EXPECT_EQ(answer.status, codesign::kStatusOK) << answer.detail;
        EXPECT_TRUE(answer.verified) << "check " << i << ": the user may write the program";
    }
    EXPECT_EQ(VerifiedExecutables::shared().count(), 0u);

    // The user moves the other file's extents in: the program's bytes change, its inode, size
    // and times do not.
    const Identity before = identityOf(program);
    moveExtentsAsUser(other, program);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(identityOf(program), before);
    ASSERT_NE(readHost(program), signed_) << "moving the extents left the program's bytes as they were";

    const Answer moved = checkFile(program);
    EXPECT_TRUE(moved.verified);
    EXPECT_NE(moved.status, codesign::kStatusOK) << moved.detail;
}

TEST_F(VerifiedExecutablesLoopTest, OnExt4AProgramOnlyRootMayWriteIsVerifiedOnceOverTwentyConnections) {
    mountLoop("ext4", "");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(asUser("cp ../../signed program"), 0);
    ASSERT_EQ(run("cp '" + folder_ + "/signed' '" + folder_ + "/mnt/program' && chmod 755 '" + folder_ + "/mnt/program'"), 0);
    struct Case {
        const char* what;
        std::string host;
        bool asUser;
        uint64_t verifications;
    } cases[] = {
        {"owned by root, mode 755", folder_ + "/mnt/program", false, 1},
        {"owned by the user who runs it", home_ + "/program", true, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifiedExecutables::shared().resetForTesting();
        ChildProcess program(c.host, {}, {}, c.asUser ? user_->uid() : uid_t(-1), c.asUser ? user_->gid() : gid_t(-1));
        ASSERT_TRUE(program.waitForOutput("ready\n")) << program.output();
        const uint64_t before = codesign::executableVerificationsForTesting();
        for (int connection = 0; connection < 20; ++connection) {
            std::string detail;
            ASSERT_EQ(checkProcess(program.pid(), detail), codesign::kStatusOK) << detail;
        }
        EXPECT_EQ(codesign::executableVerificationsForTesting() - before, c.verifications);
    }
}


TEST_F(VerifiedExecutablesLoopTest, OnExt4AUsersProgramAnIdmappedMountShowsAsRootsIsVerifiedEachTime) {
    mountLoop("ext4", "");
    if (IsSkipped() || HasFatalFailure()) return;
    mountIdmapped();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(asUser("cp ../../signed program && cp ../../modified other && chmod 755 program && sync"), 0);
    const std::string shown = idmapped_ + "/user/program";
    struct stat st{};
    ASSERT_EQ(stat(shown.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u) << "the idmapped mount does not show the user's program as root's";
    ASSERT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);

    // Run through the idmapped mount as the user, the program is checked at each of twenty
    // connections, and so is the file.
    {
        ChildProcess program(shown, {}, {}, user_->uid(), user_->gid());
        ASSERT_TRUE(program.waitForOutput("ready\n")) << program.output();
        const uint64_t before = codesign::executableVerificationsForTesting();
        for (int connection = 0; connection < 20; ++connection) {
            std::string detail;
            ASSERT_EQ(checkProcess(program.pid(), detail), codesign::kStatusOK) << detail;
        }
        EXPECT_EQ(codesign::executableVerificationsForTesting() - before, 20u);
    }
    for (int i = 0; i < 2; ++i) {
        const Answer answer = checkFile(shown);
        EXPECT_EQ(answer.status, codesign::kStatusOK) << answer.detail;
        EXPECT_TRUE(answer.verified) << "check " << i;
    }
    EXPECT_EQ(VerifiedExecutables::shared().count(), 0u);

    // Through the plain mount of the same file system the user moves the other file's extents
    // in: the bytes the idmapped mount shows change, their inode, size and times do not.
    const Identity before = identityOf(shown);
    moveExtentsAsUser(home_ + "/other", home_ + "/program");
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_EQ(identityOf(shown), before);
    ASSERT_NE(readHost(shown), signed_) << "moving the extents left the program's bytes as they were";
    const Answer moved = checkFile(shown);
    EXPECT_TRUE(moved.verified);
    EXPECT_NE(moved.status, codesign::kStatusOK) << moved.detail;
}

TEST_F(VerifiedExecutablesLoopTest, OnExt4AProcessMayNotMapAUsersCodeAnIdmappedMountShowsAsRoots) {
    mountLoop("ext4", "");
    if (IsSkipped() || HasFatalFailure()) return;
    mountIdmapped();
    if (IsSkipped() || HasFatalFailure()) return;
    // Root's signed program, and unsigned code: the user's and root's.
    ASSERT_EQ(run("cp '" + targetProgram() + "' '" + folder_ + "/unsigned' && chmod 755 '" + folder_ +
                  "/unsigned' && cp '" + folder_ + "/signed' '" + folder_ + "/mnt/program' && cp '" + folder_ +
                  "/unsigned' '" + folder_ + "/mnt/library'"),
              0);
    ASSERT_EQ(asUser("cp ../../unsigned library"), 0);
    struct Case {
        const char* what;
        std::string library;
        int32_t status;
    } cases[] = {
        {"root's", folder_ + "/mnt/library", codesign::kStatusOK},
        {"the user's", home_ + "/library", codesign::kStatusGuestInvalid},
        {"the user's, shown as root's through the idmapped mount", idmapped_ + "/user/library",
         codesign::kStatusGuestInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildProcess program(folder_ + "/mnt/program", {}, {}, user_->uid(), user_->gid());
        ASSERT_TRUE(program.waitForOutput("ready\n")) << program.output();
        program.send("map " + c.library);
        ASSERT_TRUE(program.waitForOutput("mapped\n")) << program.output();
        ASSERT_FALSE(program.has("map failed")) << program.output();
        std::string detail;
        EXPECT_EQ(checkProcess(program.pid(), detail), c.status) << detail;
        if (c.status != codesign::kStatusOK) {
            EXPECT_NE(detail.find("maps code from"), std::string::npos) << detail;
        }
    }
}

TEST_F(VerifiedExecutablesLoopTest, OnBtrfsAProgramWithoutDataChecksumsIsVerifiedAtEveryConnection) {
    mountLoop("btrfs", "chattr");
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(asUser("cp ../../signed program && : > nocow && chattr +C nocow && cat ../../signed > nocow && "
                     "chmod 755 nocow"),
              0);
    const std::string mount = folder_ + "/mnt";
    struct Case {
        const char* what;
        std::string program;
        std::string options;  // remounted with these for the case, then with `restore`
        std::string restore;
        uint64_t verifications;
    } cases[] = {
        {"with checksums", home_ + "/program", "", "", 1},
        {"marked nodatacow", home_ + "/nocow", "", "", 20},
        {"with checksums, on a mount nodatasum", home_ + "/program", "nodatasum", "datasum", 20},
        {"with checksums, on a mount nodatacow", home_ + "/program", "nodatacow", "datacow,datasum", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifiedExecutables::shared().resetForTesting();
        if (!c.options.empty()) {
            ASSERT_EQ(run("mount -o remount," + c.options + " '" + mount + "'"), 0);
        }
        uint64_t verifications = 0;
        {
            ChildProcess program(c.program, {}, {}, user_->uid(), user_->gid());
            ASSERT_TRUE(program.waitForOutput("ready\n")) << program.output();
            const uint64_t before = codesign::executableVerificationsForTesting();
            for (int connection = 0; connection < 20; ++connection) {
                std::string detail;
                EXPECT_EQ(checkProcess(program.pid(), detail), codesign::kStatusOK) << detail;
            }
            verifications = codesign::executableVerificationsForTesting() - before;
        }
        if (!c.restore.empty()) {
            ASSERT_EQ(run("mount -o remount," + c.restore + " '" + mount + "'"), 0);
        }
        EXPECT_EQ(verifications, c.verifications);
    }
}

}  // namespace
}  // namespace telvo::testing
