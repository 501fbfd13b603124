// Which right a list of helper steps needs: the setup plug-in's and the legacy tool's lists
// as they are sent, and each step that removes, alone and slipped into an install; a "kill"
// outside the install's unload and load of its job; a "touch", of what is there or not, in a
// file-system root of the test's own, changes no list's kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>
#include "helper/LegacySetupLists.h"
#include "helper/ListRight.h"
#include "platform/authorization/Authorization.h"
#include "platform/fs/Root.h"

namespace telvo::helper {
namespace {

// kSupport ends in a slash; one case removes the same folder without it, and both must count as
// uninstalling.
const std::string kDaemonJob = "/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist";
// The retired job's unload and removal belong to an install, while the same steps on kDaemonJob,
// with no load after them, mean uninstall.
const std::string kOldJob = "/Library/LaunchDaemons/com.kestro.telvoserver.plist";
const std::string kSupport = "/Library/Application Support/Telvo Server/";

// step builds a command from a name and its keys. on builds the common form whose only key is
// "file".
HelperCommand step(const std::string& name, const ValueDictionary& keys = {}) { return HelperCommand::make(name, keys); }
HelperCommand on(const std::string& name, const std::string& file) { return step(name, {{"file", Value(file)}}); }
// A finish asking for a reply but no cleanup. Alone, or with nothing at all, a list counts as
// Install.
HelperCommand finish() { return step("finish", {{"reply", Value(true)}}); }

// The legacy install list has 17 entries, so this gives 20: the copy at 17, its touch at 18 and
// the finish at 19. Entry 11 is the agent's copy, reused below as "an uninstall that copies".
std::vector<HelperCommand> installList() {
    std::vector<HelperCommand> list = legacyInstallList("/Users/u/Downloads/Telvo Server.app/Contents/Resources/SetupBundle.bundle");
    list.push_back(step("copy", {{"file", Value("/Users/u/Downloads/Telvo Server.app")},
                                 {"dest", Value("/Applications/Telvo Server.app")},
                                 {"chown", Value("root")}}));
    // A touch changes no list's kind, so this entry leaves the list an Install.
    list.push_back(on("touch", "/Applications/Telvo Server.app"));
    list.push_back(finish());
    return list;
}

// Every step added to the legacy uninstall list here removes something: the policy and trampoline
// files, the application moved to the user's Trash, and a finish that cleans up.
std::vector<HelperCommand> uninstallList() {
    std::vector<HelperCommand> list = legacyUninstallList();
    list.push_back(on("remove", authorization::kPolicyInstallPath));
    list.push_back(on("remove", authorization::kTrampolinePath));
    list.push_back(step("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value("/Users/u/.Trash")}}));
    list.push_back(step("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}}));
    return list;
}

// with takes the list by value and returns a changed copy, so the shared install and uninstall
// lists stay as built. The position is clamped to the size, so 100 appends: on the 20-entry
// install list it lands after the finish, at index 20.
std::vector<HelperCommand> with(std::vector<HelperCommand> list, const HelperCommand& extra, size_t at) {
    // The clamped size_t is cast to a signed long for iterator arithmetic.
    list.insert(list.begin() + long(std::min(at, list.size())), extra);
    return list;
}

// A file-system root with what an installed system has where the lists touch, and a folder
// reached through a link.
class ListRightTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X's of this writable buffer, giving a new folder under /tmp
        // that each test owns.
        char pattern[] = "/tmp/list-right-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* folder : {"/Library/Application Support/Telvo Server", "/Library/LaunchAgents",
                                   "/Library/LaunchDaemons", "/Applications/Telvo Server.app/Contents", "/Elsewhere"})
            std::filesystem::create_directories(root_ + folder);
        // "/Linked" is a symlink to "/Elsewhere"; the case that touches "/Linked/x" checks that a
        // path through a link still leaves an uninstall as Uninstall.
        std::filesystem::create_directory_symlink(root_ + "/Elsewhere", root_ + "/Linked");
        // The tree is installed as the root only after every folder and link exists, so the touch
        // cases see what an installed system has.
        fs::setRootForTesting(root_);
    }
    void TearDown() override {
        // The root is reset before its tree is deleted, undoing SetUp in reverse order.
        fs::setRootForTesting("");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

TEST_F(ListRightTest, EachListNeedsTheRightOfWhatItDoes) {
    struct Case {
        const char* what;
        std::vector<HelperCommand> list;
        ListKind kind;
    };
    // Both lists are built once and copied into the cases, so one case's with() cannot change
    // another's list.
    const std::vector<HelperCommand> install = installList(), uninstall = uninstallList();
    const HelperCommand trash =
        step("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value("/Users/u/.Trash")}});
    const HelperCommand cleanup = step("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}});
    // The cases are grouped as the comments inside mark: whole lists, each removal alone, removals
    // slipped into an install, kills placed in relation to a job's unload and load, and touches.
    const std::vector<Case> cases = {
        {"the install list, with the application's copy", install, ListKind::Install},
        {"the uninstall list, with the trash and the cleanup", uninstall, ListKind::Uninstall},
        {"the legacy tool's uninstall list", legacyUninstallList(), ListKind::Uninstall},
        {"a finish alone", {finish()}, ListKind::Install},
        {"nothing", {}, ListKind::Install},
        {"touches alone", {on("touch", "/Library/LaunchAgents/"), finish()}, ListKind::Install},
        // What an install itself removes or retires.
        {"the old agent program removed", {on("remove", kSupport + "TelvoServerAgent"), finish()}, ListKind::Install},
        {"the retired job unloaded and removed", {on("unload-d", kOldJob), on("remove", kOldJob)}, ListKind::Install},
        {"the daemon's job unloaded, then loaded", {on("unload-d", kDaemonJob), on("load-d", kDaemonJob)}, ListKind::Install},
        // Each removal alone.
        {"the support folder removed", {on("remove", kSupport), finish()}, ListKind::Uninstall},
        {"the support folder without its slash", {on("remove", "/Library/Application Support/Telvo Server")}, ListKind::Uninstall},
        {"the daemon's job file removed", {on("remove", kDaemonJob)}, ListKind::Uninstall},
        {"the helper's program removed", {on("remove", "/Library/PrivilegedHelperTools/com.kestro.telvoserver.installerhelper")},
         ListKind::Uninstall},
        {"a trash", {trash}, ListKind::Uninstall},
        {"a cleanup", {cleanup}, ListKind::Uninstall},
        {"the daemon's job unloaded for good", {on("unload-d", kDaemonJob), finish()}, ListKind::Uninstall},
        {"the daemon's job loaded before it is unloaded", {on("load-d", kDaemonJob), on("unload-d", kDaemonJob)},
         ListKind::Mixed},
        // Slipped into an install.
        {"an install that removes the support folder", with(install, on("remove", kSupport), 3), ListKind::Mixed},
        {"an install that trashes", with(install, trash, 5), ListKind::Mixed},
        {"an install that cleans up", with(install, cleanup, 100), ListKind::Mixed},
        {"an install that unloads the daemon last", with(install, on("unload-d", kDaemonJob), 100), ListKind::Mixed},
        {"an uninstall that copies", with(uninstall, install[11], 2), ListKind::Mixed},
        {"an uninstall that loads the daemon", with(uninstall, on("load-d", kDaemonJob), 100), ListKind::Mixed},
        // A "kill" installs only between an unload of its program's job and a load of it.
        {"a kill alone", {on("kill", "TelvoServerDaemon"), finish()}, ListKind::Uninstall},
        {"a kill, a sleep and a load of a job still loaded",
         {on("kill", "TelvoServerDaemon"), step("sleep", {{"time", Value(0.5)}}), on("load-d", kDaemonJob)}, ListKind::Mixed},
        {"a kill between an unload and a load of the daemon's job",
         {on("unload-d", kDaemonJob), on("kill", "TelvoServerDaemon"), step("sleep", {{"time", Value(0.5)}}),
          on("load-d", kDaemonJob)},
         ListKind::Install},
        {"a kill after the job was unloaded and loaded again",
         {on("unload-d", kDaemonJob), on("load-d", kDaemonJob), on("kill", "TelvoServerDaemon"), on("load-d", kDaemonJob)},
         ListKind::Mixed},
        {"a kill after an unload, with no load after it", {on("unload-d", kDaemonJob), on("kill", "TelvoServerDaemon")},
         ListKind::Uninstall},
        {"a kill of the daemon around the retired job's unload and load",
         {on("unload-d", kOldJob), on("kill", "TelvoServerDaemon"), on("load-d", kOldJob)}, ListKind::Mixed},
        {"a kill of another program in the install", with(install, on("kill", "sshd"), 15), ListKind::Mixed},
        {"an install that kills the daemon again after its load", with(install, on("kill", "TelvoServerDaemon"), 100),
         ListKind::Mixed},
        {"an uninstall that kills the daemon", with(uninstall, on("kill", "TelvoServerDaemon"), 1), ListKind::Uninstall},
        // A "touch" is neither, whatever is there: under the uninstall right it makes nothing.
        {"a touch of a missing application", {on("touch", "/Applications/Telvo Server Evil.app"), finish()},
         ListKind::Install},
        {"an uninstall that touches a missing application", with(uninstall, on("touch", "/Applications/Telvo Server Evil.app"), 3),
         ListKind::Uninstall},
        {"an uninstall that touches the application after trashing it", with(uninstall, on("touch", "/Applications/Telvo Server.app"), 100),
         ListKind::Uninstall},
        {"an uninstall that touches a folder reached through a link", with(uninstall, on("touch", "/Linked/x"), 0),
         ListKind::Uninstall},
    };
    // listKind is checked first, then its mapping: Install needs the right to bless a privileged
    // helper, Uninstall needs the uninstall right, and Mixed maps to an empty string, which names
    // no right.
    for (const Case& c : cases) {
        EXPECT_EQ(listKind(c.list), c.kind) << c.what;
        EXPECT_EQ(rightFor(listKind(c.list)), c.kind == ListKind::Install     ? authorization::kSMRightBlessPrivilegedHelper
                                              : c.kind == ListKind::Uninstall ? authorization::kRightUninstall
                                                                              : "")
            << c.what;
    }
}

}  // namespace
}  // namespace telvo::helper
