// A test's private network and mount namespaces end with it: the next test that the same process
// runs (one test binary run with several tests) sees the machine's mounts, not the last test's
// tmpfs over a folder it shares with the machine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/FreshInstallRoot.h"

using namespace telvo::testing;

namespace {

std::string link(const char* path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

TEST(PrivateNamespacesTest, LeavingReturnsToTheMachinesMountsNetworkAndWorkingFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "making namespaces needs root";
    char pattern[] = "/tmp/telvo-namespaces-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::ofstream(folder + "/machine") << "the machine's";
    const std::string mounts = link("/proc/self/ns/mnt"), network = link("/proc/self/ns/net");
    const std::string cwd = std::filesystem::current_path();

    // Twice: a second test in the same process enters and leaves as the first did.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string why;
        if (!enterPrivateNetworkAndBus(why)) GTEST_SKIP() << why;
        EXPECT_NE(link("/proc/self/ns/mnt"), mounts);
        EXPECT_NE(link("/proc/self/ns/net"), network);
        ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
        EXPECT_FALSE(std::filesystem::exists(folder + "/machine"));
        std::ofstream(folder + "/private") << "the test's";

        ASSERT_TRUE(leavePrivateNetworkAndBus(why)) << why;
        EXPECT_EQ(link("/proc/self/ns/mnt"), mounts);
        EXPECT_EQ(link("/proc/self/ns/net"), network);
        EXPECT_EQ(std::filesystem::current_path(), cwd);
        EXPECT_TRUE(std::filesystem::exists(folder + "/machine"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/private"));
    }
    // Leaving when not inside is nothing.
    std::string why;
    EXPECT_TRUE(leavePrivateNetworkAndBus(why)) << why;
    EXPECT_EQ(link("/proc/self/ns/mnt"), mounts);
    std::filesystem::remove_all(folder);
}

}  // namespace
