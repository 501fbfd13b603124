// The memo of verified executables: an unchanged file is verified once and answered alike after;
// a file changed in any way, under other anchors, too young, or past its chain's expiry is
// verified again; the memo keeps its bounds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "codesign/ChildProcess.h"
#include "codesign/CodesignFixture.h"
#include "codesign/MemoTestFiles.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/ElfSection.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/VerifiedExecutables.h"
#include "platform/fs/Root.h"

namespace telvo::testing {
namespace {

using codesign::VerifiedExecutables;

// Returns the file's change time on the memo's scale, seconds times kSecond plus nanoseconds, so 5
// s and 20 ns give 5 * kSecond + 20. It returns 0 when stat fails.
int64_t changeTime(const std::string& host) {
    struct stat st{};
    if (stat(host.c_str(), &st) != 0) return 0;
    return int64_t(st.st_ctim.tv_sec) * kSecond + st.st_ctim.tv_nsec;
}

// Writes the whole buffer in one write call and reports success only if every byte went out. The
// caller's flags pick how: O_TRUNC rewrites the same inode, and O_CREAT | O_EXCL makes a new file
// that must not exist yet. The descriptor is closed even when the write fails.
bool writeHost(const std::string& host, const std::string& bytes, int flags) {
    const int fd = open(host.c_str(), O_WRONLY | O_CLOEXEC | flags, 0755);
    const bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    if (fd >= 0) close(fd);
    return ok;
}

// One check of a file through a descriptor of its own, and whether it was verified in full.
class VerifiedExecutablesTest : public CodesignFixture {
protected:
    // Clears the memo and installs the shifted clock. It then makes the probe root's and not
    // writable by others, before any look at it, because whether a file may be remembered depends
    // on its owner and mode. The test is skipped when this machine can never remember an outcome.
    void SetUp() override {
        CodesignFixture::SetUp();
        // Everything below needs the fixture's keys and scratch root, so nothing more is done if
        // the base setup skipped or failed.
        if (IsSkipped() || HasFatalFailure()) return;
        VerifiedExecutables::shared().resetForTesting();
        // Files are this much older to the memo than they are (files made now are old enough).
        VerifiedExecutables::setNowForTesting([this] { return realNow() + age_.load(); });
        // The files are root's (they are when the test runs as root), which no one else may write:
        // on ext4, XFS and F2FS only such a file is remembered.
        signedCopy("probe", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &probeHost_);
        // Only root can give the files to uid 0. Run as another user, the probe stays theirs.
        if (geteuid() == 0) {
            ASSERT_EQ(run("chown -R 0:0 '" + hostPath(scratch_) + "'"), 0);
        }
        ASSERT_EQ(run("chmod go-w '" + probeHost_ + "'"), 0);
        // The probe is looked at as the memo would look at it, and its file system, flags and
        // owner are read through the same descriptor. A refusal can then be judged against where
        // the file lies.
        const int fd = open(probeHost_.c_str(), O_RDONLY | O_CLOEXEC);
        VerifiedExecutables::File file;
        const bool looked = fd >= 0 && VerifiedExecutables::look(fd, file);
        struct statfs fs{};
        struct stat st{};
        const bool known = fd >= 0 && fstatfs(fd, &fs) == 0 && fstat(fd, &st) == 0;
        if (fd >= 0) close(fd);
        ASSERT_TRUE(looked && known);
        // A refusal is an error only where the memo is expected to remember: ext4, XFS or F2FS
        // without nosuid and a root-owned file. Anywhere else the whole test is skipped.
        if (!file.rememberable) {
            const auto type = static_cast<unsigned long>(fs.f_type);
            const bool rootsBlockFile = (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == F2FS_SUPER_MAGIC) &&
                                        !(fs.f_flags & ST_NOSUID) && st.st_uid == 0;
            ASSERT_FALSE(rootsBlockFile) << "a file of root's that no one else may write, on ext2/3/4, XFS or F2FS "
                                            "mounted without nosuid ("
                                         << pki().root << "), is not remembered";
            GTEST_SKIP() << "SKIPPED LOUDLY: the test root " << pki().root
                         << " lies where its files' outcomes are never remembered (not a local block file system, "
                            "nosuid, an idmapped mount, Btrfs without data checksums, or files not root's on "
                            "ext4, XFS or F2FS: the test runs as root for them)";
        }
        // Even a rememberable file is only kept while no one writes it, which the memo learns
        // through a read lease. A fresh descriptor asks for one, and without it the test is
        // skipped.
        const int again = open(probeHost_.c_str(), O_RDONLY | O_CLOEXEC);
        const bool leased = again >= 0 && VerifiedExecutables::noOneWrites(again);
        if (again >= 0) close(again);
        if (!leased) GTEST_SKIP() << "SKIPPED LOUDLY: no read lease is granted here (fs.leases-enable): no outcome is remembered";
    }
    // The clock hook is dropped before the memo is cleared, so no later test sees the shifted time
    // or an entry from this one.
    void TearDown() override {
        VerifiedExecutables::setNowForTesting(nullptr);
        VerifiedExecutables::shared().resetForTesting();
        CodesignFixture::TearDown();
    }

    // Waits until the kernel's timestamp clock has left the file's change time behind, so that
    // a change made now gets another one (as it would for a change made a while after its check).
    static void waitPastChangeTime(const std::string& host) {
        // past is the change time plus two ticks of the coarse clock, so a 4 ms resolution means
        // waiting until the clock reads the change time plus 8 ms. If clock_getres fails, the
        // resolution stays zero and only the change time itself must be passed.
        timespec resolution{};
        clock_getres(CLOCK_REALTIME_COARSE, &resolution);
        const int64_t past = changeTime(host) + 2 * (int64_t(resolution.tv_sec) * kSecond + resolution.tv_nsec);
        // A failed ASSERT_LT returns only from this helper; the caller goes on, but its test is
        // marked failed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            timespec coarse{};
            clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
            if (int64_t(coarse.tv_sec) * kSecond + coarse.tv_nsec > past) return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the coarse clock does not move";
            std::this_thread::yield();
        }
    }

    // The offset of a byte of code just before the signature section.
    static off_t codeByte(const std::string& path) {
        // Returns -1 when the file cannot be read or has no signature section. Otherwise a section
        // at offset 4096 gives 4095, a byte covered by the signature but outside it.
        std::string bytes;
        codesign::SectionRange range;
        if (!fs::readFile(path, bytes) || !codesign::findSignatureSection(bytes, range)) return -1;
        return off_t(range.offset - 1);
    }

    // The memo's clock reads real time plus this. It starts at 10 s, so files made during the test
    // already count as old enough, and it is atomic because a test moves it while the installed
    // clock reads it.
    std::atomic<int64_t> age_{10 * kSecond};
    std::string probeHost_;
};

TEST_F(VerifiedExecutablesTest, AnUnchangedFileIsVerifiedOnceAndAnsweredAsFreshAfter) {
    std::string flipped;
    const std::string path = signedCopy("flipped", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &flipped);
    std::string bytes;
    ASSERT_TRUE(fs::readFile(path, bytes));
    // Flipping one bit of signed code and writing the file atomically yields a new file whose
    // signature no longer matches.
    bytes[size_t(codeByte(path))] ^= 0x01;
    ASSERT_TRUE(fs::writeFileAtomically(path, bytes, 0755));
    std::string unsignedHost, rogueHost;
    signedCopy("unsigned", "", "", "", &unsignedHost);
    signedCopy("rogue", "rogueLeaf", "rogueCA", "com.kestro.TelvoServerAgent", &rogueHost);
    struct Case {
        const char* what;
        std::string host;
        int32_t status;
        bool remembered;
    } cases[] = {
        {"valid", probeHost_, codesign::kStatusOK, true},
        {"modified after signing", flipped, codesign::kStatusSignatureFailed, true},
        {"unsigned", unsignedHost, codesign::kStatusUnsigned, true},
        // A chain's trust may change with the time: verified each time.
        {"self-made chain", rogueHost, codesign::kStatusUntrusted, false},
    };
    // Every case must be verified on its first check. A remembered case is answered on the next
    // two checks without verifying, and the status, detail and info must be those of the first
    // check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer first = checkFile(c.host);
        EXPECT_EQ(first.status, c.status) << first.detail;
        EXPECT_TRUE(first.verified);
        for (int again = 0; again < 2; ++again) {
            const Answer later = checkFile(c.host);
            EXPECT_EQ(later.verified, !c.remembered);
            EXPECT_EQ(later.status, first.status);
            EXPECT_EQ(later.detail, first.detail);
            EXPECT_EQ(later.info, first.info) << later.info.description();
        }
    }
    // The probe's outcome is answered from the memo here, so these check that its certificate
    // chain and identifier survive being kept.
    EXPECT_EQ(checkFile(probeHost_).info["certificates"].array().size(), 3u);
    EXPECT_EQ(checkFile(probeHost_).info["identifier"].string(), "com.kestro.TelvoServerAgent");
    // Through a code object, as the checker asks: the remembered answer is the fresh one.
    VerifiedExecutables::shared().resetForTesting();
    int32_t status = 0;
    codesign::CodePtr code = codesign::Code::createWithPath(scratch_ + "/flipped", status);
    ASSERT_TRUE(code);
    Value fresh, remembered;
    std::string freshDetail, rememberedDetail;
    EXPECT_EQ(code->checkValidity(fresh, freshDetail), codesign::kStatusSignatureFailed);
    const uint64_t before = codesign::executableVerificationsForTesting();
    EXPECT_EQ(code->checkValidity(remembered, rememberedDetail), codesign::kStatusSignatureFailed);
    EXPECT_EQ(codesign::executableVerificationsForTesting(), before);
    EXPECT_EQ(remembered, fresh);
    EXPECT_EQ(rememberedDetail, freshDetail);
}

TEST_F(VerifiedExecutablesTest, AFileChangedInAnyWayIsVerifiedAgain) {
    // The offset comes from the probe and is used on each fresh copy, which is signed the same
    // way.
    const off_t at = codeByte(scratch_ + "/probe");
    ASSERT_GT(at, 0);
    // Reads the byte at that offset and writes it back with its low bit flipped, on the same
    // inode. It returns false if the open, read or write fails.
    auto flipInPlace = [&](const std::string& host) {
        const int fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
        char byte = 0;
        bool ok = fd >= 0 && pread(fd, &byte, 1, at) == 1;
        byte ^= 0x01;
        ok = ok && pwrite(fd, &byte, 1, at) == 1;
        if (fd >= 0) close(fd);
        return ok;
    };
    struct Case {
        const char* what;
        std::function<bool(const std::string& host)> change;
        int32_t status;
    } cases[] = {
        {"one byte written in place", flipInPlace, codesign::kStatusSignatureFailed},
        {"one byte written in place, its times put back",
         [&](const std::string& host) {
             // The access and modification times are put back after the write, but utimensat
             // itself moves the change time, so the file still differs from the one verified.
             struct stat st{};
             if (stat(host.c_str(), &st) != 0 || !flipInPlace(host)) return false;
             const timespec times[2] = {st.st_atim, st.st_mtim};
             return utimensat(AT_FDCWD, host.c_str(), times, 0) == 0;
         },
         codesign::kStatusSignatureFailed},
        {"the same byte written back (the file is valid again, but not the one verified)",
         [&](const std::string& host) { return flipInPlace(host) && flipInPlace(host); }, codesign::kStatusOK},
        {"truncated and written again, one byte changed",
         [&](const std::string& host) {
             // Rewriting with O_TRUNC keeps the inode, and the file briefly has no bytes at all.
             std::string bytes = readHost(host);
             if (bytes.size() <= size_t(at)) return false;
             bytes[size_t(at)] ^= 0x01;
             return writeHost(host, bytes, O_TRUNC);
         },
         codesign::kStatusSignatureFailed},
        {"replaced by a rename",
         [&](const std::string& host) {
             // The changed bytes go to a new file that replaces the old name, so the path now
             // leads to another inode.
             std::string bytes = readHost(host);
             if (bytes.size() <= size_t(at)) return false;
             bytes[size_t(at)] ^= 0x01;
             return writeHost(host + ".new", bytes, O_CREAT | O_EXCL) &&
                    rename((host + ".new").c_str(), host.c_str()) == 0;
         },
         codesign::kStatusSignatureFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string host;
        // Each case gets a fresh signed copy that is checked twice, so its outcome is known to be
        // remembered before the change.
        signedCopy("changed", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &host);
        ASSERT_EQ(checkFile(host).status, codesign::kStatusOK);
        ASSERT_FALSE(checkFile(host).verified);
        // Without this wait, the change could land in the same coarse tick as the copy and get a
        // change time equal to the remembered one.
        waitPastChangeTime(host);
        ASSERT_TRUE(c.change(host));
        // The changed file must be verified again with its new status, and that new outcome is
        // then remembered in turn.
        const Answer after = checkFile(host);
        EXPECT_TRUE(after.verified);
        EXPECT_EQ(after.status, c.status) << after.detail;
        // And that outcome, once remembered, is the one answered.
        const Answer again = checkFile(host);
        EXPECT_FALSE(again.verified);
        EXPECT_EQ(again.status, c.status);
    }
}

TEST_F(VerifiedExecutablesTest, AFileMappedForWritingIsNotRememberedSinceItsMappingWritesWithoutATime) {
    std::string host;
    const std::string path = signedCopy("mapped", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &host);
    const off_t at = codeByte(path);
    ASSERT_GT(at, 0);
    const int fd = open(host.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    // A shared writable mapping lets the file be written later without any write call. Closing the
    // descriptor does not end the mapping.
    void* mapped = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    volatile char* bytes = static_cast<char*>(mapped);
    // After the first write to the page, later writes through the mapping change the file without
    // moving its times. While the mapping exists the file must be verified each time, and nothing
    // is kept.
    bytes[at] = bytes[at];  // its page now written through the mapping, which writes on without a fault
    ASSERT_EQ(checkFile(host).status, codesign::kStatusOK);
    EXPECT_TRUE(checkFile(host).verified);
    EXPECT_EQ(VerifiedExecutables::shared().count(), 0u);
    // The memo holds nothing, so the tampered bytes are seen at once.
    bytes[at] = char(bytes[at] ^ 0x01);
    const Answer tampered = checkFile(host);
    EXPECT_TRUE(tampered.verified);
    EXPECT_EQ(tampered.status, codesign::kStatusSignatureFailed) << tampered.detail;
    // Once no one can write it, it is remembered again.
    bytes[at] = char(bytes[at] ^ 0x01);
    ASSERT_EQ(munmap(mapped, size_t(st.st_size)), 0);
    EXPECT_EQ(checkFile(host).status, codesign::kStatusOK);
    EXPECT_FALSE(checkFile(host).verified);
}

TEST_F(VerifiedExecutablesTest, AFileIsRememberedOnlyOnceItsLastChangeIsSafelyPast) {
    // The clock is set relative to the probe's own change time. A file is remembered only when
    // strictly more than 2 s have passed, so exactly 2 * kSecond is refused and 2.001 s is kept.
    const int64_t changed = changeTime(probeHost_);
    struct Case {
        const char* what;
        int64_t sinceChange;  // of the memo's clock at the check
        bool remembered;
    } cases[] = {
        {"just written", 0, false},
        {"1.9 s old", 1'900'000'000, false},
        {"exactly 2 s old", 2 * kSecond, false},
        {"2.001 s old", 2'001'000'000, true},
        {"a day old", 86400 * kSecond, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty memo, so the count shows only what this check kept.
        VerifiedExecutables::shared().resetForTesting();
        VerifiedExecutables::setNowForTesting([&] { return changed + c.sinceChange; });
        EXPECT_TRUE(checkFile(probeHost_).verified);
        EXPECT_EQ(VerifiedExecutables::shared().count(), c.remembered ? 1u : 0u);
        EXPECT_EQ(checkFile(probeHost_).verified, !c.remembered);
    }
}

TEST_F(VerifiedExecutablesTest, AValidOutcomeEndsWhenItsChainExpires) {
    ASSERT_EQ(checkFile(probeHost_).status, codesign::kStatusOK);
    ASSERT_FALSE(checkFile(probeHost_).verified);
    // The test certificates are made for 30 days.
    age_ = 31LL * 86400 * kSecond;
    EXPECT_TRUE(checkFile(probeHost_).verified);
    EXPECT_TRUE(checkFile(probeHost_).verified);
    EXPECT_EQ(VerifiedExecutables::shared().count(), 0u);
}

TEST_F(VerifiedExecutablesTest, OtherAnchorsVerifyAgain) {
    const std::string anchors = hostPath("/etc/telvo/codesign/anchors");
    const std::string saved = hostPath("/etc/telvo/codesign/saved");
    // The maker's anchor store is saved so that restore can put it back exactly after each case.
    ASSERT_EQ(run("cp -a '" + anchors + "' '" + saved + "'"), 0);
    const std::string restore = "rm -rf '" + anchors + "' && cp -a '" + saved + "' '" + anchors + "'";
    // Another private root that trusts only the self-made anchor.
    char other[] = "/tmp/telvo-codesign-other-XXXXXX";
    ASSERT_TRUE(mkdtemp(other));
    const std::string otherAnchors = std::string(other) + "/etc/telvo/codesign/anchors";
    // Every directory is made 755 and the anchor 644, since a store anyone can write gives
    // kStatusNoAnchors, as the 777 case shows.
    ASSERT_EQ(run("mkdir -p '" + otherAnchors + "' && chmod 755 '" + other + "' '" + other + "/etc' '" + other +
                  "/etc/telvo' '" + other + "/etc/telvo/codesign' '" + otherAnchors + "' && cp '" + pki().pem("rogueRoot") +
                  "' '" + otherAnchors + "/rogue.pem' && chmod 644 '" + otherAnchors + "/rogue.pem'"),
              0);
    struct Case {
        const char* what;
        std::function<void()> change;
        int32_t status;
        bool rememberedAfter;
    } cases[] = {
        {"another anchor added", [&] { ASSERT_EQ(run("cp '" + pki().pem("rogueRoot") + "' '" + anchors + "/rogue.pem'"), 0); },
         codesign::kStatusOK, true},
        {"the maker's anchor replaced by another",
         [&] { ASSERT_EQ(run("cp '" + pki().pem("rogueRoot") + "' '" + anchors + "/maker.pem'"), 0); },
         codesign::kStatusUntrusted, false},
        {"every anchor removed", [&] { ASSERT_EQ(run("rm -f '" + anchors + "'/*.pem"), 0); }, codesign::kStatusUntrusted, false},
        {"the store made unsafe", [&] { ASSERT_EQ(run("chmod 777 '" + anchors + "'"), 0); }, codesign::kStatusNoAnchors, false},
        {"another file-system root", [&] { fs::setRootForTesting(other); }, codesign::kStatusUntrusted, false},
    };
    // Each case first has the valid outcome remembered under the maker's anchors, then changes the
    // anchors and must see a fresh verification.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VerifiedExecutables::shared().resetForTesting();
        ASSERT_EQ(checkFile(probeHost_).status, codesign::kStatusOK);
        ASSERT_FALSE(checkFile(probeHost_).verified);
        c.change();
        const Answer after = checkFile(probeHost_);
        EXPECT_TRUE(after.verified);
        EXPECT_EQ(after.status, c.status) << after.detail;
        // Outcomes that come out untrusted or without anchors are not kept. An OK outcome under
        // the enlarged store is kept as an entry of its own.
        EXPECT_EQ(checkFile(probeHost_).verified, !c.rememberedAfter);
        // With the root and store put back as they were, the first entry is found again. The
        // outcome is kept per set of anchors, so other anchors did not overwrite it.
        fs::setRootForTesting(pki().root);
        ASSERT_EQ(run(restore), 0);
        // The maker's store again: the same anchors, the same outcome.
        const Answer back = checkFile(probeHost_);
        EXPECT_EQ(back.status, codesign::kStatusOK);
        EXPECT_FALSE(back.verified);
    }
    // The cleanup's exit status is ignored.
    run("rm -rf '" + saved + "' '" + std::string(other) + "'");
}

TEST_F(VerifiedExecutablesTest, AtMostSixtyFourFilesAreRememberedTheLeastRecentlyUsedDroppedFirst) {
    // Copies of one signed program: as many files, each valid.
    const size_t files = VerifiedExecutables::kMostEntries + 1;
    std::vector<std::string> hosts;
    for (size_t i = 0; i < files; ++i) {
        hosts.push_back(probeHost_ + "-" + std::to_string(i));
        ASSERT_EQ(run("cp '" + probeHost_ + "' '" + hosts.back() + "'"), 0);
    }
    // The first kMostEntries copies are each verified once and fill the memo. The last copy is
    // left for later.
    for (size_t i = 0; i + 1 < files; ++i) ASSERT_TRUE(checkFile(hosts[i]).verified);
    EXPECT_EQ(VerifiedExecutables::shared().count(), VerifiedExecutables::kMostEntries);
    EXPECT_FALSE(checkFile(hosts[0]).verified);  // now the most recently used
    // Adding the last copy drops the least recently used entry, which is hosts[1] now that
    // hosts[0] was just used.
    EXPECT_TRUE(checkFile(hosts[files - 1]).verified);
    EXPECT_EQ(VerifiedExecutables::shared().count(), VerifiedExecutables::kMostEntries);
    EXPECT_FALSE(checkFile(hosts[0]).verified);
    EXPECT_FALSE(checkFile(hosts[files - 1]).verified);
    EXPECT_TRUE(checkFile(hosts[1]).verified);  // the least recently used went
}

TEST(VerifiedExecutablesMemoTest, TheBytesKeptAreBounded) {
    // This memo is a separate object from the shared one, filled directly with made-up outcomes
    // and keys, and no file is involved.
    VerifiedExecutables memo;
    // The outcome's size grows with the certificate bytes it carries, which lets the test aim at
    // the byte bound.
    auto outcome = [](size_t certificateBytes) {
        VerifiedExecutables::Outcome o;
        o.status = codesign::kStatusSignatureFailed;
        o.info = Value(ValueDictionary{});
        o.info.set("certificates", Value(ValueArray{Value::data(std::string(certificateBytes, 'x'))}));
        o.detail = "the executable was modified";
        return o;
    };
    VerifiedExecutables::Key key;
    key.anchors = "a";
    // An outcome too large for its share is not kept at all.
    key.inode = 1;
    // A quarter of kMostBytes exceeds what one outcome may take, so it is refused outright rather
    // than evicting others.
    memo.remember(key, outcome(VerifiedExecutables::kMostBytes / 4));
    VerifiedExecutables::Outcome found;
    EXPECT_FALSE(memo.find(key, found));
    // Many that fit each: fewer are kept than kMostEntries, the newest among them.
    const size_t each = VerifiedExecutables::kMostBytes / 20;
    for (uint64_t inode = 10; inode < 10 + VerifiedExecutables::kMostEntries; ++inode) {
        key.inode = inode;
        memo.remember(key, outcome(each));
    }
    EXPECT_LT(memo.count(), VerifiedExecutables::kMostBytes / each);
    // The last key remembered is still there, and the first one, inode 10, was dropped to make
    // room.
    EXPECT_TRUE(memo.find(key, found));
    EXPECT_EQ(found.detail, "the executable was modified");
    key.inode = 10;
    EXPECT_FALSE(memo.find(key, found));
}

TEST_F(VerifiedExecutablesTest, AProcessCheckVerifiesAnUnchangedProgramOnceAndStillChecksTheProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "checks by process id open /proc/<pid>/map_files, which needs root";
    ChildProcess child(probeHost_);
    ASSERT_TRUE(child.waitForOutput("ready\n"));
    // Returns the status from copyGuestWithPid when no code object could be made, or otherwise the
    // status from checkValidity.
    auto checkProcess = [](pid_t pid, std::string& detail) {
        int32_t status = 0;
        codesign::CodePtr code = codesign::Code::copyGuestWithPid(pid, status);
        Value info;
        return code ? code->checkValidity(info, detail) : status;
    };
    std::string detail;
    ASSERT_EQ(checkProcess(child.pid(), detail), codesign::kStatusOK) << detail;
    // The program's file was verified on the first check, so checking the same process again must
    // not verify it again.
    const uint64_t before = codesign::executableVerificationsForTesting();
    EXPECT_EQ(checkProcess(child.pid(), detail), codesign::kStatusOK) << detail;
    EXPECT_EQ(codesign::executableVerificationsForTesting(), before);
    // The program's outcome is remembered; the process is still looked at.
    ChildProcess preloaded(probeHost_, {}, {"LD_PRELOAD="});
    ASSERT_TRUE(preloaded.waitForOutput("ready\n"));
    EXPECT_EQ(checkProcess(preloaded.pid(), detail), codesign::kStatusGuestInvalid);
    EXPECT_NE(detail.find("LD_PRELOAD"), std::string::npos) << detail;
}

}  // namespace
}  // namespace telvo::testing
