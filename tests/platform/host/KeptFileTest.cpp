// Kernel files read again and again: kept open under /proc and /sys, where every read shows
// the text as it is now; opened each time elsewhere, where a replaced or removed file shows as
// such; a new ProcRoot is noticed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "HostFixture.h"
#include "platform/host/KeptFile.h"
#include "platform/host/ProcFile.h"
#include "platform/host/ProcRoot.h"

using namespace telvo::host;

namespace {

class KeptFileTest : public HostFixture {};

// The "rchar" figure of /proc/self/io: the bytes this process has read so far.
uint64_t bytesRead(std::string_view io) {
    std::string_view line;
    while (nextLine(io, line)) {
        if (line.substr(0, 6) != "rchar:") continue;
        line.remove_prefix(6);
        uint64_t v = 0;
        return parseUnsigned(line, v) ? v : 0;
    }
    return 0;
}

}  // namespace

TEST_F(KeptFileTest, ProcFilesStayOpenAndEveryReadIsFresh) {
    ProcRoot::resetForTesting();  // the machine's own /proc
    KeptFile io("/proc/self/io");
    if (!io.read()) GTEST_SKIP() << "/proc/self/io cannot be read here (no task I/O accounting)";
    EXPECT_TRUE(io.kept()) << "procfs allows reading again from offset 0";
    const uint64_t first = bytesRead(io.text());
    ASSERT_GT(first, 0u);
    // Reading the file is itself reading: each later read must show a larger figure, which a
    // descriptor that kept its first text (or its end-of-file offset) would not.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(io.read());
        const uint64_t now = bytesRead(io.text());
        EXPECT_GT(now, first) << "read " << i;
    }
    EXPECT_TRUE(io.kept());
}

TEST_F(KeptFileTest, FixtureFilesAreOpenedEachTimeAndShowReplacementAndRemoval) {
    write("/proc/loadavg", "0.10 0.20 0.30 1/100 7\n");
    KeptFile file("/proc/loadavg");
    ASSERT_TRUE(file.read());
    EXPECT_FALSE(file.kept()) << "a regular file is not kept";
    EXPECT_EQ(file.text(), "0.10 0.20 0.30 1/100 7\n");

    // Replaced by a new file (a new inode), then rewritten shorter: each read shows it as it is.
    remove("/proc/loadavg");
    write("/proc/loadavg", "9.99 1.00 2.00 2/200 8\n");
    ASSERT_TRUE(file.read());
    EXPECT_EQ(file.text(), "9.99 1.00 2.00 2/200 8\n");
    write("/proc/loadavg", "1\n");
    ASSERT_TRUE(file.read());
    EXPECT_EQ(file.text(), "1\n");

    remove("/proc/loadavg");
    EXPECT_FALSE(file.read());
    EXPECT_TRUE(file.text().empty());
}

TEST_F(KeptFileTest, LargeFilesAreReadWhole) {
    std::string big;
    for (int i = 0; big.size() < 40000; ++i) big += "field" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
    write("/proc/vmstat", big);
    KeptFile file("/proc/vmstat");
    ASSERT_TRUE(file.read());
    EXPECT_EQ(file.text(), big);
    write("/proc/vmstat", "short 1\n");
    ASSERT_TRUE(file.read());
    EXPECT_EQ(file.text(), "short 1\n");
}

TEST_F(KeptFileTest, ANewRootIsNoticedByAKeptDescriptor) {
    ProcRoot::resetForTesting();
    KeptFile file("/proc/loadavg");
    ASSERT_TRUE(file.read()) << "the machine's /proc/loadavg";
    ASSERT_TRUE(file.kept());
    write("/proc/loadavg", "fixture\n");
    ProcRoot::setForTesting(root_);
    ASSERT_TRUE(file.read());
    EXPECT_EQ(file.text(), "fixture\n");
    EXPECT_FALSE(file.kept());

    // A moved reader carries on.
    KeptFile moved(std::move(file));
    ASSERT_TRUE(moved.read());
    EXPECT_EQ(moved.text(), "fixture\n");
}

TEST_F(KeptFileTest, HostPathsAreReadAsGiven) {
    write("/sys/block/sda/stat", "  1 2 3 4\n");
    KeptFile file = KeptFile::atHostPath(root_ + "/sys/block/sda/stat");
    ProcRoot::resetForTesting();  // not under ProcRoot: the root in use does not matter
    ASSERT_TRUE(file.read());
    EXPECT_EQ(file.text(), "  1 2 3 4\n");
}
