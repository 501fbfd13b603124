// The plug-in loader in one process: each load runs the copy it verified, however many plug-ins
// the process loaded before (an agent whose first install failed loads the next download's).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "codesign/TestPki.h"
#include "platform/codesign/Signer.h"
#include "platform/fs/Root.h"
#include "setup/SetupBundleLoader.h"
#include "support/FreshInstallRoot.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

class SetupBundleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto& pki = TestPki::shared();
        ASSERT_TRUE(pki.ok) << pki.failure;
        std::string folder = std::filesystem::temp_directory_path().string() + "/telvo-plugin-loader-XXXXXX";
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        root_ = folder;
        fs::setRootForTesting(root_);
        ASSERT_TRUE(installMakersAnchor(root_, pki.pem("anchor")));
    }
    void TearDown() override {
        fs::setRootForTesting("");
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    // An application (logical path) whose plug-in is `module`, signed as the maker's.
    std::string application(const std::string& name, const std::string& module) {
        const std::string app = "/" + name + "/Telvo Server.app";
        const std::string bundle = app + "/Contents/Resources/SetupBundle.bundle";
        std::filesystem::create_directories(fs::resolve(bundle + "/Contents/MacOS"));
        std::ofstream(fs::resolve(bundle + "/Contents/Info.plist"))
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>SetupBundle.so"
               "</string><key>CFBundleIdentifier</key><string>"
            << setup::kSetupBundleIdentifier << "</string></dict></plist>";
        std::filesystem::copy_file(module, fs::resolve(bundle + "/Contents/MacOS/SetupBundle.so"));
        const codesign::SigningIdentity identity = TestPki::shared().identity("leaf", "devIdCA");
        ErrorPtr error;
        EXPECT_TRUE(codesign::signExecutable(bundle + "/Contents/MacOS/SetupBundle.so", setup::kSetupBundleIdentifier,
                                             identity, 0, &error))
            << (error ? error->message : "");
        EXPECT_TRUE(codesign::signBundle(bundle, setup::kSetupBundleIdentifier, identity, 0, &error))
            << (error ? error->message : "");
        return app;
    }

    std::string root_;
};

// Two different signed plug-ins, loaded one after the other: each runs its own code (the second
// copy's descriptor number is free again once a copy is loaded, so a name by number alone would
// hand back the first module).
TEST_F(SetupBundleLoaderTest, TwoSignedPluginsLoadedOneAfterTheOtherEachRunTheirOwnCode) {
    const std::string first = application("first", TELVO_PROBE_PLUGIN_FIRST);
    const std::string second = application("second", TELVO_PROBE_PLUGIN_SECOND);
    if (HasFailure()) return;
    for (const auto& [app, name] : {std::pair{first, "first"}, std::pair{second, "second"}, std::pair{first, "first"}}) {
        SCOPED_TRACE(app);
        ErrorPtr error;
        setup::SetupBundlePlugin plugin = setup::loadSetupBundle(app, &error);
        ASSERT_TRUE(plugin) << (error ? error->message : "");
        setup::SetupBundleClient client(plugin);
        ASSERT_TRUE(client.valid());
        EXPECT_EQ(client.installLocation(), name);
        long reply = 0;
        client.xpcInstallFromPath(app, [&](long value) { reply = value; });
        EXPECT_EQ(reply, -1);
    }
}

}  // namespace
