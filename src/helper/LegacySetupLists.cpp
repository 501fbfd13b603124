/*
 * Builds the fixed step lists the helper runs to install or uninstall, each step a HelperCommand
 * made of a command name and a key dictionary. appendApplicationCopy adds an application copy to
 * any list, and wantsUninstall chooses between the lists from the arguments. Within each list,
 * order matters: jobs are unloaded before their files are removed or replaced.
 */
#include "helper/LegacySetupLists.h"

namespace telvo::helper {

namespace {

// Empty optional arguments leave their keys out entirely. For example, step("mkdir", support, {},
// "root", "755") yields file, chown and chmod, but no dest.
HelperCommand step(const std::string& command, const std::string& file, const std::string& dest = {},
                   const std::string& owner = {}, const std::string& mode = {}) {
    ValueDictionary keys{{"file", Value(file)}};
    if (!dest.empty()) keys["dest"] = Value(dest);
    if (!owner.empty()) keys["chown"] = Value(owner);
    if (!mode.empty()) keys["chmod"] = Value(mode);
    return HelperCommand::make(command, keys);
}

// The trailing "/" lets subpaths be appended directly, as with support + "databases/".
constexpr const char* kSupport = "/Library/Application Support/Telvo Server/";
// The same path as kDaemonJobFile in LaunchedJob.h; the two must stay equal.
constexpr const char* kDaemonJob = "/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist";
constexpr const char* kAgentJob = "/Library/LaunchAgents/com.kestro.telvoserveragent.plist";

}  // namespace

std::vector<HelperCommand> legacyInstallList(const std::string& bundle) {
    const std::string resources = bundle + "/Contents/Resources/";
    const std::string support = kSupport;
    // The old job is unloaded and removed, and the current one unloaded, before folders are made
    // and files copied. The running daemon is then killed and, after a half-second pause, the new
    // job file is loaded.
    return {
        HelperCommand::make("config", {{"log", Value("~/Library/Logs/Telvo Server/InstallerHelper")}}),
        step("remove", support + "TelvoServerAgent"),
        step("unload-d", "/Library/LaunchDaemons/com.kestro.telvoserver.plist"),
        step("remove", "/Library/LaunchDaemons/com.kestro.telvoserver.plist"),
        step("unload-d", kDaemonJob),
        step("mkdir", "/Library/Application Support/"),
        step("mkdir", "/Library/LaunchDaemons/"),
        step("mkdir", "/Library/LaunchAgents/"),
        step("mkdir", support, {}, "root", "755"),
        // The daemon keeps its history in "databases"; on a case-sensitive file system
        // "Databases" would be another folder.
        step("mkdir", support + "databases/", {}, "root", "755"),
        step("copy", resources + "TelvoServerDaemon", support + "TelvoServerDaemon", "root", "755"),
        // No mode: the agent's seal covers the mode of every file in it, and a "755" over the
        // whole tree would make it fail its check (its folders and program are 755 already).
        step("copy", resources + "TelvoServerAgent.app", support + "TelvoServerAgent.app"),
        step("copy", resources + "com.kestro.telvoserverdaemon.plist", kDaemonJob, "root", "644"),
        step("copy", resources + "com.kestro.telvoserveragent.plist", kAgentJob, "root", "644"),
        step("kill", "TelvoServerDaemon"),
        HelperCommand::make("sleep", {{"time", Value(0.5)}}),
        step("load-d", kDaemonJob),
    };
}

void appendApplicationCopy(std::vector<HelperCommand>& list, const std::string& application, const std::string& owner) {
    // The owner is passed as chown with no mode, and the touch always follows the copy onto the
    // installed path.
    list.push_back(step("copy", application, kInstalledApplication, owner));
    list.push_back(step("touch", kInstalledApplication));
}

// The daemon is unloaded before its job file and support folder are removed. The parent folders
// are touched after the removals, and the helper tool itself is removed last.
std::vector<HelperCommand> legacyUninstallList() {
    return {
        step("unload-d", kDaemonJob),
        step("remove", "/Library/Preferences/com.kestro.telvoserverbackend.plist"),
        step("remove", kAgentJob),
        step("remove", kDaemonJob),
        step("remove", kSupport),
        step("touch", "/Library/Application Support/"),
        step("touch", "/Library/LaunchAgents/"),
        step("touch", "/Library/LaunchDaemons/"),
        step("remove", "/Library/PrivilegedHelperTools/com.kestro.telvoserver.installerhelper"),
    };
}

// Any argument exactly equal to "uninstall" counts, in any position; an empty list gives false.
bool wantsUninstall(const std::vector<std::string>& arguments) {
    for (const auto& a : arguments)
        if (a == "uninstall") return true;
    return false;
}

}  // namespace telvo::helper
