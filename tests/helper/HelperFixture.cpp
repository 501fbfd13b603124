/*
 * Gives each helper test a fresh temporary folder as the file-system root, with the test user's
 * home inside it, and maps logical paths into that folder through host(). SetUp and TearDown both
 * reset the shared helper, so one test's failures and state never reach the next. TearDown puts
 * HOME back exactly as it was, including unset.
 */
#include "HelperFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "helper/HelperController.h"
#include "platform/fs/Root.h"
#include "support/FreshInstallRoot.h"

namespace telvo::testing {

void HelperFixture::SetUp() {
    char pattern[] = "/tmp/telvo-helper-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // mkdtemp creates the folder with mode 0700; the chmod that follows opens it to 0755, so
    // processes other than its owner can reach paths under it.
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    fs::setRootForTesting(root_);
    const char* home = std::getenv("HOME");
    // hadHome_ tells an unset HOME from an empty one, so TearDown can unsetenv instead of leaving
    // HOME set to "".
    hadHome_ = home != nullptr;
    savedHome_ = home ? home : "";
    std::filesystem::create_directories(root_ + "/Users/tester");
    setenv("HOME", (root_ + "/Users/tester").c_str(), 1);
    fs::setHomeForTesting(root_ + "/Users/tester");
    helper::HelperController::sharedHelper().resetForTesting();
}

void HelperFixture::TearDown() {
    helper::HelperController::sharedHelper().resetForTesting();
    fs::setRootForTesting("");
    fs::setHomeForTesting("");
    if (hadHome_) setenv("HOME", savedHome_.c_str(), 1);
    else unsetenv("HOME");
    // The next test this process runs starts from the machine's mounts, not this test's; the
    // root is then removed where nothing is mounted inside it.
    std::string why;
    EXPECT_TRUE(leavePrivateNetworkAndBus(why)) << why;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void HelperFixture::makeFile(const std::string& path, const std::string& text, mode_t mode) const {
    std::filesystem::create_directories(std::filesystem::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::trunc) << text;
    ::chmod(host(path).c_str(), mode);
}

std::string HelperFixture::contents(const std::string& path) const {
    // A missing file fails to open, and the iterators then read nothing, so the result is an empty
    // string.
    std::ifstream in(host(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string HelperFixture::modeOf(const std::string& path) const {
    struct stat st {};
    // lstat reports a symbolic link's own mode, not its target's. Masking keeps the permission and
    // set-id bits, printed in octal with no leading zero: 0755 gives "755" and 04755 gives "4755".
    // A path that does not exist gives "missing".
    if (::lstat(host(path).c_str(), &st) != 0) return "missing";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", unsigned(st.st_mode & 07777));
    return buf;
}

std::string HelperFixture::ownerOf(const std::string& path) const {
    struct stat st {};
    if (::lstat(host(path).c_str(), &st) != 0) return "missing";
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

}  // namespace telvo::testing
