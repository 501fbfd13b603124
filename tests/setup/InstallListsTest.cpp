// The plug-in's lists and its choice of the installed application, in a private root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "HelperFixture.h"
#include "platform/values/PropertyList.h"
#include "setup/SetupBundleInstaller.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

class InstallListsTest : public HelperFixture {
protected:
    // Builds a minimal bundle with only a Contents folder and an Info.plist holding the identifier
    // and version the tests vary; a failed write records a fatal failure but returns only from
    // this helper, so the calling test goes on.
    void application(const std::string& path, const std::string& identifier, const std::string& version) {
        std::filesystem::create_directories(host(path + "/Contents"));
        Value info(ValueDictionary{{"CFBundleIdentifier", Value(identifier)}, {"CFBundleVersion", Value(version)}});
        ASSERT_TRUE(plist::writeFile(info, path + "/Contents/Info.plist"));
    }
    // The home folder as seen on the host, under root_, for creating files; logicalHome() is the
    // same folder as the lists name it.
    std::string home() const { return root_ + "/Users/tester"; }
    // As the lists name it (and the helper checks it): HOME is the host path under a root.
    static std::string logicalHome() { return "/Users/tester"; }
};

TEST_F(InstallListsTest, TheInstalledApplicationIsTheNewestTelvoServerFoundWithoutLinksOrPackages) {
    setup::SetupBundleInstaller installer;
    // No bundle exists yet, and the answer is still the default location.
    EXPECT_EQ(installer.currentAppLocation(), "/Applications/Telvo Server.app");
    // Two bundles with the same version "270": the plain name stays the answer, so a tie does not
    // move the choice to "Telvo Server 2.app".
    application("/Applications/Telvo Server 2.app", "com.kestro.telvoserver", "270");
    application("/Applications/Telvo Server.app", "com.kestro.telvoserver", "270");
    EXPECT_EQ(installer.currentAppLocation(), "/Applications/Telvo Server.app");
    // Newer ones that do not count: another identifier, hidden, inside a package, behind a link.
    application("/Applications/Telvo Server Other.app", "com.kestro.other", "900");
    application("/Applications/.Telvo Server Hidden.app", "com.kestro.telvoserver", "900");
    application("/Applications/Tools.app/Contents/Telvo Server.app", "com.kestro.telvoserver", "900");
    application("/Elsewhere/Telvo Server.app", "com.kestro.telvoserver", "900");
    // Both links lead to version 900 bundles, one through a linked folder and one through a linked
    // bundle; the unchanged answer shows neither link is followed.
    std::filesystem::create_directory_symlink(host("/Elsewhere"), host("/Applications/Linked"));
    std::filesystem::create_directory_symlink(host("/Elsewhere/Telvo Server.app"), host("/Applications/Telvo Server Link.app"));
    EXPECT_EQ(installer.currentAppLocation(), "/Applications/Telvo Server.app");
    // A newer one in a folder below counts.
    application("/Applications/Utilities/Telvo Server Beta.app", "com.kestro.telvoserver", "271");
    EXPECT_EQ(installer.currentAppLocation(), "/Applications/Utilities/Telvo Server Beta.app");
}

TEST_F(InstallListsTest, TheInstallListCopiesTheApplicationAsRootsOnlyWhenItIsNotRunFromApplications) {
    const std::string downloads = "/Users/tester/Downloads/Telvo Server.app";
    setup::SetupBundleInstaller installer;
    installer.bundle = downloads + "/Contents/Resources/SetupBundle.bundle";
    // Starts true so that the EXPECT_FALSE at the end shows installList clears the flag rather
    // than leaving it unchanged.
    bool copied = true;

    // No application in "/Applications": the copy, root's.
    auto list = installer.installList(downloads, copied);
    // Seventeen fixed steps plus a final copy; step 0 configures the log under the logical home,
    // and step 10 takes the daemon from inside the bundle.
    ASSERT_EQ(list.size(), 18u);
    EXPECT_TRUE(copied);
    EXPECT_EQ(list[0].command(), "config");
    EXPECT_EQ(list[0].text("log"), logicalHome() + "/Library/Logs/Telvo Server/InstallerHelper");
    EXPECT_EQ(list[10].text("file"), installer.bundle + "/Contents/Resources/TelvoServerDaemon");
    EXPECT_EQ(list[17].command(), "copy");
    EXPECT_EQ(list[17].text("file"), downloads);
    EXPECT_EQ(list[17].text("dest"), "/Applications/Telvo Server.app");
    EXPECT_EQ(list[17].text("chown"), "root");
    EXPECT_FALSE(list[17].has("chmod")) << "the copied application keeps the modes its seal covers";
    // installList also records the copy's destination in installLocation.
    EXPECT_EQ(installer.installLocation, "/Applications/Telvo Server.app");

    // One there: the copy replaces it in place; nothing goes to a Trash.
    application("/Applications/Telvo Server.app", "com.kestro.telvoserver", "260");
    // An older version 260 already in place changes neither the step count nor the destination.
    list = installer.installList(downloads, copied);
    ASSERT_EQ(list.size(), 18u);
    EXPECT_EQ(list[17].command(), "copy");
    EXPECT_EQ(list[17].text("dest"), "/Applications/Telvo Server.app");

    // Run from "/Applications": the seventeen steps only.
    installer.setCurrentLocation("/Applications/Telvo Server.app");
    // Once the current location is the source itself, the copy step is dropped and load-d becomes
    // the last of the 17 steps.
    list = installer.installList("/Applications/Telvo Server.app", copied);
    EXPECT_EQ(list.size(), 17u);
    EXPECT_FALSE(copied);
    EXPECT_EQ(list[16].command(), "load-d");
}

TEST_F(InstallListsTest, TheUninstallListEndsWithTheApplicationInTheUsersTrash) {
    setup::SetupBundleInstaller installer;
    auto list = installer.uninstallList();
    // With no application present, the last three steps remove the helper tool, the polkit policy
    // and the privileged-exec program.
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list[8].text("file"), "/Library/PrivilegedHelperTools/com.kestro.telvoserver.installerhelper");
    EXPECT_EQ(list[9].text("file"), "/usr/share/polkit-1/actions/com.kestro.telvoserver.policy");
    EXPECT_EQ(list[10].text("file"), "/usr/libexec/telvo/telvo-privileged-exec");
    application("/Applications/Telvo Server.app", "com.kestro.telvoserver", "270");
    // Adding an installed bundle appends one trash step, 11 becoming 12, aimed at the logical
    // home's .Trash.
    list = installer.uninstallList();
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[11].command(), "trash");
    EXPECT_EQ(list[11].text("dest"), logicalHome() + "/.Trash");
}

TEST_F(InstallListsTest, WithoutTheLauncherTheHelperCountsAsMissing) {
    setup::SetupBundleInstaller installer;
    // No launcher was created in this root, so the helper counts as not installed for this path.
    EXPECT_FALSE(installer.isHelperInstalled("/Users/tester/Downloads/Telvo Server.app"));
}

}  // namespace
