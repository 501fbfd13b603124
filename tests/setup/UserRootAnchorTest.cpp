// A file-system root of a user's making: TELVO_ROOT at a folder of theirs whose anchor store
// holds their own certificate authority (same names as the maker's), and the maker's
// application there with a plug-in they signed. The application, run as that user (the owner
// of those anchors), refuses the plug-in: it is never mapped, the error page shows, and the
// log says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "AppInstallFixture.h"
#include "codesign/ChildProcess.h"
#include "codesign/TestPki.h"
#include "platform/codesign/Signer.h"
#include "support/CommandOutput.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

class UserRootAnchorTest : public AppInstallFixture {};

TEST_F(UserRootAnchorTest, AnAnchorOfTheUsersOwnIsNotTrustedSoTheirSignedPluginIsRefused) {
    const TestPki& pki = TestPki::shared();
    // The user's root, all theirs: their CA as its anchor, the application with everything
    // signed by their own identity.
    const std::string own = home_ + "/own-root";  // logical, under the fixture's root
    const std::string app = own + "/Applications/Telvo Server.app";
    copyApplication(std::string(TELVO_BUNDLE_DIR) + "/Telvo Server.app", app, "");
    const std::string anchors = hostPath(own + "/etc/telvo/codesign/anchors");
    std::filesystem::create_directories(anchors);
    std::filesystem::copy_file(pki.pem("rogueRoot"), anchors + "/mine.pem");
    const codesign::SigningIdentity identity = pki.identity("rogueLeaf", "rogueCA");
    const std::string plugin = app + "/Contents/Resources/SetupBundle.bundle";
    ErrorPtr error;
    ASSERT_TRUE(codesign::signExecutable(plugin + "/Contents/MacOS/SetupBundle.so", "com.kestro.telvoserver.SetupBundle",
                                         identity, 0, &error))
        << error->message;
    ASSERT_TRUE(codesign::signBundle(plugin, "com.kestro.telvoserver.SetupBundle", identity, 0, &error)) << error->message;
    ASSERT_TRUE(codesign::signExecutable(app + "/Contents/MacOS/Telvo Server", "com.kestro.TelvoServer", identity, 0, &error))
        << error->message;
    ASSERT_TRUE(codesign::signBundle(app, "com.kestro.TelvoServer", identity, 0, &error)) << error->message;
    std::filesystem::create_directories(hostPath(own + home_));
    ASSERT_EQ(telvo::testing::runShell("chown -R " + user_ + ": '" + hostPath(home_) + "' && chmod -R go-w '" + hostPath(own) + "'"),
              0);

    script({"installButton"});
    // Its log (standard error) read with its output; the shell becomes the application.
    ChildProcess running("/bin/sh", {"-c", "exec \"$0\" 2>&1", hostPath(app) + "/Contents/MacOS/Telvo Server"},
                         {"TELVO_ROOT=" + hostPath(own), "HOME=" + home_, "QT_QPA_PLATFORM=offscreen",
                          "TELVO_SCRIPTED_ACTIONS=" + actions_, "TELVO_NETSTATE_FILE=/nonexistent"},
                         uid_, gid_, {"TELVO_ROOT=", "HOME=", "QT_QPA_PLATFORM="});
    EXPECT_TRUE(waitRecorded(running.pid(), "shown errorPage")) << recordText() << running.output();
    // Neither mapped (the loader maps a verified copy, "/memfd:SetupBundle") nor run.
    EXPECT_EQ(shellOutput("grep -c SetupBundle /proc/" + std::to_string(running.pid()) + "/maps"), "0\n");
    EXPECT_TRUE(waitUntil([&] { return running.has("anchors are trusted only from root's files"); }, 30)) << running.output();
    EXPECT_EQ(running.output().find("Starting XPC Install"), std::string::npos) << running.output();
    EXPECT_TRUE(prompts().empty());
    running.finish();
}

}  // namespace
