// Removing a download folder: everything in it goes, links in it go themselves and what they
// point at outside stays, and a missing folder counts as removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "HttpsTestServer.h"
#include "update/RemoveTree.h"
#include "support/TimeLimit.h"

namespace telvo::update::test {
namespace {

bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(RemoveTreeTest, RemovesTheFolderAndNeverFollowsALinkOutOfIt) {
    const std::string root = makeTemporaryFolder("telvo-removetree-");
    ASSERT_FALSE(root.empty());
    const std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    writeText(outside + "/keep", "the user's");
    const std::string download = root + "/Telvo Server 3.04 Update";
    const std::string app = download + "/Telvo Server.app/Contents/MacOS";
    ASSERT_EQ(telvo::testing::runShell("mkdir -p '" + app + "'"), 0);
    writeText(download + "/Telvo Server 3.04.zip", "archive");
    writeText(app + "/Telvo Server", "program");
    // Links to a folder and to a file outside, and one that dangles.
    ASSERT_EQ(symlink(outside.c_str(), (download + "/Telvo Server.app/Contents/Frameworks").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (app + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", (download + "/dangling").c_str()), 0);

    std::string why;
    EXPECT_TRUE(telvo::update::removeTree(download + "/", &why)) << why;
    EXPECT_FALSE(present(download));
    EXPECT_EQ(readText(outside + "/keep"), "the user's");

    // A link in place of the folder goes itself.
    ASSERT_EQ(symlink(outside.c_str(), download.c_str()), 0);
    EXPECT_TRUE(telvo::update::removeTree(download, &why)) << why;
    EXPECT_FALSE(present(download));
    EXPECT_TRUE(present(outside + "/keep"));

    // Nothing there: nothing to do.
    EXPECT_TRUE(telvo::update::removeTree(download, &why)) << why;
    EXPECT_TRUE(telvo::update::removeTree(root + "/missing/folder", &why)) << why;
    EXPECT_FALSE(telvo::update::removeTree(root + "/..", &why));
    test::removeTree(root);
}

}  // namespace
}  // namespace telvo::update::test
