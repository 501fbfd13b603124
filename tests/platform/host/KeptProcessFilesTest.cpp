// The process files' reader: its one buffer, reused and never cleared, gives each read exactly
// the bytes of that file (of any size, after a larger or smaller one), and on the machine a
// process's four files read through it, opened or kept, are what reading them to their end
// gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "HostFixture.h"
#include "platform/host/KeptProcessFiles.h"
#include "support/SignalChild.h"

using namespace telvo::host;

namespace {

// `size` bytes that differ from those of any other size and place (lines, like the kernel's).
std::string textOfSize(size_t size, char salt) {
    std::string text;
    for (size_t i = 0; i < size; ++i) text += (i % 61 == 60) ? '\n' : static_cast<char>('a' + (i * 7 + salt) % 26);
    return text;
}

// A file read to its end with plain reads, the way nothing can cut short.
std::string readToEnd(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(cannot open)";
    char piece[512];
    for (;;) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

class KeptProcessFilesFixtureTest : public HostFixture {};

}  // namespace

// Sizes around the buffer's and far beyond it, larger before smaller: each read shows its own
// file's bytes and none of the read before it, also once the buffer has grown.
TEST_F(KeptProcessFilesFixtureTest, EachReadShowsExactlyItsFilesBytes) {
    constexpr size_t kBuffer = KeptProcessFiles::kInitialBuffer;
    const size_t sizes[] = {300, 0, kBuffer - 1, kBuffer, kBuffer + 1, 1, 3 * kBuffer + 7, 5, 2 * kBuffer, 0, 40};
    KeptProcessFiles files;
    char salt = 0;
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string text = textOfSize(size, ++salt);
        write("/proc/file", text);
        const int fd = ::open((root_ + "/proc/file").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::string_view view = "stale";
        ASSERT_TRUE(files.readWhole(fd, view));
        EXPECT_EQ(view.size(), size);
        EXPECT_TRUE(view == text);
        ::close(fd);
    }
}

// Through read(): a process's files in a fixture folder, read in turn (kept after their first
// read), each its own text; a file that cannot be read views nothing.
TEST_F(KeptProcessFilesFixtureTest, ReadsThroughKeptFilesViewTheirOwnText) {
    using File = KeptProcessFiles::File;
    const std::string status = textOfSize(2 * KeptProcessFiles::kInitialBuffer + 100, 3);
    write("/proc/7/stat", "7 (seven) S 1 7 7 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 99\n");
    write("/proc/7/status", status);
    write("/proc/7/statm", "10 5 2 1 0 3 0\n");
    KeptProcessFiles files;
    const std::string folder = root_ + "/proc/";
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::string_view view;
        ASSERT_EQ(files.read(7, File::status, folder, view, true), KeptProcessFiles::Read::ok);
        EXPECT_TRUE(view == status);
        ASSERT_EQ(files.read(7, File::statm, folder, view, true), KeptProcessFiles::Read::ok);
        EXPECT_EQ(view, "10 5 2 1 0 3 0\n");
        ASSERT_EQ(files.read(7, File::stat, folder, view, true), KeptProcessFiles::Read::ok);
        EXPECT_EQ(view, "7 (seven) S 1 7 7 0 -1 0 0 0 0 0 3 4 0 0 20 0 1 0 99\n");
        view = "stale";
        EXPECT_EQ(files.read(7, File::io, folder, view, true), KeptProcessFiles::Read::failed);
        EXPECT_TRUE(view.empty());
    }
    EXPECT_EQ(files.descriptors(), 3u);
}

// A stopped child's stat, statm, status and io: the first read opens each file, the second
// reads it through the kept descriptor, and both are the whole file. The reader takes a read
// that left room in its buffer for the last one; this shows the kernel writes these files so.
TEST(KeptProcessFilesMachineTest, AProcessFilesReadsAreWhole) {
    using File = KeptProcessFiles::File;
    ProcRoot::resetForTesting();
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(child, 0);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            telvo::testing::signalChild(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    ASSERT_TRUE(telvo::testing::signalChild(child, SIGSTOP));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status));

    KeptProcessFiles files;
    for (int pass = 0; pass < 2; ++pass) {
        for (const File file : {File::stat, File::statm, File::status, File::io}) {
            SCOPED_TRACE(std::string(KeptProcessFiles::name(file)) + " pass " + std::to_string(pass));
            std::string_view view;
            ASSERT_EQ(files.read(child, file, "/proc/", view, true), KeptProcessFiles::Read::ok);
            EXPECT_EQ(std::string(view), readToEnd("/proc/" + std::to_string(child) + "/" + KeptProcessFiles::name(file)));
        }
    }
    EXPECT_EQ(files.descriptors(), 4u);
}
