// The system launcher's "authorize", "bless" and "remove" as a user asks for them from inside a
// user and pid namespace of their own, with the maker's signed application: refused and
// logged before any right is asked for, nothing copied and nothing removed.
#include <gtest/gtest.h>

#include <filesystem>

#include "SetupFixture.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

class NamespaceBlessTest : public SetupFixture {
protected:
    // The application's program run by the user inside namespaces of the user's own.
    std::string runInNamespaces(const std::string& app, const std::vector<std::string>& arguments, int* exitStatus) {
        std::vector<std::string> all{"-U", "-p", "-f", "--kill-child", hostPath(app) + "/Contents/MacOS/Telvo Server"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        helper::Client client("/usr/bin/unshare", all, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
        const int status = client.waitExit();
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return client.output();
    }
    bool userNamespacesAllowed() {
        return run("setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
                   " --clear-groups unshare -U -p -f true >/dev/null 2>&1") == 0;
    }
};

TEST_F(NamespaceBlessTest, AuthorizeBlessAndRemoveFromAUsersNamespaceAreRefused) {
    if (!userNamespacesAllowed()) GTEST_SKIP() << "this kernel does not let a user make a user and pid namespace";
    setPolicy(std::string(kBlessRight) + " allow\n");
    const std::string app = makeApplication(home_ + "/Downloads/Telvo Server.app");

    // The right asked of the system launcher: denied without asking anybody.
    int status = -1;
    std::string out = runInNamespaces(app, {"authorize", kBlessRight}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("authorize -60005\n"), std::string::npos) << out;  // errAuthorizationDenied
    EXPECT_TRUE(launchd_->logged(std::string("refused to authorize ") + kBlessRight)) << launchd_->log();
    EXPECT_TRUE(launchd_->logged("another user namespace than the launcher's")) << launchd_->log();
    EXPECT_TRUE(prompts().empty()) << "a right was asked for a caller in a namespace of its own";

    // The blessing itself: refused by its own check, nothing copied.
    out = runInNamespaces(app, {"bless", kHelperLabel, "--no-rights"}, &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("bless error"), std::string::npos) << out;
    EXPECT_NE(out.find("another user namespace"), std::string::npos) << out;
    EXPECT_TRUE(launchd_->logged(std::string("refused to bless ") + kHelperLabel)) << launchd_->log();
    EXPECT_FALSE(std::filesystem::exists(hostPath(kHelperJobFile)));
    EXPECT_FALSE(listed(kHelperLabel));

    // The helper blessed by the user's process outside any namespace of theirs stays.
    out = runHost(app, {"bless", kHelperLabel}, &status);
    ASSERT_EQ(status, 0) << out << launchd_->log();
    ASSERT_TRUE(listed(kHelperLabel));
    out = runInNamespaces(app, {"remove", kHelperLabel}, &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("remove error"), std::string::npos) << out;
    EXPECT_NE(out.find("another user namespace"), std::string::npos) << out;
    EXPECT_TRUE(launchd_->logged("refused to remove com.kestro.telvoserver.installerhelper")) << launchd_->log();
    EXPECT_TRUE(listed(kHelperLabel));
    EXPECT_TRUE(std::filesystem::exists(hostPath(kHelperJobFile)));
    EXPECT_EQ(prompts().size(), 1u) << "only the blessing outside the namespace asked for the right";
}

}  // namespace
