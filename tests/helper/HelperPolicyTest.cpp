// What the privileged helper runs for a caller: the steps of the install and uninstall lists
// on their fixed paths with the owners and modes the lists give them, the application copy
// (the caller's) and its Trash, bounded sleeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "helper/HelperPolicy.h"
#include "helper/LegacySetupLists.h"

namespace telvo::helper {
namespace {

// The caller every policy test judges: uid and gid 1001, also in group 27, home /Users/tvs. The
// refused owners "1001:1001" and "1001:27" below are this caller's own.
PeerUser user() {
    PeerUser u;
    u.uid = 1001;
    u.gid = 1001;
    u.name = "tvs";
    u.home = "/Users/tvs";
    u.groups = {1001, 27};
    return u;
}

HelperCommand command(const std::string& name, const ValueDictionary& keys) { return HelperCommand::make(name, keys); }

// With consent, all of this must pass: the install list for an application in the caller's
// Downloads, a Trash of the installed copy, a root-owned copy of the new one with mode 755, a
// touch of it, the uninstall list, and a finish that replies and cleans up.
TEST(HelperPolicyTest, TheListsOfTheSetupPluginPass) {
    std::string why;
    const std::string application = "/Users/tvs/Downloads/Telvo Server.app";
    std::vector<HelperCommand> list = legacyInstallList(application + "/Contents/Resources/SetupBundle.bundle");
    // The first step names the log file. The policy accepts it only inside the caller's own
    // Library/Logs/Telvo Server folder, as the config cases below show.
    list[0].set("log", Value("/Users/tvs/Library/Logs/Telvo Server/InstallerHelper"));
    list.push_back(command("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value("/Users/tvs/.Trash")}}));
    // Root as owner with mode 755 passes for the application copy. The caller's owner or mode 644
    // on the same copy is refused below.
    list.push_back(command("copy", {{"file", Value(application)},
                                    {"dest", Value("/Applications/Telvo Server.app")},
                                    {"chown", Value("root")},
                                    {"chmod", Value("755")}}));
    list.push_back(command("touch", {{"file", Value("/Applications/Telvo Server.app")}}));
    for (const HelperCommand& c : legacyUninstallList()) list.push_back(c);
    list.push_back(command("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}}));
    // Each step is checked by itself against the same caller. A failure prints the step's
    // dictionary and the reason.
    for (const HelperCommand& c : list) EXPECT_TRUE(permits(c, user(), why)) << c.dictionary().description() << why;
}

TEST(HelperPolicyTest, RefusesWhatTheListsDoNotHold) {
    const std::string resources = "/Users/tvs/Downloads/Telvo Server.app/Contents/Resources/SetupBundle.bundle/Contents/Resources/";
    struct Case {
        const char* what;
        HelperCommand command;
    };
    // The cases cover commands never allowed (system, move, quarantine, an unknown one). They
    // cover an owner or mode other than the list gives for that path, even "0:0" where the list
    // says root. They also cover sleeps too long, negative or not numbers, paths outside the
    // listed places or escaping through "..", and copies from the wrong resource or from outside
    // an application. The rest are destinations inside an application or under another name,
    // another user's Trash, another process or job, and relative paths.
    const std::vector<Case> cases = {
        {"config into another user's folder", command("config", {{"log", Value("/Users/other/Library/Logs/Telvo Server/InstallerHelper")}})},
        {"config elsewhere in the home", command("config", {{"log", Value("/Users/tvs/Logs")}})},
        {"system", command("system", {{"system", Value("id")}})},
        {"move", command("move", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value("/Users/tvs/.trash")}})},
        {"quarantine", command("quarantine", {{"file", Value("/Library/LaunchDaemons/")}})},
        {"mode 4755", command("copy", {{"file", Value(resources + "TelvoServerDaemon")},
                                       {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerDaemon")},
                                       {"chown", Value("root")},
                                       {"chmod", Value("4755")}})},
        {"owner 0:0", command("mkdir", {{"file", Value("/Library/Application Support/Telvo Server/")},
                                        {"chown", Value("0:0")}})},
        // Others run the installed application: it is never the caller's.
        {"the caller as the application's owner",
         command("copy", {{"file", Value("/Users/tvs/Downloads/Telvo Server.app")},
                          {"dest", Value("/Applications/Telvo Server.app")},
                          {"chown", Value("1001:1001")}})},
        // Each "/Library" step gives what its list gives, never the caller's owner, and no
        // step without an owner or mode in the lists may add one.
        {"the caller's owner on /Library/LaunchDaemons",
         command("mkdir", {{"file", Value("/Library/LaunchDaemons/")}, {"chown", Value("1001:1001")}})},
        {"a mode on /Library/LaunchDaemons", command("mkdir", {{"file", Value("/Library/LaunchDaemons/")}, {"chmod", Value("755")}})},
        {"the caller's owner on the support folder",
         command("mkdir", {{"file", Value("/Library/Application Support/Telvo Server/")}, {"chown", Value("1001:1001")}})},
        {"the caller's owner on /Library/Application Support",
         command("mkdir", {{"file", Value("/Library/Application Support/")}, {"chown", Value("1001:27")}})},
        {"the caller's owner on the daemon's copy",
         command("copy", {{"file", Value(resources + "TelvoServerDaemon")},
                          {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerDaemon")},
                          {"chown", Value("1001:1001")}})},
        {"mode 755 on the daemon's job", command("copy", {{"file", Value(resources + "com.kestro.telvoserverdaemon.plist")},
                                                          {"dest", Value("/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist")},
                                                          {"chown", Value("root")},
                                                          {"chmod", Value("755")}})},
        {"root as owner of the agent's copy (the list gives none)",
         command("copy", {{"file", Value(resources + "TelvoServerAgent.app")},
                          {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerAgent.app")},
                          {"chown", Value("1001:1001")}})},
        {"an owner on a removal", command("remove", {{"file", Value("/Library/LaunchDaemons/com.kestro.telvoserver.plist")},
                                                     {"chown", Value("root")}})},
        {"an owner on a touch", command("touch", {{"file", Value("/Applications/Telvo Server.app")}, {"chown", Value("1001:1001")}})},
        {"mode 644 on the application copy", command("copy", {{"file", Value("/Users/tvs/Downloads/Telvo Server.app")},
                                                              {"dest", Value("/Applications/Telvo Server.app")},
                                                              {"chmod", Value("644")}})},
        {"a day's sleep", command("sleep", {{"time", Value(86400.0)}})},
        {"a sleep past the bound", command("sleep", {{"time", Value(5.5)}})},
        {"a sleep of no number", command("sleep", {{"time", Value("1")}})},
        {"a negative sleep", command("sleep", {{"time", Value(-1.0)}})},
        {"remove /etc", command("remove", {{"file", Value("/etc")}})},
        {"remove through ..", command("remove", {{"file", Value("/Library/Application Support/Telvo Server/../../../etc")}})},
        {"mkdir elsewhere", command("mkdir", {{"file", Value("/etc/cron.d/")}})},
        {"copy a daemon over /etc/passwd", command("copy", {{"file", Value(resources + "TelvoServerDaemon")}, {"dest", Value("/etc/passwd")}})},
        {"copy of another resource to the daemon's place",
         command("copy", {{"file", Value(resources + "com.kestro.telvoserverdaemon.plist")},
                          {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerDaemon")}})},
        {"copy from outside an application", command("copy", {{"file", Value("/Users/tvs/TelvoServerDaemon")},
                                                              {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerDaemon")}})},
        {"copy of a part of an application to /Applications",
         command("copy", {{"file", Value(resources + "TelvoServerDaemon")}, {"dest", Value("/Applications/Telvo Server.app")}})},
        {"copy to another name in /Applications",
         command("copy", {{"file", Value("/Users/tvs/Downloads/Telvo Server.app")}, {"dest", Value("/Applications/Evil.app")}})},
        {"copy into the installed application",
         command("copy", {{"file", Value("/Users/tvs/Downloads/Telvo Server.app")},
                          {"dest", Value("/Applications/Telvo Server.app/Contents/Resources/Telvo Server Extra.app")}})},
        {"copy into an application elsewhere",
         command("copy", {{"file", Value(resources + "TelvoServerDaemon")},
                          {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerAgent.app/Contents/MacOS/TelvoServerDaemon")}})},
        {"trash into another Trash", command("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value("/Users/other/.Trash")}})},
        {"trash of /etc", command("trash", {{"file", Value("/etc")}, {"dest", Value("/Users/tvs/.Trash")}})},
        {"kill of another process", command("kill", {{"file", Value("sshd")}})},
        {"load of another job", command("load-d", {{"file", Value("/Library/LaunchDaemons/other.plist")}})},
        {"relative path", command("touch", {{"file", Value("Library/LaunchAgents/")}})},
        {"unknown command", command("format", {{"file", Value("/")}})},
    };
    // Every refusal must also leave a reason in why.
    for (const Case& c : cases) {
        std::string why;
        EXPECT_FALSE(permits(c.command, user(), why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// Without an administrator's consent: the install list of an update passes step by step, and
// nothing that trashes, removes what an update does not replace, cleans up or gives anything
// to the caller.
TEST(HelperPolicyTest, WithoutConsentOnlyTheStepsOfAnUpdatePass) {
    std::string why;
    // An update's application need not be in Downloads; a folder elsewhere under the caller's home
    // passes too.
    const std::string application = "/Users/tvs/tmp/u/Telvo Server.app";
    std::vector<HelperCommand> update = legacyInstallList(application + "/Contents/Resources/SetupBundle.bundle");
    update[0].set("log", Value("/Users/tvs/Library/Logs/Telvo Server/InstallerHelper"));
    // The update's copy names root as owner and gives no mode.
    update.push_back(command("copy", {{"file", Value(application)},
                                      {"dest", Value("/Applications/Telvo Server.app")},
                                      {"chown", Value("root")}}));
    // This finish replies but does not clean up. A finish that cleans up is among the refused
    // steps below.
    update.push_back(command("finish", {{"reply", Value(true)}}));
    // Without consent the stricter permitsUnasked applies, and every step of the update must still
    // pass it.
    for (const HelperCommand& c : update) EXPECT_TRUE(permitsUnasked(c, user(), why)) << c.dictionary().description() << why;

    // The refused list is the whole uninstall list, plus a Trash of the installed application, a
    // finish that cleans up, and a touch of the installed copy.
    std::vector<HelperCommand> refused = legacyUninstallList();
    refused.push_back(command("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value("/Users/tvs/.Trash")}}));
    refused.push_back(command("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}}));
    refused.push_back(command("touch", {{"file", Value("/Applications/Telvo Server.app")}}));
    for (const HelperCommand& c : refused) {
        // Every uninstall step is an installation step: only consent lets it run.
        if (c.command() != "finish") {
            EXPECT_TRUE(permits(c, user(), why)) << c.dictionary().description();
        }
        if (c.command() == "unload-d") continue;  // the install list unloads the daemon too
        // The earlier permits call may leave text in why. Clearing it makes the check below see
        // only what permitsUnasked wrote.
        why.clear();
        EXPECT_FALSE(permitsUnasked(c, user(), why)) << c.dictionary().description();
        EXPECT_FALSE(why.empty()) << c.dictionary().description();
    }
}

TEST(HelperPolicyTest, PathHelpers) {
    // The result is the path up to the first .app folder counted from the root, so the nested
    // A.app inside Resources is ignored.
    EXPECT_EQ(outermostApplication("/Users/u/Downloads/Telvo Server.app/Contents/Resources/A.app/x"),
              "/Users/u/Downloads/Telvo Server.app");
    // A path with no .app folder gives an empty string, and so does one with a ".." component,
    // even if it ends in .app.
    EXPECT_EQ(outermostApplication("/Users/u/Downloads/file"), "");
    EXPECT_EQ(outermostApplication("/Users/u/../x.app"), "");
    EXPECT_TRUE(isApplicationsCopyTarget("/Applications/Telvo Server.app"));
    // An application one folder below /Applications, as in Utilities, is also a valid target.
    EXPECT_TRUE(isApplicationsCopyTarget("/Applications/Utilities/Telvo Server 2.app"));
    // A trailing slash, a ".." component, a folder whose name only begins with Applications, or a
    // destination inside another .app is refused.
    EXPECT_FALSE(isApplicationsCopyTarget("/Applications/Telvo Server.app/"));
    EXPECT_FALSE(isApplicationsCopyTarget("/Applications/../etc/Telvo Server.app"));
    EXPECT_FALSE(isApplicationsCopyTarget("/ApplicationsX/Telvo Server.app"));
    EXPECT_FALSE(isApplicationsCopyTarget("/Applications/Telvo Server.app/Contents/Resources/Telvo Server Extra.app"));
    EXPECT_FALSE(isApplicationsCopyTarget("/Applications/Other.app/Telvo Server.app"));
    // A trailing slash is accepted, but empty ("//") and "." components are refused.
    EXPECT_TRUE(isWholePath("/Library/LaunchAgents/"));
    EXPECT_FALSE(isWholePath("/Library//LaunchAgents"));
    EXPECT_FALSE(isWholePath("/Library/./LaunchAgents"));
}

}  // namespace
}  // namespace telvo::helper
