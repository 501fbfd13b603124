// Blessing under real polkit, in this test's own mount namespace (tmpfs over /run/dbus, the
// rules and the actions folder; a system bus and polkitd of its own): a YES rule for the
// blesshelper action blesses the helper, NO makes the install answer -1 at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include "SetupFixture.h"
#include "codesign/TestPki.h"
#include "platform/codesign/Signer.h"
#include "support/PrivatePolkit.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/Trampoline.h"
#include "support/TimeLimit.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

class PolkitBlessTest : public SetupFixture {
protected:
    PolkitBlessTest() { privateNetwork_ = true; }
    void SetUp() override {
        SetupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (const std::string why = PrivatePolkit::missing(false); !why.empty()) GTEST_SKIP() << why;
        // polkit answers, not the scripted backend.
        std::filesystem::remove(hostPath("/etc/telvo/authorization/scripted.policy"));
        PrivatePolkit::Options options;
        options.keepStockActions = true;
        // The trampoline's fixed place, private to this test.
        options.moreFolders = {"/usr/libexec"};
        options.tmpfsSize = "16m";
        std::string why;
        ASSERT_TRUE(polkit_.start(options, why)) << why;
    }
    void TearDown() override {
        polkit_.stop();
        SetupFixture::TearDown();
    }
    // The answer for our install and uninstall actions, and for polkit's stock action that runs a program
    // as root (pkexec of a program no action of ours names).
    void rule(const char* result, const char* execResult = "NO") {
        std::ostringstream text;
        text << PrivatePolkit::onlyAdministrator(user_) << "polkit.addRule(function(action, subject) {\n"
            << "    if ((action.id == \"com.kestro.telvoserver.blesshelper\" || action.id == \"com.kestro.telvoserver.uninstall\")"
            << " && subject.user == \"" << user_ << "\")\n"
            << "        return polkit.Result." << result << ";\n"
            << "    if (action.id == \"org.freedesktop.policykit.exec\" && subject.user == \"" << user_ << "\")\n"
            << "        return polkit.Result." << execResult << ";\n});\n";
        ASSERT_TRUE(polkit_.useRules(text.str())) << "polkitd did not come up";
    }
    PrivatePolkit polkit_;
};

TEST_F(PolkitBlessTest, AYesRuleBlessesAndANoRuleAnswersMinusOne) {
    const std::string app = makeApplication(home_ + "/Downloads/Telvo Server.app");
    rule("YES");
    int status = -1;
    std::string out = runHost(app, {"bless", kHelperLabel}, &status);
    EXPECT_NE(out.find("auth 0\nbless ok\n"), std::string::npos) << out << launchd_->log();
    EXPECT_EQ(statOf(kHelperProgram), "544 0:0 regular file\n");
    EXPECT_TRUE(listed(kHelperLabel));
    ASSERT_EQ(runHost(app, {"remove", kHelperLabel}), "auth 0\nremove ok\n");
    // The job and its file are gone; the program is the uninstall list's to remove.
    EXPECT_FALSE(std::filesystem::exists(hostPath(kHelperJobFile)));
    std::filesystem::remove(hostPath(kHelperProgram));

    rule("NO");
    out = runHost(app, {"install", app}, &status);
    EXPECT_NE(out.find("reply -1\nreturned\n"), std::string::npos) << out << launchd_->log();
    // Nor does the root side bless for a caller that polkit refuses.
    out = runHost(app, {"bless", kHelperLabel, "--no-rights"}, &status);
    EXPECT_NE(out.find("does not hold the right to bless helpers"), std::string::npos) << out;
    EXPECT_FALSE(listed(kHelperLabel));
    EXPECT_FALSE(std::filesystem::exists(hostPath(kHelperProgram)));
}

// The bundle's own policy file offers anyone everything and another place for the trampoline:
// what the first install places is still the trampoline's built-in policy and the trampoline
// at its fixed place.
TEST_F(PolkitBlessTest, TheFirstInstallPlacesThePolicyAndTrampolineThroughTheStockActionOnce) {
    const std::string policy = "/usr/share/polkit-1/actions/com.kestro.telvoserver.policy";
    std::filesystem::remove(policy);
    const std::string trampoline = authorization::kTrampolinePath;
    const std::string chosen = hostPath("/usr/libexec/telvo/telvo-privileged-exec");
    const std::string app = makeApplication(home_ + "/Downloads/Telvo Server.app");
    {
        const std::string file = hostPath(app + "/Contents/Resources/com.kestro.telvoserver.policy");
        std::string text = authorization::builtInPolicy();
        for (size_t at; (at = text.find("auth_admin_keep")) != std::string::npos;) text.replace(at, 15, "yes");
        size_t at = text.find(trampoline);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, trampoline.size(), chosen);
        std::ofstream(file, std::ios::trunc) << text;
        signApplication(app);
        ASSERT_EQ(telvo::testing::runShell("chown -R " + user_ + ": '" + hostPath(home_) + "'"), 0);
    }

    // Refused: nothing placed, -1 at once.
    rule("YES", "NO");
    std::string out = runHost(app, {"install", app});
    EXPECT_NE(out.find("reply -1\nreturned\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(policy));
    EXPECT_FALSE(std::filesystem::exists(trampoline));
    EXPECT_FALSE(std::filesystem::exists(hostPath("/usr/libexec/telvo")));

    // Allowed: both placed, root's, the built-in text, and the install completes.
    rule("YES", "YES");
    out = runHost(app, {"install", app});
    EXPECT_NE(out.find("reply 2\n"), std::string::npos) << out << launchd_->log();
    struct stat st{};
    ASSERT_EQ(::stat(trampoline.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(std::filesystem::exists(chosen)) << "the bundle's policy chose no place";
    ASSERT_EQ(::stat(policy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    {
        std::ifstream in(policy);
        const std::string placed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(placed, authorization::builtInPolicy());
    }
    EXPECT_TRUE(listed(kHelperLabel));
    // The next request uses our actions: the stock action is not asked again.
    rule("YES", "NO");
    out = runHost(app, {"bless", kHelperLabel});
    EXPECT_NE(out.find("auth 0\nbless ok\n"), std::string::npos) << out;

    // The uninstall removes both (the helper's steps act under the test's root: the actions
    // and trampoline folders are seen there too), and the helper's job still goes once our
    // actions are gone.
    for (const char* folder : {"/usr/share/polkit-1/actions", "/usr/libexec"}) {
        std::filesystem::create_directories(hostPath(folder));
        ASSERT_EQ(::mount(folder, hostPath(folder).c_str(), nullptr, MS_BIND, nullptr), 0) << folder;
    }
    rule("YES", "NO");
    out = runHost("/Applications/Telvo Server.app", {"uninstall", "/Applications/Telvo Server.app"});
    EXPECT_NE(out.find("reply 1\n"), std::string::npos) << out << launchd_->log();
    EXPECT_FALSE(std::filesystem::exists(policy));
    EXPECT_FALSE(std::filesystem::exists(trampoline));
    EXPECT_FALSE(listed(kHelperLabel)) << launchd_->log();
    EXPECT_FALSE(std::filesystem::exists(hostPath(kHelperJobFile)));
    ::umount(hostPath("/usr/libexec").c_str());
    ::umount(hostPath("/usr/share/polkit-1/actions").c_str());
}

class PolkitBlessBuildTest : public PolkitBlessTest {
protected:
    // The maker's application at `app` whose helper says it is build `build` (three digits, in
    // place of its own), signed again as the maker's.
    std::string applicationWithHelperBuild(const std::string& app, const std::string& build);
};

std::string PolkitBlessBuildTest::applicationWithHelperBuild(const std::string& app, const std::string& build) {
    PolkitBlessBuildTest& test = *this;
    test.makeApplication(app);
    const std::string helper = app + "/Contents/Library/LaunchServices/" + kHelperLabel;
    std::string bytes;
    {
        std::ifstream in(test.hostPath(helper), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t key = bytes.find("<key>CFBundleVersion</key>");
    const size_t open = key == std::string::npos ? key : bytes.find("<string>", key);
    const size_t close = open == std::string::npos ? open : bytes.find("</string>", open);
    EXPECT_TRUE(close != std::string::npos && close - open - 8 == build.size()) << "no three-digit build in " << helper;
    if (close == std::string::npos || close - open - 8 != build.size()) return app;
    bytes.replace(open + 8, build.size(), build);
    std::ofstream(test.hostPath(helper), std::ios::binary | std::ios::trunc) << bytes;
    ErrorPtr error;
    EXPECT_TRUE(codesign::signExecutable(helper, kHelperLabel, TestPki::shared().identity("leaf", "devIdCA"), 0, &error))
        << (error ? error->message : "");
    test.signApplication(app);
    EXPECT_EQ(telvo::testing::runShell("chown -R " + test.user_ + ": '" + test.hostPath(test.home_) + "'"), 0);
    return app;
}

// polkit says yes to uninstalling only: the launcher blesses only the helper build that is
// installed (as an uninstall from a bundle of that build needs), never another build over it,
// and with none installed no build older than the one blessed before. The install's yes still
// blesses any of the maker's builds.
TEST_F(PolkitBlessBuildTest, AConsentToUninstallBlessesOnlyTheInstalledHelperBuild) {
    const std::string own = makeApplication(home_ + "/Own/Telvo Server.app");
    const std::string older = applicationWithHelperBuild(home_ + "/Older/Telvo Server.app", "101");
    const std::string newer = applicationWithHelperBuild(home_ + "/Newer/Telvo Server.app", "103");
    // The installed helper's size and a hash of its bytes (empty when none is there).
    auto installedHelper = [&] {
        std::ifstream in(hostPath(kHelperProgram), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.empty() ? std::string() : std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
    };
    auto onlyUninstall = [&] {
        std::ostringstream text;
        text << PrivatePolkit::onlyAdministrator("root") << "polkit.addRule(function(action, subject) {\n"
             << "    if (action.id == \"com.kestro.telvoserver.uninstall\" && subject.user == \"" << user_ << "\")\n"
             << "        return polkit.Result.YES;\n"
             << "    if (action.id.indexOf(\"com.kestro.telvoserver.\") == 0) return polkit.Result.NO;\n});\n";
        ASSERT_TRUE(polkit_.useRules(text.str())) << "polkitd did not come up";
    };
    rule("YES");
    ASSERT_NE(runHost(own, {"bless", kHelperLabel, "--no-rights"}).find("bless ok"), std::string::npos) << launchd_->log();
    const std::string blessed = installedHelper();
    ASSERT_FALSE(blessed.empty());

    onlyUninstall();
    // Another build over the installed one, older or newer: refused, the installed one stays.
    for (const std::string& app : {older, newer}) {
        SCOPED_TRACE(app);
        const std::string out = runHost(app, {"bless", kHelperLabel, "--no-rights"});
        EXPECT_NE(out.find("bless error"), std::string::npos) << out;
        EXPECT_NE(out.find("replaces no installed helper with another build"), std::string::npos) << out;
        EXPECT_EQ(installedHelper(), blessed);
        EXPECT_TRUE(listed(kHelperLabel));
    }
    // The installed build itself: blessed (an uninstall's helper).
    EXPECT_NE(runHost(own, {"bless", kHelperLabel, "--no-rights"}).find("bless ok"), std::string::npos) << launchd_->log();

    // The program gone, as an uninstall leaves it: an older build is still refused, the same
    // or a newer one blessed.
    std::filesystem::remove(hostPath(kHelperProgram));
    std::string out = runHost(older, {"bless", kHelperLabel, "--no-rights"});
    EXPECT_NE(out.find("installs no helper older than build 102"), std::string::npos) << out << launchd_->log();
    EXPECT_FALSE(std::filesystem::exists(hostPath(kHelperProgram)));
    out = runHost(own, {"bless", kHelperLabel, "--no-rights"});
    EXPECT_NE(out.find("bless ok"), std::string::npos) << out;
    EXPECT_EQ(installedHelper(), blessed);
    EXPECT_EQ(statOf("/var/db/telvo/launchd/blessed-" + std::string(kHelperLabel)), "644 0:0 regular file\n");

    // The install's yes replaces the helper with any build of the maker's.
    rule("YES");
    out = runHost(older, {"bless", kHelperLabel, "--no-rights"});
    EXPECT_NE(out.find("bless ok"), std::string::npos) << out << launchd_->log();
    EXPECT_NE(installedHelper(), blessed);
}

}  // namespace
