// The legacy tool's lists: which arguments uninstall, and the entries of each list.
#include <gtest/gtest.h>

#include "helper/LegacySetupLists.h"

using namespace telvo;
using namespace telvo::helper;

namespace {

// The cases expect wantsUninstall to look at every argument, including the first, as the lone
// {"uninstall"} shows, and to match only the exact lowercase word: "Uninstall" next to "install"
// must not uninstall.
TEST(LegacySetupListsTest, AnyArgumentUninstallUninstallsAndTheListsHaveTheirEntries) {
    struct Case {
        std::vector<std::string> args;
        bool uninstall;
    } cases[] = {
        {{"LegacySetupTool"}, false},
        {{"LegacySetupTool", "uninstall"}, true},
        {{"LegacySetupTool", "-v", "uninstall"}, true},
        {{"uninstall"}, true},
        {{"LegacySetupTool", "Uninstall", "install"}, false},
    };
    // Each failure is labelled with the case's last argument, which is enough to tell the five
    // cases apart.
    for (const auto& c : cases) EXPECT_EQ(wantsUninstall(c.args), c.uninstall) << c.args.back();

    auto install = legacyInstallList("/Volumes/T/Telvo Server.app/Contents/Resources/SetupBundle.bundle");
    // The indices asserted below are fixed positions in this 17-entry list, so adding or moving a
    // step in legacyInstallList means updating them together with this count.
    ASSERT_EQ(install.size(), 17u);
    EXPECT_EQ(install[0].command(), "config");
    // Entry 9 names the databases folder with a trailing slash. Entry 10 shows that copy sources
    // are built by appending "/Contents/Resources/<name>" to the bundle path given.
    EXPECT_EQ(install[9].text("file"), "/Library/Application Support/Telvo Server/databases/");
    EXPECT_EQ(install[10].text("file"),
              "/Volumes/T/Telvo Server.app/Contents/Resources/SetupBundle.bundle/Contents/Resources/TelvoServerDaemon");
    // The agent's copy keeps the modes its seal covers: no mode and no owner over its tree.
    EXPECT_EQ(install[11].text("dest"), "/Library/Application Support/Telvo Server/TelvoServerAgent.app");
    // Neither key may be present. Setting either would override the modes or owners that the
    // agent's seal covers.
    EXPECT_FALSE(install[11].has("chmod"));
    EXPECT_FALSE(install[11].has("chown"));
    // The list ends by restarting the daemon: a kill at 14, a sleep of 0.5 seconds at 15 and a
    // load of its job at 16.
    EXPECT_EQ(install[14].command(), "kill");
    EXPECT_EQ(install[15].dictionary()["time"].doubleValue(), 0.5);
    EXPECT_EQ(install[16].command(), "load-d");
    // appendApplicationCopy adds two entries: the copy into "/Applications", owned by the given
    // user and with no chmod, then a touch at 18.
    appendApplicationCopy(install, "/Volumes/T/Telvo Server.app", "root");
    ASSERT_EQ(install.size(), 19u);
    EXPECT_EQ(install[17].text("dest"), "/Applications/Telvo Server.app");
    EXPECT_EQ(install[17].text("chown"), "root");
    EXPECT_FALSE(install[17].has("chmod"));
    EXPECT_EQ(install[18].command(), "touch");

    auto uninstall = legacyUninstallList();
    // The uninstall list has nine steps. It unloads the daemon's job first and removes the
    // helper's own program last.
    ASSERT_EQ(uninstall.size(), 9u);
    EXPECT_EQ(uninstall[0].command(), "unload-d");
    EXPECT_EQ(uninstall[4].text("file"), "/Library/Application Support/Telvo Server/");
    EXPECT_EQ(uninstall[8].text("file"), "/Library/PrivilegedHelperTools/com.kestro.telvoserver.installerhelper");
}

}  // namespace
