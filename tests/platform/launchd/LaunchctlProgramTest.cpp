// Which launchctl the application, the plug-in and the helper run: the one installed on the
// file-system root in use when it can be run, else the build's; never the machine's own when a
// root is set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/Root.h"
#include "platform/launchd/LaunchctlProgram.h"

using namespace telvo;

namespace {

TEST(LaunchctlProgramTest, TheRootsInstalledClientWhenItRunsElseTheBuilds) {
    char pattern[] = "/tmp/telvo-launchctl-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    fs::setRootForTesting(root);
    const std::string installed = root + TELVO_INSTALLED_LAUNCHCTL;
    struct Case {
        const char* what;
        bool present;
        mode_t mode;
        std::string expected;
    } cases[] = {
        {"none installed on the root", false, 0, TELVO_BUILD_LAUNCHCTL},
        {"installed, not executable", true, 0644, TELVO_BUILD_LAUNCHCTL},
        {"installed and executable", true, 0755, installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.present) {
            std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
            std::ofstream(installed, std::ios::trunc) << "#!/bin/sh\n";
            ASSERT_EQ(::chmod(installed.c_str(), c.mode), 0);
        }
        EXPECT_EQ(launchd::launchctlProgram(), c.expected);
    }
    // A test's own choice still comes first.
    launchd::setLaunchctlProgramForTesting("/bin/true");
    EXPECT_EQ(launchd::launchctlProgram(), "/bin/true");
    launchd::setLaunchctlProgramForTesting("");
    fs::setRootForTesting("");
    std::filesystem::remove_all(root);
}

}  // namespace
