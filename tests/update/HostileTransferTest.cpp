// The feed and the download against a server that trickles or sends a great deal: each ends at
// its total time, and a large download goes to its file without being held in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "UpdateTestSupport.h"
#include "platform/dispatch/MainLoop.h"
#include "update/HttpTransfer.h"

namespace telvo::update::test {
namespace {

// AddressSanitizer keeps freed memory in quarantine (256 MiB by default): resident size says
// nothing of the program there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

using HostileTransferTest = UpdateTest;
using Seconds = std::chrono::duration<double>;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The entries of the temporary folder named after the application.
std::vector<std::string> downloadsIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Telvo Server", 0) == 0) names.push_back(name);
    }
    return names;
}

// Kibibytes of a line of /proc/self/status ("VmHWM", "VmRSS"); -1 when absent.
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

TEST_F(HostileTransferTest, ATricklingFeedEndsAtItsTotalTimeAndTheNextCheckRuns) {
    // One byte every 0.4 s never stalls; the total time (2 s here, 60 s in use) ends it.
    setFeedTotalSeconds(2);
    auto engine = makeEngine();
    engine->feed = server->url("/drip");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->checkForUpdates());
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !delegate.events.empty(); }, 60))
        << "the check was still open after " << secondsSince(start) << " s";
    const double took = secondsSince(start);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 20);
    EXPECT_EQ(delegate.events, std::vector<std::string>{"failed"});
    ASSERT_TRUE(delegate.lastError);
    EXPECT_NE(delegate.lastError->message.find("total time"), std::string::npos) << delegate.lastError->message;
    EXPECT_FALSE(engine->active);

    // The next check is not refused as "already active" and gets its answer.
    server->setAnswer("/telvoserver3/version.php", feedOf({}));
    engine->feed = server->url("/telvoserver3/version.php");
    delegate.events.clear();
    check(*engine);
    EXPECT_EQ(delegate.events, std::vector<std::string>{"none"});
}

TEST_F(HostileTransferTest, ATricklingDownloadEndsAtItsTotalTimeAndLeavesNothing) {
    // The download's total is its base (2 s here) plus its announced length at the floor rate
    // (1000 bytes at 1000 bytes a second here): some 3 s for a body that would take 400 s.
    setDownloadTimeLimit(2, 1000);
    auto engine = makeEngine();
    engine->newVersion = 3.04f;
    engine->url = server->url("/drip");
    engine->updateInfo.set("url", engine->url);
    const auto start = std::chrono::steady_clock::now();
    engine->downloadUpdate();
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !delegate.events.empty(); }, 60))
        << "the download was still open after " << secondsSince(start) << " s";
    const double took = secondsSince(start);
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 20);
    EXPECT_EQ(delegate.events, std::vector<std::string>{"downloadFailed"});
    EXPECT_FALSE(engine->downloader);
    EXPECT_EQ(downloadsIn(root + "/tmp"), std::vector<std::string>{});
}

TEST_F(HostileTransferTest, AGibibyteDownloadGoesToItsFileNotToMemory) {
    constexpr uint64_t kSize = uint64_t(1) << 30;
    struct statvfs fsInfo{};
    ASSERT_EQ(statvfs((root + "/tmp").c_str(), &fsInfo), 0);
    if (uint64_t(fsInfo.f_bavail) * fsInfo.f_frsize < kSize + (uint64_t(512) << 20))
        GTEST_SKIP() << "less than 1.5 GiB free where the download goes";
    // The peak from here on (the kernel starts it again from what is resident now).
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        if (!clear.good()) GTEST_SKIP() << "the peak resident size cannot be started again here";
    }
    const long before = statusKiB("VmHWM");
    ASSERT_GT(before, 0);
    auto engine = makeEngine();
    engine->newVersion = 3.04f;
    engine->url = server->url("/zeros/" + std::to_string(kSize));
    engine->updateInfo.set("url", engine->url);
    const auto start = std::chrono::steady_clock::now();
    engine->downloadUpdate();
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return !delegate.events.empty(); }, 600));
    const double took = secondsSince(start);
    const long peak = statusKiB("VmHWM");
    ASSERT_EQ(delegate.events, std::vector<std::string>{"downloaded"});
    struct stat st;
    ASSERT_EQ(stat(engine->archivePath.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), kSize);
    std::printf("1 GiB in %.1f s; resident peak %ld KiB (%ld KiB before)\n", took, peak, before);
    if (!kAddressSanitizer) {
        EXPECT_LT(peak, 64 * 1024) << "resident peak " << peak << " KiB";
    }
    engine->removeDownload();
    EXPECT_EQ(downloadsIn(root + "/tmp"), std::vector<std::string>{});
}

}  // namespace
}  // namespace telvo::update::test
