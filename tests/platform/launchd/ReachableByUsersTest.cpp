// What the launcher's tests run as a test user: a copy of a program inside a folder only root
// may enter is reachable by the user, and a path that is not is explained in one line naming
// the folder that stops the user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/launchd/LaunchdProcess.h"
#include "support/ReachableByUsers.h"

using namespace telvo::testing;

namespace {

TEST(ReachableByUsersTest, AProgramBehindAClosedFolderIsCopiedWhereTheUserReachesItAndTheClosedPathIsExplained) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to check as another user";
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no user nobody";
    char pattern[] = "/tmp/telvo-closed-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string closed = pattern;  // 0700, root's: like a home of adduser's
    const std::string program = closed + "/bin/launchctl";
    std::filesystem::create_directories(closed + "/bin");
    ::chmod((closed + "/bin").c_str(), 0755);
    std::filesystem::copy_file(kLaunchctlProgram, program);
    ::chmod(program.c_str(), 0755);

    const std::string why = whyUnreachable(program, nobody->pw_uid);
    EXPECT_EQ(why, "the test user 'nobody' cannot reach " + program + ": the folder " + closed +
                       " is not searchable by it (mode 0700, root:root)");
    std::string failure;
    const std::string copy = reachableCopy(program, &failure);
    EXPECT_EQ(failure, "");
    EXPECT_NE(copy, program);
    EXPECT_EQ(std::filesystem::path(copy).filename(), "launchctl");
    EXPECT_EQ(whyUnreachable(copy, nobody->pw_uid), "");
    EXPECT_EQ(reachableCopy(program), copy) << "copied once per process";
    // Readable but not executable: said so.
    ::chmod(program.c_str(), 0644);
    ::chmod(closed.c_str(), 0755);
    EXPECT_EQ(whyUnreachable(program, nobody->pw_uid),
              "the test user 'nobody' cannot reach " + program + ": it is not executable by it (mode 0644, root:root)");
    EXPECT_EQ(whyUnreachable(program, nobody->pw_uid, R_OK), "");
    std::filesystem::remove_all(closed);
}

}  // namespace
