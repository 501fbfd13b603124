// The programs that load the setup plug-in start clean: the application and the agent, started
// as a user would start them with OPENSSL_CONF naming a provider module and QT_PLUGIN_PATH with
// QT_STYLE_OVERRIDE naming a style plug-in, load neither, and run with only the allowed
// environment. The payloads mark their own loading; the same variables make a program without
// the clean start (the openssl tool, the gallery) load them, so the payloads are shown to work.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codesign/ChildProcess.h"
#include "codesign/TestPki.h"
#include "support/CommandOutput.h"
#include "platform/process/CleanStart.h"

namespace telvo::testing {
namespace {

namespace fsys = std::filesystem;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CleanStartProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/telvo-clean-start-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        fsys::create_directories(folder_ + "/root/home");
        fsys::create_directories(folder_ + "/payload/styles");
        module_ = folder_ + "/payload/telvo-payload-module.so";
        style_ = folder_ + "/payload/styles/telvo-payload-style.so";
        fsys::copy_file(std::string(TELVO_PAYLOAD_DIR) + "/telvo-payload-module.so", module_);
        fsys::copy_file(std::string(TELVO_PAYLOAD_DIR) + "/telvo-payload-style.so", style_);
        std::ofstream(folder_ + "/payload/openssl.cnf") << "openssl_conf = openssl_init\n"
                                                           "[openssl_init]\nproviders = provider_sect\n"
                                                           "[provider_sect]\npayload = payload_sect\n"
                                                           "[payload_sect]\nmodule = "
                                                        << module_ << "\nactivate = 1\n";
        payloadEnvironment_ = {"OPENSSL_CONF=" + folder_ + "/payload/openssl.cnf", "QT_PLUGIN_PATH=" + folder_ + "/payload",
                               "QT_STYLE_OVERRIDE=telvopayload", "GCONV_PATH=" + folder_ + "/payload"};
    }
    void TearDown() override {
        if (!folder_.empty()) fsys::remove_all(folder_);
    }
    bool loaded(const std::string& payload) const { return fsys::exists(payload + ".loaded"); }
    void forget() {
        fsys::remove(module_ + ".loaded");
        fsys::remove(style_ + ".loaded");
    }
    std::vector<std::string> environment(std::vector<std::string> extra) const {
        std::vector<std::string> env{"TELVO_ROOT=" + folder_ + "/root", "HOME=" + folder_ + "/root/home",
                                     "TMPDIR=" + folder_ + "/root", "QT_QPA_PLATFORM=offscreen",
                                     "TELVO_NETSTATE_FILE=/nonexistent", "PATH=" + folder_ + "/payload:/usr/bin:/bin"};
        env.insert(env.end(), payloadEnvironment_.begin(), payloadEnvironment_.end());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    // The process runs with exactly a clean environment, and maps nothing of the payloads.
    void expectClean(pid_t pid) {
        const std::string text = readAll("/proc/" + std::to_string(pid) + "/environ");
        std::vector<std::string> entries;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\0', at);
            if (end == std::string::npos) end = text.size();
            entries.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_FALSE(entries.empty());
        EXPECT_EQ(process::cleanEnvironment(entries), entries) << text;
        for (const std::string& entry : entries) EXPECT_FALSE(process::isLoaderVariable(entry)) << entry;
        EXPECT_NE(text.find(std::string("PATH=") + process::kCleanPath), std::string::npos) << text;
        EXPECT_EQ(readAll("/proc/" + std::to_string(pid) + "/maps").find(folder_), std::string::npos);
    }

    std::string folder_, module_, style_;
    std::vector<std::string> payloadEnvironment_;
};

TEST_F(CleanStartProgramTest, TheApplicationLoadsNeitherTheProviderModuleNorTheStylePlugin) {
    // The payloads work: programs that obey the variables load them.
    ASSERT_EQ(run("env OPENSSL_CONF='" + folder_ + "/payload/openssl.cnf' openssl list -providers >/dev/null 2>&1"), 0);
    ASSERT_TRUE(loaded(module_)) << "the openssl tool did not load the provider module";
    ASSERT_EQ(run("env QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH='" + folder_ +
                  "/payload' QT_STYLE_OVERRIDE=telvopayload '" TELVO_GALLERY "' --screenshot '" + folder_ +
                  "/gallery.png' >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(loaded(style_)) << "the gallery did not load the style plug-in";
    forget();

    // The application, up to its install page: by then it has made its windows in its style
    // and read OpenSSL's configuration.
    const std::string actions = folder_ + "/actions";
    std::ofstream(actions) << "";
    ChildProcess app(std::string(TELVO_BUNDLE_DIR) + "/Telvo Server.app/Contents/MacOS/Telvo Server", {},
                     environment({"TELVO_SCRIPTED_ACTIONS=" + actions}));
    bool shown = false;
    for (int i = 0; i < 600 && !shown && !app.reaped(); ++i) {
        const std::string record = readAll(actions + ".record");
        shown = record.find("shown installPage") != std::string::npos && record.find("shown mainWindow") != std::string::npos;
        if (!shown) app.waitForOutput("\x01", 0.1);  // a short wait on the program's output
    }
    ASSERT_TRUE(shown) << readAll(actions + ".record") << app.output();
    expectClean(app.pid());
    EXPECT_FALSE(loaded(module_)) << "the application loaded the provider module OPENSSL_CONF named";
    EXPECT_FALSE(loaded(style_)) << "the application loaded the style plug-in QT_PLUGIN_PATH and QT_STYLE_OVERRIDE named";
}

TEST_F(CleanStartProgramTest, TheAgentRunsWithOnlyTheAllowedEnvironment) {
    // Its log (standard error) read with its output; the shell becomes the agent.
    ChildProcess agent("/bin/sh", {"-c", "exec \"$0\" 2>&1", std::string(TELVO_BINARY_DIR) + "/programs/TelvoServerAgent/TelvoServerAgent"},
                       environment({"LD_BIND_NOW=1", "GIO_EXTRA_MODULES=" + folder_ + "/payload", "SHELL=/bin/sh"}));
    // Its first log lines come once it has started again.
    ASSERT_TRUE(agent.waitForOutput("Telvo Server Agent version")) << agent.output();
    expectClean(agent.pid());
    EXPECT_FALSE(loaded(module_));
}

// The other signed programs that may talk to root link no Qt at all, so no theme, style or
// input-method plug-in can come into them (the application alone starts Qt, with its built-in
// theme and style); the plug-in they load links none either.
TEST_F(CleanStartProgramTest, TheOtherSignedProgramsAndThePluginLinkNoQt) {
    const std::string bundle = std::string(TELVO_BUNDLE_DIR) + "/Telvo Server.app/Contents";
    const std::string plugin = bundle + "/Resources/SetupBundle.bundle/Contents";
    for (const std::string& program :
         {plugin + "/Resources/TelvoServerAgent.app/Contents/MacOS/TelvoServerAgent", bundle + "/Resources/LegacySetupTool",
          plugin + "/MacOS/SetupBundle.so", std::string(TELVO_BINARY_DIR) + "/tests/programs/setup-host/setup-host"}) {
        SCOPED_TRACE(program);
        const std::string needed = commandOutput("readelf -d '" + program + "' 2>&1 | grep -E 'NEEDED|Error' || true");
        EXPECT_NE(needed.find("libc.so"), std::string::npos) << needed;
        EXPECT_EQ(needed.find("Qt"), std::string::npos) << needed;
    }
    // While the application does (what the desktop test checks it for).
    EXPECT_NE(commandOutput("readelf -d '" + bundle + "/MacOS/Telvo Server'").find("libQt6Gui"), std::string::npos);
}

}  // namespace
}  // namespace telvo::testing
