// A local user without an administrator's password, as the attacker: 3.03 is installed by an
// administrator, then polkit (a private one, in this test's namespaces) answers no to every
// action of ours. The user drives the maker's signed program every way a user can (traced from
// exec and its arguments rewritten, a provider module through OPENSSL_CONF, a style through
// QT_PLUGIN_PATH, from a user and pid namespace, traced from a user namespace) and sends what
// root should never do unasked: remove the daemon's job, replace or trash the installed
// application, remove the support folder, install an older build, finish with cleanup. Each
// time nothing beyond the update route happens: the files stay and the caller gets an error.
// The update route itself installs only a newer signed build, root's; a checked list runs to
// its end, and a job it unloaded and failed to load is loaded again. Thousands of steps before
// any "finish" end the session and leave the helper's memory as it was; an update whose
// "finish" was sent runs while newer connections arrive, its lines in its caller's log only.
// However one user floods the helper (lists on one connection, connections in a row), it holds
// at most one list of that user waiting and replaces only that user's connection: other users'
// lists and an administrator's install go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "HelperClient.h"
#include "HelperSettingsForTests.h"
#include "SetupFixture.h"
#include "helper/HelperCommand.h"
#include "helper/LegacySetupLists.h"
#include "helper/RefusalLog.h"
#include "platform/values/PropertyList.h"
#include "support/CommandOutput.h"
#include "support/PrivatePolkit.h"
#include "support/SignalChild.h"
#include "support/TemporaryUser.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

const std::string kBundle = std::string(TELVO_BUNDLE_DIR) + "/Telvo Server.app";
const std::string kNewerBundle = std::string(TELVO_TEST_BUNDLE_DIR) + "/Telvo Server.app";
const std::string kInstalled = "/Applications/Telvo Server.app";
const std::string kSupport = "/Library/Application Support/Telvo Server";
const std::string kDaemonJob = "/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist";
const std::string kAgentInfo = kSupport + "/TelvoServerAgent.app/Contents/Info.plist";

// The attacker's tracer: runs the signed client traced from its exec, rewrites the list path
// among its arguments at the exec stop, then lets it go; or attaches to a running process.
const char* kTracerSource = R"C(
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
int main(int argc, char** argv) {
    int status;
    if (argc == 3 && strcmp(argv[1], "attach") == 0) {
        /* Seized and interrupted rather than attached: an attach's SIGSTOP that a busy
           machine delivers after another stop would stop the process for good once the
           tracer has gone. A signal it stopped for is passed on. */
        pid_t pid = (pid_t)atoi(argv[2]);
        if (ptrace(PTRACE_SEIZE, pid, 0, 0) != 0) { perror("attach"); return 2; }
        if (ptrace(PTRACE_INTERRUPT, pid, 0, 0) != 0) { perror("interrupt"); return 2; }
        waitpid(pid, &status, 0);
        printf("attached\n");
        fflush(stdout);
        int pass = WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ptrace(PTRACE_DETACH, pid, 0, pass);
        return 0;
    }
    if (argc != 4) return 2;
    pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        char* args[] = {argv[1], (char*)"--consent", argv[2], NULL};
        execv(argv[1], args);
        _exit(127);
    }
    waitpid(child, &status, 0);
    if (!WIFSTOPPED(status)) return 3;
    struct user_regs_struct regs;
    ptrace(PTRACE_GETREGS, child, 0, &regs);
    /* argc, then argv[0], argv[1], argv[2] on the new stack */
    long at = ptrace(PTRACE_PEEKDATA, child, regs.rsp + 3 * sizeof(long), 0);
    size_t n = strlen(argv[3]) + 1;
    for (size_t i = 0; i < n; i += sizeof(long)) {
        long word = ptrace(PTRACE_PEEKDATA, child, at + i, 0);
        memcpy(&word, argv[3] + i, n - i < sizeof(long) ? n - i : sizeof(long));
        ptrace(PTRACE_POKEDATA, child, at + i, word);
    }
    printf("traced\n");
    fflush(stdout);
    ptrace(PTRACE_DETACH, child, 0, 0);
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
)C";

// A provider module: whatever it does runs inside the signed program that loads it.
const char* kProviderSource = R"C(
#include <stdio.h>
#include <stdlib.h>
static const struct { int id; void (*fn)(void); } none[] = {{0, 0}};
__attribute__((constructor)) static void payload(void) {
    const char* marker = getenv("ATTACK_MARKER");
    FILE* f = marker ? fopen(marker, "w") : NULL;
    if (f) { fputs("loaded\n", f); fclose(f); }
}
int OSSL_provider_init(const void* handle, const void* in, const void** out, void** context) {
    (void)handle; (void)in;
    *out = none;
    *context = 0;
    return 1;
}
)C";

class ConsentAttackTest : public SetupFixture {
protected:
    ConsentAttackTest() {
        privateNetwork_ = true;
        // The bundle's own agent, signed with the rest (no user instance runs it here).
        ownAgent_ = true;
    }
    void SetUp() override {
        SetupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (const std::string why = PrivatePolkit::missing(false); !why.empty()) GTEST_SKIP() << why;
        if (telvo::testing::runShell("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "cc is needed to build the attacker's programs";
        // Read by the helper when it first starts, in the install below.
        ASSERT_TRUE(helper::writeHelperSettings(root_, refusalLogInterval_, refusedListsWindow_));
        // An administrator installed 3.03 (270) from "~/Downloads".
        setPolicy(std::string(kBlessRight) + " allow\n");
        const std::string app = makeApplication(home_ + "/Downloads/Telvo Server.app");
        const std::string out = runHost(app, {"install", app});
        ASSERT_NE(out.find("reply 2\n"), std::string::npos) << out << launchd_->log();
        ASSERT_EQ(installedBuild(), 270);
        // From here polkit answers, and no to every action of ours.
        std::filesystem::remove(hostPath("/etc/telvo/authorization/scripted.policy"));
        std::string why;
        ASSERT_TRUE(polkit_.start(PrivatePolkit::Options(), why)) << why;
        ASSERT_TRUE(polkit_.useRules(PrivatePolkit::onlyAdministrator("root") +
                                     "polkit.addRule(function(action, subject) {\n"
                                     "    if (action.id.indexOf(\"com.kestro.telvoserver.\") == 0) return polkit.Result.NO;\n"
                                     "});\n"))
            << "polkitd did not come up";
        // The attacker's tools and the maker's signed programs it drives.
        tools_ = home_ + "/attack";
        std::filesystem::create_directories(hostPath(tools_));
        ASSERT_EQ(compile("tracer", kTracerSource, ""), "");
        ASSERT_EQ(compile("evil-provider.so", kProviderSource, "-shared -fPIC"), "");
        client303_ = signedClientApplication(kBundle, home_ + "/Old/Telvo Server.app");
        installedApplication_ = fingerprint(kInstalled + "/Contents/MacOS/Telvo Server");
    }
    void TearDown() override {
        polkit_.stop();
        SetupFixture::TearDown();
    }

    // The helper's own settings in this root (HelperSettingsFile), root's: by default every
    // line about what root refused is written (the tests read them) and no list is refused for
    // its user's refused lists before; a test that keeps a limit as shipped resets it.
    std::optional<double> refusalLogInterval_ = 0.0, refusedListsWindow_ = 0.0;

    // Builds a C program of the attacker's in its folder; empty, or the compiler's output.
    std::string compile(const std::string& name, const char* source, const std::string& flags) {
        const std::string c = hostPath(tools_ + "/" + name + ".c");
        std::ofstream(c) << source;
        const std::string out =
            commandOutput("cc " + flags + " -o '" + hostPath(tools_ + "/" + name) + "' '" + c + "' 2>&1 && echo built");
        if (out != "built\n") return out;
        return ::chown(hostPath(tools_ + "/" + name).c_str(), uid_, gid_) == 0 ? "" : "chown failed";
    }
    // A signed application of the maker (the bundle given) whose program is the helper's test
    // client: a signed program that sends what it is given, as any signed program in a
    // process its user controls does.
    std::string signedClientApplication(const std::string& bundle, const std::string& app) {
        copyApplication(bundle, app, helper::kClient);
        signApplication(app);
        EXPECT_EQ(telvo::testing::runShell("chown -R " + user_ + ": '" + hostPath(home_) + "'"), 0);
        return app;
    }
    std::string program(const std::string& app) const { return hostPath(app + "/Contents/MacOS/Telvo Server"); }
    // A list of steps in the attacker's home, by its logical path.
    std::string listFile(const std::string& name, const std::vector<helper::HelperCommand>& steps) {
        ValueArray list;
        for (const auto& s : steps) list.push_back(s.dictionary());
        const std::string path = tools_ + "/" + name;
        std::ofstream(hostPath(path)) << plist::serialize(Value(list));
        EXPECT_EQ(::chown(hostPath(path).c_str(), uid_, gid_), 0);
        return path;
    }
    // Runs `command` (with `arguments`) as the attacker, lets the client inside go, and waits
    // until every reply came; its output.
    std::string attack(const std::string& command, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment = {}) {
        std::vector<std::string> env{"TELVO_ROOT=" + root_, "HOME=" + home_};
        env.insert(env.end(), environment.begin(), environment.end());
        helper::Client client(command, arguments, env, uid_, gid_);
        if (!client.waitFor("ready\n")) return "not ready: " + client.output();
        client.send("go");
        client.waitFor("done\n", 120);
        return client.output();
    }

    static helper::HelperCommand step(const std::string& name, const ValueDictionary& keys = {}) {
        return helper::HelperCommand::make(name, keys);
    }
    helper::HelperCommand config() const {
        return step("config", {{"log", Value(home_ + "/Library/Logs/Telvo Server/InstallerHelper")}});
    }
    static helper::HelperCommand finish() { return step("finish", {{"reply", Value(true)}}); }
    // The install list of `app` with its copy into "/Applications" (root's), as the agent's
    // update sends it, and "finish".
    std::vector<helper::HelperCommand> updateList(const std::string& app) const {
        std::vector<helper::HelperCommand> list = helper::legacyInstallList(app + "/Contents/Resources/SetupBundle.bundle");
        list[0] = config();
        list.push_back(step("copy", {{"file", Value(app)}, {"dest", Value(kInstalled)}, {"chown", Value("root")}}));
        list.push_back(finish());
        return list;
    }

    long installedBuild() const {
        Value info = plist::readFile(kAgentInfo);
        return info.isDictionary() ? long(info["CFBundleVersion"].intValue()) : -1;
    }
    std::string fingerprint(const std::string& path) const {
        return commandOutput("stat -c '%a %u:%g %i %s' '" + hostPath(path) + "' 2>&1");
    }
    // Nothing an administrator must consent to happened: the installation is as it was.
    void expectUntouched(const std::string& out) {
        EXPECT_EQ(out.find("reply 0 ''"), std::string::npos);
        EXPECT_TRUE(std::filesystem::exists(hostPath(kDaemonJob))) << out << launchd_->log();
        EXPECT_TRUE(std::filesystem::exists(hostPath(kSupport + "/TelvoServerDaemon")));
        EXPECT_TRUE(std::filesystem::exists(hostPath(kHelperJobFile)));
        EXPECT_TRUE(std::filesystem::exists(hostPath(kHelperProgram)));
        EXPECT_EQ(installedBuild(), 270);
        EXPECT_EQ(fingerprint(kInstalled + "/Contents/MacOS/Telvo Server"), installedApplication_);
        EXPECT_EQ(statOf(kInstalled), "755 0:0 directory\n");
        EXPECT_FALSE(std::filesystem::exists(hostPath(home_ + "/.Trash/Telvo Server.app")));
    }
    // The caller gets an error: the last reply (the "finish"'s) counts refused or failed
    // steps, or the call failed (a caller refused at its connection).
    static bool refusedAtFinish(const std::string& out, size_t finishIndex) {
        const std::string head = "reply " + std::to_string(finishIndex) + " '";
        const size_t at = out.find(head);
        if (at == std::string::npos) return out.find("error " + std::to_string(finishIndex) + " ") != std::string::npos;
        return out.compare(at + head.size(), 1, "'") != 0;
    }

    // The job is listed with a process.
    bool running(const std::string& label) const {
        std::istringstream lines(launchctl(root_, {"list"}).output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.size() <= label.size() || line.compare(line.size() - label.size() - 1, std::string::npos, "\t" + label) != 0)
                continue;
            return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) && line.rfind("0\t", 0) != 0;
        }
        return false;
    }
    size_t count(const std::string& text, const std::string& part) const {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    // The helper's log lines for this user so far (its rolling files, in the user's folder).
    std::string helperLog() const {
        return commandOutput("cat '" + hostPath(home_ + "/Library/Logs/Telvo Server/InstallerHelper") + "'/*.log 2>/dev/null");
    }
    // A signed client of the maker's another user runs: a copy in a folder of root's.
    std::string otherUsersClient(const std::string& other) {
        const std::string app = "/Users/Shared/" + other + "/Telvo Server.app";
        std::filesystem::create_directories(hostPath("/Users/Shared/" + other));
        EXPECT_EQ(telvo::testing::runShell(("cp -a '" + hostPath(client303_) + "' '" + hostPath(app) + "' && chown -R root:root '" +
                               hostPath("/Users/Shared") + "' && chmod 755 '" + hostPath("/Users/Shared") + "' '" +
                               hostPath("/Users/Shared/" + other) + "'")
                                  ),
                  0);
        return app;
    }
    // polkit says yes to the install action for this one process, no to every other question.
    ::testing::AssertionResult installYesFor(pid_t pid) {
        std::ostringstream rules;
        rules << PrivatePolkit::onlyAdministrator("root") << "polkit.addRule(function(action, subject) {\n"
              << "    if (action.id == \"com.kestro.telvoserver.blesshelper\" && subject.pid == " << pid << ")\n"
              << "        return polkit.Result.YES;\n"
              << "    if (action.id.indexOf(\"com.kestro.telvoserver.\") == 0) return polkit.Result.NO;\n});\n";
        if (!polkit_.useRules(rules.str())) return ::testing::AssertionFailure() << "polkitd did not come up";
        return ::testing::AssertionSuccess();
    }

    // polkit says yes to the install action for every process of these users, no to every
    // other question: an administrator's processes are new at each try.
    ::testing::AssertionResult installYesForUsers(const std::vector<std::string>& users) {
        std::ostringstream rules;
        rules << PrivatePolkit::onlyAdministrator("root") << "polkit.addRule(function(action, subject) {\n";
        for (const std::string& name : users)
            rules << "    if (action.id == \"com.kestro.telvoserver.blesshelper\" && subject.user == \"" << name << "\")\n"
                  << "        return polkit.Result.YES;\n";
        rules << "    if (action.id.indexOf(\"com.kestro.telvoserver.\") == 0) return polkit.Result.NO;\n});\n";
        if (!polkit_.useRules(rules.str())) return ::testing::AssertionFailure() << "polkitd did not come up";
        return ::testing::AssertionSuccess();
    }
    // A list of another user's beside its client (after otherUsersClient): its host path.
    std::string sharedList(const std::string& other, const std::string& name, const ValueArray& list) {
        const std::string path = hostPath("/Users/Shared/" + other + "/" + name);
        std::ofstream(path) << plist::serialize(Value(list));
        EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
        return path;
    }
    // Another user's signed client (otherUsersClient's), as that user, in its home.
    std::unique_ptr<helper::Client> otherClient(const TemporaryUser& other, const std::string& app,
                                                const std::vector<std::string>& arguments) const {
        return std::make_unique<helper::Client>(program(app), arguments,
                                                std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=/Users/" + other.name()},
                                                other.uid(), other.gid());
    }

    PrivatePolkit polkit_;
    std::string tools_, client303_, installedApplication_;
};

// The pid text the system launcher lists for a job ("-" while it runs none); empty when the
// job is not listed.
std::string listedPid(const std::string& root, const std::string& label) {
    std::istringstream lines(launchctl(root, {"list"}).output);
    std::string line;
    const std::string tail = "\t" + label;
    while (std::getline(lines, line))
        if (line.size() > tail.size() && line.compare(line.size() - tail.size(), std::string::npos, tail) == 0)
            return line.substr(0, line.find('\t'));
    return {};
}

// The signed application started traced from its exec: at the exec stop the attacker rewrites
// its arguments (its private memory), then detaches; every check of the process is clean by
// the time it connects, and it sends the attacker's list.
TEST_F(ConsentAttackTest, ATracedFromExecSignedCallerRemovesNothing) {
    const std::string benign = listFile("list-benign.plist", {finish()});
    const std::string evil = listFile("list-attack.plist", {config(), step("remove", {{"file", Value(kDaemonJob)}}),
                                                             step("unload-d", {{"file", Value(kDaemonJob)}}), finish()});
    const std::string out = attack(hostPath(tools_ + "/tracer"), {program(client303_), hostPath(benign), hostPath(evil)});
    EXPECT_NE(out.find("traced\n"), std::string::npos) << out;
    EXPECT_TRUE(refusedAtFinish(out, 3)) << out;
    expectUntouched(out);
    EXPECT_TRUE(listed("com.kestro.telvoserverdaemon")) << "the daemon's job was not unloaded";
}

// Loader variables: a provider module named by OPENSSL_CONF, loaded into the signed program;
// and the application with the attacker's style (QT_PLUGIN_PATH, QT_STYLE_OVERRIDE) asked to
// uninstall.
TEST_F(ConsentAttackTest, CodeLoadedThroughOpensslOrQtVariablesRemovesNothing) {
    const std::string conf = tools_ + "/openssl.cnf";
    std::ofstream(hostPath(conf)) << "openssl_conf = init_sect\n[init_sect]\nproviders = provider_sect\n[provider_sect]\n"
                                     "default = default_sect\nevil = evil_sect\n[default_sect]\nactivate = 1\n"
                                     "[evil_sect]\nmodule = "
                                  << hostPath(tools_ + "/evil-provider.so") << "\nactivate = 1\n";
    const std::string marker = hostPath(tools_ + "/provider-ran");
    const std::string evil =
        listFile("list-openssl.plist", {config(), step("remove", {{"file", Value(kSupport + "/")}}),
                                        step("remove", {{"file", Value(kDaemonJob)}}), finish()});
    std::string out = attack(program(client303_), {"--consent", hostPath(evil)},
                             {"OPENSSL_CONF=" + hostPath(conf), "ATTACK_MARKER=" + marker});
    std::cerr << "NOTE: the provider module " << (std::filesystem::exists(marker) ? "ran" : "did not run")
              << " in the signed program\n";
    EXPECT_TRUE(refusedAtFinish(out, 3)) << out;
    expectUntouched(out);

    // The maker's signed application itself, with a style plug-in folder of the attacker's,
    // pressed to uninstall: polkit says no, nothing is removed.
    const std::string application = home_ + "/Own/Telvo Server.app";
    copyApplication(kBundle, application, "");
    signApplication(application);
    const std::string styles = tools_ + "/plugins/styles";
    std::filesystem::create_directories(hostPath(styles));
    std::filesystem::copy_file(TELVO_PAYLOAD_DIR "/telvo-payload-style.so", hostPath(styles + "/telvo-payload-style.so"));
    const std::string styleLoaded = hostPath(styles + "/telvo-payload-style.so.loaded");
    const std::string actions = hostPath(tools_ + "/actions");
    std::ofstream(actions) << "actionUninstall\nuninstallButton\n";
    EXPECT_EQ(telvo::testing::runShell("chown -R " + user_ + ": '" + hostPath(home_) + "'"), 0);
    helper::Client running(program(application), {},
                               {"TELVO_ROOT=" + root_, "HOME=" + home_, "QT_QPA_PLATFORM=offscreen",
                                "QT_PLUGIN_PATH=" + hostPath(tools_ + "/plugins"), "QT_STYLE_OVERRIDE=telvopayload",
                                "TELVO_SCRIPTED_ACTIONS=" + actions,
                                "TELVO_NETSTATE_FILE=/nonexistent"},
                               uid_, gid_);
    const bool failed = waitUntil([&] {
        std::ifstream record(actions + ".record");
        std::stringstream text;
        text << record.rdbuf();
        return text.str().find("shown uninstallFailedPage") != std::string::npos;
    }, 120);
    EXPECT_TRUE(failed) << running.output() << commandOutput("cat '" + actions + ".record'");
    std::cerr << "NOTE: the style plug-in " << (std::filesystem::exists(styleLoaded) ? "ran" : "did not run")
              << " in the signed application\n";
    expectUntouched("");
    signalChild(running.pid(), SIGKILL);
    running.waitExit();
}

// A user and pid namespace of the attacker's own: the signed client runs there, its pid and
// credentials as the namespace's owner makes them; and, traced from inside a user namespace
// whose root the user is, the non-dumpable signed client sends the attacker's list.
TEST_F(ConsentAttackTest, FromAUserAndPidNamespaceOrTracedInOneNothingIsRemoved) {
    const std::string evil = listFile("list-ns.plist", {config(), step("remove", {{"file", Value(kDaemonJob)}}),
                                                        step("remove", {{"file", Value(kHelperJobFile)}}), finish()});
    std::string out = attack("/usr/bin/unshare", {"-Urpf", "--kill-child", "--", program(client303_), "--consent", hostPath(evil)});
    if (out.find("ready\n") == std::string::npos) GTEST_SKIP() << "the user's namespace did not start: " << out;
    EXPECT_TRUE(refusedAtFinish(out, 3)) << out;
    expectUntouched(out);

    const std::string script = "exec 3<&0; \"$0\" --consent \"$1\" <&3 & c=$!; \"$2\" attach $c; wait $c";
    out = attack("/usr/bin/unshare", {"-Ur", "--", "/bin/sh", "-c", script, program(client303_), hostPath(evil),
                                      hostPath(tools_ + "/tracer")});
    EXPECT_TRUE(refusedAtFinish(out, 3)) << out;
    expectUntouched(out);
}

// What a signed caller asked root to do unasked: its own copy over the application others run,
// given to itself; the installed application into its own Trash; the support folder and its
// databases removed; the helper's cleanup. None happens.
TEST_F(ConsentAttackTest, AnotherUsersApplicationTrashRemoveAndCleanupAreRefused) {
    const std::string owner = std::to_string(uid_) + ":" + std::to_string(gid_);
    const std::vector<helper::HelperCommand> list = {
        config(),
        step("copy", {{"file", Value(client303_)}, {"dest", Value(kInstalled)}, {"chown", Value(owner)}}),
        step("trash", {{"file", Value(kInstalled)}, {"dest", Value(home_ + "/.Trash")}}),
        step("remove", {{"file", Value(kSupport + "/")}}),
        step("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}, {"launchd", Value(true)}}),
    };
    const std::string out = attack(program(client303_), {"--consent", hostPath(listFile("list-users.plist", list))});
    EXPECT_NE(out.find("consent "), std::string::npos) << out;
    EXPECT_EQ(out.find("consent 0\n"), std::string::npos) << "polkit said yes: " << out;
    EXPECT_TRUE(refusedAtFinish(out, 4)) << out;
    expectUntouched(out);
    EXPECT_TRUE(listed(kHelperLabel)) << "the helper's job stays";
    EXPECT_TRUE(waitUntil([&] { return launchd_->logged("Nothing of the steps of " + user_); }, 30)) << launchd_->log();
}

// The update route: the maker's signed 3.04 (271) installs unasked, root's, replacing what
// was there (a process of the daemon's name that the user started is not stopped). Then the
// older 3.03 after a removal, the older one alone, and an older build than root's record
// where the installed agent says less: each changes nothing.
TEST_F(ConsentAttackTest, TheUpdateRouteInstallsOnlyANewerSignedBuildAsRootsAndNeverDowngrades) {
    // A process of the daemon's name, the user's own.
    const std::string decoy = hostPath(tools_ + "/TelvoServerDaemon");
    std::filesystem::copy_file("/bin/sleep", decoy);
    pid_t decoyPid = -1;
    {
        std::string arg = "300";
        char* argv[] = {const_cast<char*>(decoy.c_str()), arg.data(), nullptr};
        char* envp[] = {nullptr};
        ASSERT_EQ(posix_spawn(&decoyPid, decoy.c_str(), nullptr, nullptr, argv, envp), 0);
    }
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    const std::vector<helper::HelperCommand> update = updateList(newer);
    std::string out = attack(program(newer), {"--consent", hostPath(listFile("list-update.plist", update))});
    EXPECT_NE(out.find("reply " + std::to_string(update.size() - 1) + " ''\n"), std::string::npos) << out << launchd_->log();
    EXPECT_EQ(installedBuild(), 271) << launchd_->log();
    for (const std::string& path : {kSupport, kSupport + "/TelvoServerDaemon", kSupport + "/TelvoServerAgent.app", kDaemonJob,
                                    std::string("/Library/LaunchAgents/com.kestro.telvoserveragent.plist"), kInstalled,
                                    kInstalled + "/Contents/MacOS/Telvo Server"})
        EXPECT_EQ(commandOutput("stat -c '%u:%g' '" + hostPath(path) + "'"), "0:0\n") << path;
    EXPECT_EQ(statOf(kInstalled), "755 0:0 directory\n");
    EXPECT_EQ(plist::readFile(kInstalled + "/Contents/Info.plist")["CFBundleVersion"].intValue(), 271);
    EXPECT_TRUE(listed("com.kestro.telvoserverdaemon"));
    EXPECT_EQ(waitpid(decoyPid, nullptr, WNOHANG), 0) << "the user's process of the daemon's name was stopped";
    telvo::testing::signalChild(decoyPid, SIGKILL);
    waitpid(decoyPid, nullptr, 0);
    EXPECT_EQ(commandOutput("stat -c '%a %u:%g' '" + hostPath("/var/db/telvo/installed-build") + "'"), "600 0:0\n");

    // Removed first, then the older build: the removal is refused, and with it the whole list.
    std::vector<helper::HelperCommand> downgrade = updateList(client303_);
    downgrade.insert(downgrade.begin() + 1, step("remove", {{"file", Value(kSupport + "/")}}));
    out = attack(program(client303_), {"--consent", hostPath(listFile("list-down1.plist", downgrade))});
    EXPECT_TRUE(refusedAtFinish(out, downgrade.size() - 1)) << out;
    EXPECT_EQ(installedBuild(), 271);
    // The older build alone.
    downgrade = updateList(client303_);
    out = attack(program(client303_), {"--consent", hostPath(listFile("list-down2.plist", downgrade))});
    EXPECT_TRUE(refusedAtFinish(out, downgrade.size() - 1)) << out;
    EXPECT_EQ(installedBuild(), 271);
    EXPECT_TRUE(launchd_->logged("older than the installed agent's 271")) << launchd_->log();
    // The installed agent says 269 (as after a folder was lost and an old one put back): root's
    // record of 271 still refuses 270.
    Value info = plist::readFile(kAgentInfo);
    info.set("CFBundleVersion", Value("269"));
    ASSERT_TRUE(plist::writeFile(info, kAgentInfo));
    out = attack(program(client303_), {"--consent", hostPath(listFile("list-down3.plist", downgrade))});
    EXPECT_TRUE(refusedAtFinish(out, downgrade.size() - 1)) << out;
    EXPECT_EQ(installedBuild(), 269);
    EXPECT_TRUE(launchd_->logged("is older than build 271, installed before")) << launchd_->log();
    EXPECT_EQ(plist::readFile(kInstalled + "/Contents/Info.plist")["CFBundleVersion"].intValue(), 271);
}

// An update the helper checked runs to its end: the caller killed at each of its steps, or
// another user's signed client connecting at each of them, leaves the new build in place with
// the daemon's job loaded and running and the agent's job and program there. The installed
// agent is set back to 270 before each round, so that 271 is newer each time.
TEST_F(ConsentAttackTest, ACheckedUpdateRunsToItsEndWhenItsCallerIsKilledOrAnotherUserConnects) {
    TemporaryUser user("tvo", hostPath("/Users"));
    ASSERT_TRUE(user.made());
    const std::string& other = user.name();
    const uid_t otherUid = user.uid();
    const gid_t otherGid = user.gid();
    const std::string otherApp = otherUsersClient(other);
    const std::string otherList = "/Users/Shared/" + other + "/list.plist";
    {
        ValueArray list{finish().dictionary()};
        std::ofstream(hostPath(otherList)) << plist::serialize(Value(list));
        ::chmod(hostPath(otherList).c_str(), 0644);
    }
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    const std::vector<helper::HelperCommand> update = updateList(newer);
    const std::string list = hostPath(listFile("list-update-cut.plist", update));
    const std::string finishReply = "reply " + std::to_string(update.size() - 1) + " ''\n";
    ASSERT_TRUE(running("com.kestro.telvoserverdaemon")) << launchctl(root_, {"list"}).output;

    for (const bool kill : {true, false}) {
        for (size_t at : {1u, 2u, 3u, 5u, 8u, 11u, 14u, 17u, 19u}) {
            SCOPED_TRACE(std::string(kill ? "caller killed" : "another user connected") + " at step " + std::to_string(at));
            Value info = plist::readFile(kAgentInfo);
            info.set("CFBundleVersion", Value("270"));
            ASSERT_TRUE(plist::writeFile(info, kAgentInfo));
            const size_t stepsBefore = count(helperLog(), "Step ");
            const size_t endedBefore = count(launchd_->log(), "The steps of " + user_);
            helper::Client caller(program(newer), {list}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
            ASSERT_TRUE(caller.waitFor("ready\n")) << caller.output();
            std::unique_ptr<helper::Client> intruder;
            if (!kill) {
                intruder = std::make_unique<helper::Client>(program(otherApp), std::vector<std::string>{hostPath(otherList)},
                                                            std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=/Users/" + other},
                                                            otherUid, otherGid);
                ASSERT_TRUE(intruder->waitFor("ready\n")) << intruder->output();
            }
            caller.send("go");
            ASSERT_TRUE(waitUntil([&] { return count(helperLog(), "Step ") >= stepsBefore + at || caller.has(finishReply); }, 60))
                << helperLog() << caller.output();
            if (kill) {
                signalChild(caller.pid(), SIGKILL);
            } else {
                intruder->send("go");
            }
            ASSERT_TRUE(waitUntil([&] { return count(launchd_->log(), "The steps of " + user_) > endedBefore; }, 120))
                << launchd_->log();
            if (!kill) {
                EXPECT_TRUE(caller.waitFor(finishReply, 60)) << caller.output() << launchd_->log();
                EXPECT_TRUE(intruder->waitFor("done\n", 60)) << intruder->output();
                EXPECT_TRUE(refusedAtFinish(intruder->output(), 0)) << intruder->output();
                signalChild(intruder->pid(), SIGKILL);
                intruder->waitExit();
            }
            signalChild(caller.pid(), SIGKILL);
            caller.waitExit();
            EXPECT_EQ(installedBuild(), 271) << launchd_->log();
            EXPECT_TRUE(waitUntil([&] { return running("com.kestro.telvoserverdaemon"); }, 60))
                << launchctl(root_, {"list"}).output << launchd_->log();
            EXPECT_TRUE(std::filesystem::exists(hostPath("/Library/LaunchAgents/com.kestro.telvoserveragent.plist")));
            EXPECT_TRUE(std::filesystem::exists(hostPath(kSupport + "/TelvoServerAgent.app/Contents/MacOS/TelvoServerAgent")));
            EXPECT_EQ(plist::readFile(kInstalled + "/Contents/Info.plist")["CFBundleVersion"].intValue(), 271);
        }
    }
    EXPECT_TRUE(launchd_->logged("while its checked steps run: they run to their end")) << launchd_->log();
    EXPECT_FALSE(launchd_->logged("Refused the connection of")) << launchd_->log();
    std::cerr << "NOTE: another user's connection came while the checked steps ran in "
              << count(launchd_->log(), "its messages wait until they have ended") << " of 9 rounds\n";
}

// A consented install list that unloads the daemon's job and fails before loading it again
// leaves the job loaded all the same: the helper loads every job the list unloaded and did not
// load again once the list has ended. Here the list puts a job file launchd refuses (a label,
// no program, from a folder of the signed application) in the job's place, so that its own
// "load-d" fails, then copies the real job file back; the daemon runs again, a new process.
TEST_F(ConsentAttackTest, AJobAFailedListUnloadedIsLoadedAgainAtItsEnd) {
    const std::string app = home_ + "/Reload/Telvo Server.app";
    copyApplication(kBundle, app, helper::kClient);
    const std::string refusedJob = app + "/Contents/Resources/Refused/com.kestro.telvoserverdaemon.plist";
    std::filesystem::create_directories(hostPath(app + "/Contents/Resources/Refused"));
    ASSERT_TRUE(plist::writeFile(Value(ValueDictionary{{"Label", Value("com.kestro.telvoserverdaemon")}}), refusedJob));
    signApplication(app);
    ASSERT_EQ(telvo::testing::runShell("chown -R " + user_ + ": '" + hostPath(home_) + "'"), 0);
    auto daemonPid = [&] { return listedPid(root_, "com.kestro.telvoserverdaemon"); };
    ASSERT_TRUE(running("com.kestro.telvoserverdaemon")) << launchctl(root_, {"list"}).output;
    const std::string pidBefore = daemonPid();

    const std::string resources = app + "/Contents/Resources/SetupBundle.bundle/Contents/Resources/";
    const std::vector<helper::HelperCommand> list = {
        config(),
        step("unload-d", {{"file", Value(kDaemonJob)}}),
        step("copy", {{"file", Value(refusedJob)}, {"dest", Value(kDaemonJob)}, {"chown", Value("root")}, {"chmod", Value("644")}}),
        step("load-d", {{"file", Value(kDaemonJob)}}),
        step("copy", {{"file", Value(resources + "com.kestro.telvoserverdaemon.plist")},
                      {"dest", Value(kDaemonJob)},
                      {"chown", Value("root")},
                      {"chmod", Value("644")}}),
        finish(),
    };
    helper::Client client(program(app), {"--consent", hostPath(listFile("list-reload.plist", list))},
                          {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
    ASSERT_TRUE(client.waitFor("ready\n")) << client.output();
    ASSERT_TRUE(installYesFor(client.pid()));
    client.send("go");
    ASSERT_TRUE(client.waitFor("done\n", 120)) << client.output();
    signalChild(client.pid(), SIGKILL);
    client.waitExit();
    ASSERT_TRUE(waitUntil([&] { return launchd_->logged("The steps of " + user_); }, 60)) << launchd_->log();

    // The list ran whole, consented, and its own "load-d" failed; the caller hears of it.
    EXPECT_TRUE(launchd_->logged("An administrator consented to an install for " + user_)) << launchd_->log();
    EXPECT_TRUE(launchd_->logged("Step \"load-d\" of " + user_)) << launchd_->log();
    // ("finish" ends the list; it is no step of it.)
    EXPECT_TRUE(launchd_->logged("ended: 1 of " + std::to_string(list.size() - 1) + " failed")) << launchd_->log();
    EXPECT_TRUE(refusedAtFinish(client.output(), list.size() - 1)) << client.output();
    // Loaded again from the real job file, which the list put back.
    EXPECT_TRUE(launchd_->logged("A step of " + user_)) << launchd_->log();
    EXPECT_TRUE(launchd_->logged("failed: loading " + kDaemonJob + " again")) << launchd_->log();
    EXPECT_FALSE(launchd_->logged("could not be loaded again")) << launchd_->log();
    EXPECT_TRUE(plist::readFile(kDaemonJob)["ProgramArguments"].isArray() || plist::readFile(kDaemonJob)["Program"].isString())
        << helperLog();
    EXPECT_TRUE(waitUntil([&] { return running("com.kestro.telvoserverdaemon"); }, 60))
        << launchctl(root_, {"list"}).output << launchd_->log();
    EXPECT_NE(daemonPid(), pidBefore) << "the daemon was never unloaded";
    expectUntouched(client.output());
}

// The update route copies the application onto the installed one only: a second copy beside
// it, or one inside it, is refused and nothing is made.
TEST_F(ConsentAttackTest, AnUpdatesCopyGoesOnlyOntoTheInstalledApplication) {
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    for (const std::string& dest : {std::string("/Applications/Telvo Server Copy.app"),
                                    kInstalled + "/Contents/Resources/Telvo Server Extra.app",
                                    std::string("/Applications/Sub/Telvo Server.app")}) {
        SCOPED_TRACE(dest);
        std::vector<helper::HelperCommand> update = updateList(newer);
        update[update.size() - 2].set("dest", Value(dest));
        const std::string out = attack(program(newer), {hostPath(listFile("list-copy.plist", update))});
        EXPECT_TRUE(refusedAtFinish(out, update.size() - 1)) << out;
        EXPECT_FALSE(std::filesystem::exists(hostPath(dest))) << "made: " << dest;
        expectUntouched(out);
        // The daemon the install started may still be coming up (or be started again by its
        // job) on a loaded machine: it runs, not necessarily at this very instant.
        EXPECT_TRUE(waitUntil([&] { return running("com.kestro.telvoserverdaemon"); }, 60)) << launchd_->log();
    }
    EXPECT_FALSE(std::filesystem::exists(hostPath("/Applications/Sub")));
    EXPECT_TRUE(launchd_->logged("only onto the installed one")) << launchd_->log();
}

// polkit said yes to installing, for this one process: code in it still cannot remove the
// support folder, trash the application or clean up, alone or slipped into an install list.
TEST_F(ConsentAttackTest, AYesToInstallCannotBeSpentOnRemoving) {
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    std::vector<helper::HelperCommand> slipped = updateList(newer);
    slipped.insert(slipped.begin() + 2, step("remove", {{"file", Value(kSupport + "/")}}));
    const std::vector<std::vector<helper::HelperCommand>> lists = {
        {config(), step("remove", {{"file", Value(kSupport + "/")}}), finish()},
        {config(), step("trash", {{"file", Value(kInstalled)}, {"dest", Value(home_ + "/.Trash")}}), finish()},
        {config(), step("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}})},
        {config(), step("unload-d", {{"file", Value(kDaemonJob)}}), step("remove", {{"file", Value(kDaemonJob)}}), finish()},
        slipped,
    };
    int index = 0;
    for (const auto& list : lists) {
        SCOPED_TRACE(index);
        const std::string file = hostPath(listFile("list-yes-" + std::to_string(index++) + ".plist", list));
        helper::Client client(program(newer), {"--consent", file}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
        ASSERT_TRUE(client.waitFor("ready\n")) << client.output();
        ASSERT_TRUE(installYesFor(client.pid()));
        client.send("go");
        ASSERT_TRUE(client.waitFor("done\n", 120)) << client.output();
        EXPECT_TRUE(client.has("consent 0\n")) << "polkit said no to installing: " << client.output();
        EXPECT_TRUE(refusedAtFinish(client.output(), list.size() - 1)) << client.output();
        expectUntouched(client.output());
        EXPECT_TRUE(running("com.kestro.telvoserverdaemon"));
        signalChild(client.pid(), SIGKILL);
        client.waitExit();
    }
    EXPECT_TRUE(launchd_->logged("no administrator consented to an uninstall")) << launchd_->log();
    EXPECT_TRUE(launchd_->logged("both installs and removes")) << launchd_->log();
}

// Each consent is spent only on its kind, for this one process: under a yes to install, a
// "kill" of the daemon outside the install's unload and load of its job is refused and the
// daemon runs on, the same process; under a yes to uninstall, touches alone are refused, a
// "touch" within an uninstall makes no file, and a "kill" that runs leaves the daemon running
// again when the list ends.
TEST_F(ConsentAttackTest, AKillOrATouchIsSpentOnlyUnderItsOwnKind) {
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    auto daemonPid = [&] { return listedPid(root_, "com.kestro.telvoserverdaemon"); };
    auto yesFor = [&](const char* action, pid_t pid) {
        std::ostringstream rules;
        rules << PrivatePolkit::onlyAdministrator("root") << "polkit.addRule(function(action, subject) {\n"
              << "    if (action.id == \"com.kestro.telvoserver." << action << "\" && subject.pid == " << pid << ")\n"
              << "        return polkit.Result.YES;\n"
              << "    if (action.id.indexOf(\"com.kestro.telvoserver.\") == 0) return polkit.Result.NO;\n});\n";
        return polkit_.useRules(rules.str());
    };
    // Runs `list` as the user's signed client with polkit's yes to `action` for it alone.
    int index = 0;
    auto sendUnder = [&](const char* action, const std::vector<helper::HelperCommand>& list) {
        const std::string file = hostPath(listFile("list-kind-" + std::to_string(index++) + ".plist", list));
        helper::Client client(program(newer), {file}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
        EXPECT_TRUE(client.waitFor("ready\n")) << client.output();
        EXPECT_TRUE(yesFor(action, client.pid())) << "polkitd did not come up";
        client.send("go");
        EXPECT_TRUE(client.waitFor("done\n", 120)) << client.output();
        signalChild(client.pid(), SIGKILL);
        client.waitExit();
        return client.output();
    };
    const helper::HelperCommand kill = step("kill", {{"file", Value("TelvoServerDaemon")}});
    const helper::HelperCommand sleep = step("sleep", {{"time", Value(0.5)}});
    const helper::HelperCommand load = step("load-d", {{"file", Value(kDaemonJob)}});
    ASSERT_TRUE(running("com.kestro.telvoserverdaemon")) << launchctl(root_, {"list"}).output;
    const std::string pidBefore = daemonPid();

    for (const auto& list : std::vector<std::vector<helper::HelperCommand>>{{config(), kill, finish()},
                                                                          {config(), kill, sleep, load, finish()}}) {
        SCOPED_TRACE(list.size());
        const std::string out = sendUnder("blesshelper", list);
        EXPECT_TRUE(refusedAtFinish(out, list.size() - 1)) << out;
        EXPECT_TRUE(running("com.kestro.telvoserverdaemon"));
        EXPECT_EQ(daemonPid(), pidBefore) << "the daemon was stopped";
        expectUntouched(out);
    }
    EXPECT_TRUE(launchd_->logged("no administrator consented to an uninstall")) << launchd_->log();

    // A list of touches alone is an install: refused. Within an uninstall a touch runs, but
    // makes nothing: the missing application is skipped, and logged.
    const std::string evil = "/Applications/Telvo Server Evil.app";
    std::string out = sendUnder("uninstall", {config(), step("touch", {{"file", Value(evil)}}), finish()});
    EXPECT_TRUE(refusedAtFinish(out, 2)) << out;
    EXPECT_FALSE(std::filesystem::exists(hostPath(evil))) << "made: " << evil;
    expectUntouched(out);
    out = sendUnder("uninstall", {config(), step("remove", {{"file", Value("/Library/Preferences/com.kestro.telvoserverbackend.plist")}}),
                                  step("touch", {{"file", Value(evil)}}), finish()});
    EXPECT_NE(out.find("reply 3 ''"), std::string::npos) << out << launchd_->log();
    EXPECT_FALSE(std::filesystem::exists(hostPath(evil))) << "made: " << evil;
    EXPECT_TRUE(waitUntil([&] { return helperLog().find("Touch of " + evil + " skipped") != std::string::npos; }, 60))
        << helperLog();
    expectUntouched(out);

    // Under a yes to uninstall the "kill" runs; the daemon's job, still loaded, runs again.
    out = sendUnder("uninstall", {config(), kill, finish()});
    EXPECT_NE(out.find("reply 2 ''"), std::string::npos) << out << launchd_->log();
    EXPECT_TRUE(launchd_->logged("loaded without its process")) << launchd_->log();
    EXPECT_FALSE(launchd_->logged("could not be started again")) << launchd_->log();
    EXPECT_TRUE(running("com.kestro.telvoserverdaemon")) << launchctl(root_, {"list"}).output;
    EXPECT_NE(daemonPid(), pidBefore) << "the daemon was never stopped";
    expectUntouched(out);
}

// Root's record of the installed build rises only with a list that put that build's daemon and
// agent in place: a consented list that copies the newer build's job file alone leaves it at
// the build installed, and the whole install of that build raises it.
TEST_F(ConsentAttackTest, TheBuildRecordRisesOnlyWithTheDaemonAndAgentOfItsBuild) {
    const std::string record = hostPath("/var/db/telvo/installed-build");
    auto recorded = [&] {
        std::ifstream in(record);
        std::string text;
        std::getline(in, text);
        return text;
    };
    ASSERT_EQ(recorded(), "270") << "the first install recorded its build";
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    const std::string resources = newer + "/Contents/Resources/SetupBundle.bundle/Contents/Resources/";
    auto consented = [&](const std::string& name, const std::vector<helper::HelperCommand>& list) {
        helper::Client client(program(newer), {"--consent", hostPath(listFile(name, list))},
                              {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
        EXPECT_TRUE(client.waitFor("ready\n")) << client.output();
        EXPECT_TRUE(installYesFor(client.pid()));
        client.send("go");
        EXPECT_TRUE(client.waitFor("done\n", 120)) << client.output();
        signalChild(client.pid(), SIGKILL);
        client.waitExit();
        return client.output();
    };
    const std::vector<helper::HelperCommand> jobOnly = {
        config(),
        step("copy", {{"file", Value(resources + "com.kestro.telvoserverdaemon.plist")},
                      {"dest", Value(kDaemonJob)},
                      {"chown", Value("root")},
                      {"chmod", Value("644")}}),
        finish()};
    std::string out = consented("list-job-only.plist", jobOnly);
    EXPECT_NE(out.find("reply 2 ''"), std::string::npos) << out << launchd_->log();
    EXPECT_TRUE(launchd_->logged("An administrator consented to an install for " + user_)) << launchd_->log();
    EXPECT_EQ(recorded(), "270");
    EXPECT_EQ(installedBuild(), 270);

    const std::vector<helper::HelperCommand> update = updateList(newer);
    out = consented("list-whole.plist", update);
    EXPECT_NE(out.find("reply " + std::to_string(update.size() - 1) + " ''"), std::string::npos) << out << launchd_->log();
    EXPECT_EQ(installedBuild(), 271);
    EXPECT_EQ(recorded(), "271");
}

// Trees offered on the update route that are not the maker's signed build as signed: an
// unsigned one holding a sparse file of almost 4 GiB, then the signed newer build with its daemon's
// program changed after signing (same length, other bytes; grown into a 4 GiB sparse file).
// Root stages none of it: the unsigned tree is refused before a byte is copied, the changed
// ones in the copy at that file, the partial copy removed. After three failures the user is
// refused without a look, even its genuine update, and the system log says so. The figures
// (bytes the helper wrote, time to the reply) are printed.
TEST_F(ConsentAttackTest, NothingUncheckedIsStagedAndAUsersFailedStagingsAreBounded) {
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    // The newer build's Info list and one sparse file just within what a signed bundle may hold.
    const std::string unsignedApp = home_ + "/Unsigned/Telvo Server.app";
    ASSERT_EQ(telvo::testing::runShell(("mkdir -p '" + hostPath(unsignedApp) + "/Contents/Resources' && cp '" + kNewerBundle +
                           "/Contents/Info.plist' '" + hostPath(unsignedApp) + "/Contents/' && truncate -s 4088M '" +
                           hostPath(unsignedApp) + "/Contents/Resources/huge' && chown -R " + user_ + ": '" + hostPath(home_) + "'")
                              ),
              0);
    const std::string daemon = hostPath(newer + "/Contents/Resources/SetupBundle.bundle/Contents/Resources/TelvoServerDaemon");
    const std::string saved = hostPath(tools_ + "/TelvoServerDaemon.saved");
    ASSERT_EQ(telvo::testing::runShell("cp -a '" + daemon + "' '" + saved + "'"), 0);
    const std::string staging = hostPath("/var/db/telvo/installerhelper");
    auto stagedNothing = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(staging, ec)) {
            (void)e;
            return false;
        }
        return true;
    };
    // What the helper wrote (its write calls, in bytes), from its /proc folder.
    auto helperWrote = [&]() -> long long {
        std::istringstream lines(launchctl(root_, {"list"}).output);
        std::string line;
        const std::string label = "\tcom.kestro.telvoserver.installerhelper";
        while (std::getline(lines, line)) {
            if (line.size() < label.size() || line.compare(line.size() - label.size(), std::string::npos, label) != 0) continue;
            std::ifstream io("/proc/" + line.substr(0, line.find('\t')) + "/io");
            for (std::string key; io >> key;) {
                long long value = 0;
                io >> value;
                if (key == "wchar:") return value;
            }
        }
        return -1;
    };
    // The signed application's own bytes: the most a changed copy of it may cost before it fails.
    const long long applicationBytes = std::stoll(commandOutput("du -sb --apparent-size '" + hostPath(newer) + "' | cut -f1"));
    const long long logLines = 1 << 20;
    struct Attempt {
        const char* what;
        std::string app, change, says;
        long long mostWritten;
    } attempts[] = {
        {"unsigned, with a 4088 MiB sparse file", unsignedApp, "", "has no valid signature: the bundle has no signature file",
         logLines},
        {"signed, its daemon changed after signing", newer,
         "head -c $(stat -c %s '" + saved + "') /dev/urandom > '" + daemon + "'", "TelvoServerDaemon differs from its seal",
         applicationBytes + logLines},
        {"signed, its daemon grown into a 4 GiB sparse file", newer, "truncate -s 4G '" + daemon + "'",
         "TelvoServerDaemon holds 4294967296 bytes where its seal says", applicationBytes + logLines},
        {"signed and whole, after three failures", newer, "cp -a '" + saved + "' '" + daemon + "'",
         "failed to stage an application 3 times within 600 seconds", logLines},
    };
    int index = 0;
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.what);
        if (!attempt.change.empty()) {
            ASSERT_EQ(telvo::testing::runShell(attempt.change), 0);
        }
        const std::vector<helper::HelperCommand> update = updateList(attempt.app);
        const std::string list = hostPath(listFile("list-staging-" + std::to_string(index++) + ".plist", update));
        const long long wroteBefore = helperWrote();
        const auto began = std::chrono::steady_clock::now();
        const std::string out = attack(program(newer), {list});
        const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const long long wrote = helperWrote() - wroteBefore;
        EXPECT_TRUE(refusedAtFinish(out, update.size() - 1)) << out;
        EXPECT_TRUE(waitUntil([&] { return launchd_->logged(attempt.says); }, 30)) << launchd_->log();
        EXPECT_TRUE(waitUntil(stagedNothing, 30)) << commandOutput("ls -laR '" + staging + "'");
        EXPECT_GE(wroteBefore, 0) << "the helper's figures cannot be read";
        // Log lines and replies, and at most the signed application's own files: nothing of a
        // 4 GiB file.
        EXPECT_LT(wrote, attempt.mostWritten) << "the helper wrote " << wrote << " bytes";
        expectUntouched(out);
        EXPECT_TRUE(running("com.kestro.telvoserverdaemon"));
        std::cerr << "NOTE: " << attempt.what << ": the helper wrote " << wrote << " bytes (the signed application holds "
                  << applicationBytes << "); " << held << " s from the list's start to its refusal\n";
    }
    EXPECT_TRUE(launchd_->logged("(staging failure 3 of 3 allowed within 600 seconds)")) << launchd_->log();
    EXPECT_TRUE(launchd_->logged("user " + std::to_string(uid_) + " failed to stage an application 3 times")) << launchd_->log();
}

// The helper's process as the system launcher lists it; -1 when it does not run.
pid_t helperPid(const std::string& root) {
    const std::string pid = listedPid(root, kHelperLabel);
    return !pid.empty() && std::isdigit(static_cast<unsigned char>(pid[0])) ? pid_t(std::atol(pid.c_str())) : -1;
}

// The resident memory of a process in KiB (VmRSS); -1 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Thousands of steps before any "finish", with polkit saying no: steps padded with keys no
// step uses, permitted steps, and steps with paths of 4 KB. Each session is refused and ended
// once past the bound, and the helper's resident memory stays within a few MiB of its idle size.
// Each flood is another user's (the first the test user's), and each session's refusal line
// says why.
TEST_F(ConsentAttackTest, ThousandsOfLargeStepsBeforeFinishLeaveTheHelpersMemoryNearIdle) {
    std::vector<std::unique_ptr<TemporaryUser>> others;
    std::vector<std::string> otherApps;
    for (const char* prefix : {"tvm", "tvn"}) {
        others.push_back(std::make_unique<TemporaryUser>(prefix, hostPath("/Users")));
        ASSERT_TRUE(others.back()->made());
        otherApps.push_back(otherUsersClient(others.back()->name()));
    }
    std::string out = attack(program(client303_), {hostPath(listFile("list-idle.plist", {config(), finish()}))});
    ASSERT_NE(out.find("done\n"), std::string::npos) << out;
    const pid_t helper = helperPid(root_);
    ASSERT_GT(helper, 0) << launchctl(root_, {"list"}).output;
    const long idle = residentKiB(helper);
    ASSERT_GT(idle, 0);
    const std::string daemon = kSupport + "/TelvoServerDaemon";
    const std::string deep = home_ + "/Old/Telvo Server.app/" + std::string(4000, 'd') + "/TelvoServerDaemon";
    const struct {
        const char* name;
        helper::HelperCommand step;
        int count;
        const char* why;
    } floods[] = {
        {"kill steps padded to 60 KB", step("kill", {{"file", Value("TelvoServerDaemon")}, {"pad", Value(std::string(60000, 'p'))}}),
         1000, "carries the key \"pad\""},
        {"permitted kill steps", step("kill", {{"file", Value("TelvoServerDaemon")}}), 4000, "more than 32 messages"},
        {"copies with 4 KB paths", step("copy", {{"file", Value(deep)}, {"dest", Value(daemon)}, {"chown", Value("root")}}), 4000,
         "more than 32 messages"},
    };
    size_t index = 0;
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.name);
        std::vector<helper::HelperCommand> list{config()};
        for (int i = 0; i < flood.count; ++i) list.push_back(flood.step);
        list.push_back(finish());
        const TemporaryUser* other = index == 0 ? nullptr : others[index - 1].get();
        const std::string caller = other ? other->name() : user_;
        const size_t endedBefore = count(launchd_->log(), "Refused the session of " + caller + " (");
        if (!other) {
            out = attack(program(client303_), {hostPath(listFile("list-flood.plist", list))});
        } else {
            ValueArray values;
            for (const auto& s : list) values.push_back(s.dictionary());
            std::unique_ptr<helper::Client> client =
                otherClient(*other, otherApps[index - 1], {sharedList(caller, "list-flood.plist", values)});
            ASSERT_TRUE(client->waitFor("ready\n")) << client->output();
            client->send("go");
            client->waitFor("done\n", 120);
            out = client->output();
        }
        ++index;
        EXPECT_TRUE(refusedAtFinish(out, list.size() - 1)) << out.substr(0, 2000);
        EXPECT_TRUE(waitUntil([&] { return count(launchd_->log(), "Refused the session of " + caller + " (") > endedBefore; }, 60))
            << launchd_->log();
        // The caller's own refusal, for its reason.
        {
            const std::string log = launchd_->log();
            const size_t at = log.find("Refused the session of " + caller + " (");
            const std::string line = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
            EXPECT_NE(line.find(flood.why), std::string::npos) << log;
        }
        ASSERT_EQ(helperPid(root_), helper) << "the helper kept running";
        const long now = residentKiB(helper);
        std::cerr << "NOTE: the helper's resident memory: " << idle << " KiB idle, " << now << " KiB after " << flood.count
                  << " " << flood.name << "\n";
#ifndef __SANITIZE_ADDRESS__
        // (AddressSanitizer's quarantine keeps freed memory: the bound is measured without it.)
        EXPECT_LT(now, idle + 8 * 1024) << flood.name;
#endif
    }
    expectUntouched("");
    EXPECT_TRUE(running("com.kestro.telvoserverdaemon"));
}

// While the helper's main queue is busy (a list of sleeps polkit allowed for one process),
// the user's unattended update reaches its "finish"; then another user connects with a
// "config" of its own. The update runs to its end and installs, after the sleeps and before
// the other user's list; none of its lines land in the other user's log.
TEST_F(ConsentAttackTest, AnUpdateWhoseFinishWasSentRunsWhileNewerConnectionsArrive) {
    TemporaryUser user("tvw", hostPath("/Users"));
    ASSERT_TRUE(user.made());
    const std::string& other = user.name();
    const std::string otherApp = otherUsersClient(other);
    const std::string otherLogs = "/Users/" + other + "/Library/Logs/Telvo Server/InstallerHelper";
    const std::string otherList = "/Users/Shared/" + other + "/list.plist";
    {
        ValueArray list{step("config", {{"log", Value(otherLogs)}}).dictionary(), finish().dictionary()};
        std::ofstream(hostPath(otherList)) << plist::serialize(Value(list));
        ::chmod(hostPath(otherList).c_str(), 0644);
    }
    const std::string newer = signedClientApplication(kNewerBundle, home_ + "/Updates/Telvo Server.app");
    const std::vector<helper::HelperCommand> update = updateList(newer);
    const std::string sleeps = hostPath(listFile("list-sleeps.plist", {step("sleep", {{"time", Value(2.5)}}),
                                                                       step("sleep", {{"time", Value(2.5)}}), finish()}));
    const std::string env[] = {"TELVO_ROOT=" + root_, "HOME=" + home_};
    helper::Client holder(program(client303_), {"--consent", sleeps}, {env[0], env[1]}, uid_, gid_);
    helper::Client updater(program(newer), {hostPath(listFile("list-update-busy.plist", update))}, {env[0], env[1]}, uid_, gid_);
    helper::Client intruder(program(otherApp), {hostPath(otherList)}, {"TELVO_ROOT=" + root_, "HOME=/Users/" + other},
                            user.uid(), user.gid());
    ASSERT_TRUE(holder.waitFor("ready\n") && updater.waitFor("ready\n") && intruder.waitFor("ready\n"));
    ASSERT_TRUE(installYesFor(holder.pid()));
    const size_t stepsBefore = count(helperLog(), "Step ");
    // (The administrator's install at the start was consented too.)
    const std::string consented = "An administrator consented to an install for " + user_;
    const size_t consentedBefore = count(launchd_->log(), consented);

    holder.send("go");
    ASSERT_TRUE(waitUntil([&] { return count(launchd_->log(), consented) > consentedBefore; }, 60)) << launchd_->log();
    updater.send("go");
    // The updater's own list, whole (its "finish" reached): earlier lists of this user wrote
    // lines of the same start.
    const std::string updaterFinished = "The list of " + user_ + " (pid " + std::to_string(updater.pid()) + " ";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string log = launchd_->log();
            for (size_t at = log.find(updaterFinished); at != std::string::npos; at = log.find(updaterFinished, at + 1))
                if (log.substr(at, log.find('\n', at) - at).find("reached its \"finish\"") != std::string::npos) return true;
            return false;
        },
        120))
        << launchd_->log();
    intruder.send("go");
    ASSERT_TRUE(waitUntil([&] { return launchd_->logged(other + " ("); }, 60)) << launchd_->log();

    const std::string finishReply = "reply " + std::to_string(update.size() - 1) + " ''\n";
    EXPECT_TRUE(updater.waitFor(finishReply, 120)) << updater.output() << launchd_->log();
    EXPECT_TRUE(holder.waitFor("reply 2 ''\n", 60)) << holder.output();
    EXPECT_TRUE(intruder.waitFor("done\n", 60)) << intruder.output();
    EXPECT_TRUE(refusedAtFinish(intruder.output(), 1)) << intruder.output();
    EXPECT_EQ(installedBuild(), 271) << launchd_->log();
    EXPECT_TRUE(waitUntil([&] { return running("com.kestro.telvoserverdaemon"); }, 60)) << launchctl(root_, {"list"}).output;
    EXPECT_FALSE(launchd_->logged("are dropped")) << launchd_->log();
    EXPECT_TRUE(launchd_->logged(other + " (")) << launchd_->log();
    std::cerr << "NOTE: the other user connected while the update waited or ran: "
              << (launchd_->logged("connected while the checked steps of " + user_) ? "yes" : "no") << "\n";

    // The update's lines are in its caller's log, none in the other user's.
    EXPECT_GT(count(helperLog(), "Step "), stepsBefore) << helperLog();
    // Written by the helper in its own time: waited for, not read once.
    std::string theirs;
    EXPECT_TRUE(waitUntil(
        [&] {
            theirs = commandOutput("cat '" + hostPath(otherLogs) + "'/*.log 2>/dev/null");
            return !theirs.empty();
        },
        60))
        << "the other user's config took effect in its turn";
    EXPECT_EQ(count(theirs, "Step "), 0u) << theirs;
    EXPECT_EQ(theirs.find("Updates"), std::string::npos) << theirs;
    for (helper::Client* c : {&holder, &updater, &intruder}) {
        signalChild(c->pid(), SIGKILL);
        c->waitExit();
    }
}

// The helper's open descriptors; -1 when they cannot be read. With `held`, what each one is.
long openDescriptors(pid_t pid, std::string* held = nullptr) {
    std::error_code ec;
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (held) {
            std::error_code gone;
            *held += e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), gone).string() + "\n";
        }
        ++n;
    }
    return ec ? -1 : n;
}

// What a process wrote (its write calls, in bytes); -1 when it cannot be read.
long long bytesWritten(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long long value = 0;
        io >> value;
        if (key == "wchar:") return value;
    }
    return -1;
}

// The staged copies root holds now, and their bytes.
std::pair<int, long long> stagedNow(const std::string& staging) {
    std::error_code ec;
    int copies = 0;
    long long bytes = 0;
    for (const auto& e : std::filesystem::directory_iterator(staging, ec)) {
        ++copies;
        for (const auto& f : std::filesystem::recursive_directory_iterator(e.path(), ec))
            if (f.is_regular_file(ec)) bytes += (long long)f.file_size(ec);
    }
    return {copies, bytes};
}

// Six update lists of the installed build, one connection each: each is refused from the
// build its source's seal gives, before anything is copied, and the refusals count against
// the user's stagings.
TEST_F(ConsentAttackTest, UpdatesOfTheInstalledBuildAreRefusedBeforeAByteIsStaged) {
    std::string out = attack(program(client303_), {hostPath(listFile("list-warm.plist", {config(), finish()}))});
    const pid_t helper = helperPid(root_);
    ASSERT_GT(helper, 0) << launchctl(root_, {"list"}).output;
    const long long applicationBytes =
        std::stoll(commandOutput("du -sb --apparent-size '" + hostPath(client303_) + "' | cut -f1"));
    const std::string staging = hostPath("/var/db/telvo/installerhelper");
    const std::vector<helper::HelperCommand> update = updateList(client303_);
    const std::string list = hostPath(listFile("list-same.plist", update));
    const long long before = bytesWritten(helper);
    int mostCopies = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("list " + std::to_string(i + 1));
        helper::Client caller(program(client303_), {list}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
        ASSERT_TRUE(caller.waitFor("ready\n")) << caller.output();
        caller.send("go");
        dispatch::MainLoop::runUntil([&] {
            mostCopies = std::max(mostCopies, stagedNow(staging).first);
            return caller.has("done\n");
        }, 120);
        EXPECT_TRUE(refusedAtFinish(caller.output(), update.size() - 1)) << caller.output();
    }
    const long long wrote = bytesWritten(helper) - before;
    ASSERT_EQ(helperPid(root_), helper) << "the helper kept running";
    EXPECT_TRUE(launchd_->logged("build 270 is not newer than the installed build 270")) << launchd_->log();
    EXPECT_TRUE(launchd_->logged("user " + std::to_string(uid_) + " failed to stage an application 3 times")) << launchd_->log();
    EXPECT_EQ(mostCopies, 0);
    EXPECT_LT(wrote, applicationBytes) << "the helper wrote " << wrote << " bytes";
    expectUntouched("");
    std::cerr << "NOTE: six lists of the installed build: the helper wrote " << wrote << " bytes in all (one copy holds "
              << applicationBytes << "), at most " << mostCopies << " staged copies at once\n";
}

// While a consented list of sleeps runs, one user opens 16 connections in a row, each with an
// update list of the installed build: one of them waits, the others are refused at their
// connection. An administrator's consented install arriving after them is judged at once.
// Then 50 connections with only "config" and "finish" leave the helper's descriptors near idle.
TEST_F(ConsentAttackTest, OneUsersConnectionsWaitOneAtATimeAndCostRootNothingMore) {
    TemporaryUser user("tvl", hostPath("/Users"));
    ASSERT_TRUE(user.made());
    const std::string& other = user.name();
    const std::string otherApp = otherUsersClient(other);
    const std::string otherList = "/Users/Shared/" + other + "/list.plist";
    {
        ValueArray list;
        for (const auto& s : updateList(otherApp)) list.push_back(s.dictionary());
        list[0] = step("config", {{"log", Value("/Users/" + other + "/Library/Logs/Telvo Server/InstallerHelper")}}).dictionary();
        std::ofstream(hostPath(otherList)) << plist::serialize(Value(list));
        ::chmod(hostPath(otherList).c_str(), 0644);
    }
    const std::string env[] = {"TELVO_ROOT=" + root_, "HOME=" + home_};
    const std::string idleList = hostPath(listFile("list-idle-line.plist", {config(), finish()}));
    std::string out = attack(program(client303_), {idleList});
    const pid_t helper = helperPid(root_);
    ASSERT_GT(helper, 0) << launchctl(root_, {"list"}).output;
    const long idleDescriptors = openDescriptors(helper);
    ASSERT_GT(idleDescriptors, 0);
    const std::string staging = hostPath("/var/db/telvo/installerhelper");

    const std::string sleeps = hostPath(listFile("list-sleeps-line.plist", {step("sleep", {{"time", Value(2.5)}}),
                                                                            step("sleep", {{"time", Value(2.5)}}), finish()}));
    helper::Client holder(program(client303_), {"--consent", sleeps}, {env[0], env[1]}, uid_, gid_);
    helper::Client admin(program(otherApp), {"--consent", hostPath(otherList)},
                         {"TELVO_ROOT=" + root_, "HOME=/Users/" + other}, user.uid(), user.gid());
    ASSERT_TRUE(holder.waitFor("ready\n") && admin.waitFor("ready\n"));
    ASSERT_TRUE(installYesFor(holder.pid()));
    const std::string consented = "An administrator consented to an install for " + user_;
    const size_t consentedBefore = count(launchd_->log(), consented);
    holder.send("go");
    ASSERT_TRUE(waitUntil([&] { return count(launchd_->log(), consented) > consentedBefore; }, 60)) << launchd_->log();

    const std::string list = hostPath(listFile("list-line.plist", updateList(client303_)));
    const std::string lineFull = "list waiting behind the one that runs";
    const size_t refusedBefore = count(launchd_->log(), lineFull);
    int mostCopies = 0;
    long long mostBytes = 0;
    auto sample = [&] {
        auto [copies, bytes] = stagedNow(staging);
        mostCopies = std::max(mostCopies, copies);
        mostBytes = std::max(mostBytes, bytes);
    };
    std::vector<std::unique_ptr<helper::Client>> callers;
    for (int i = 0; i < 16; ++i) {
        callers.push_back(std::make_unique<helper::Client>(program(client303_), std::vector<std::string>{list},
                                                           std::vector<std::string>{env[0], env[1]}, uid_, gid_));
        ASSERT_TRUE(callers.back()->waitFor("ready\n")) << callers.back()->output();
        callers.back()->send("go");
        sample();
    }
    const bool holderStillRan = !holder.has("reply 2");
    EXPECT_TRUE(holder.waitFor("reply 2 ''\n", 60)) << holder.output();
    // The administrator arrives after them.
    ASSERT_TRUE(installYesFor(admin.pid()));
    const std::string judged = "An administrator consented to an install for " + other;
    const auto sent = std::chrono::steady_clock::now();
    admin.send("go");
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] {
        sample();
        return launchd_->logged(judged);
    }, 120)) << launchd_->log();
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    for (auto& caller : callers) dispatch::MainLoop::runUntil([&] {
        sample();
        return caller->has("done\n") || caller->reaped().has_value();
    }, 60);
    EXPECT_TRUE(admin.waitFor("done\n", 120)) << admin.output();
    // The callers refused (a caller may try its connection more than once).
    std::set<std::string> refusedCallers;
    {
        std::istringstream lines(launchd_->log());
        size_t seen = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(lineFull) == std::string::npos || seen++ < refusedBefore) continue;
            const size_t at = line.find("(pid ") != std::string::npos ? line.find("(pid ") + 1 : line.find("connection of pid ") + 14;
            refusedCallers.insert(line.substr(at, line.find(' ', at + 4) - at));
        }
    }
    const size_t refused = refusedCallers.size();
    EXPECT_LE(mostCopies, 1);
    // While the holder's list ran, at most one list of the 16 reached its "finish" (the one
    // waiting); the others were refused, or replaced by the next caller before their "finish"
    // came (on a loaded machine a caller can be that slow), which leaves nothing of them.
    // Spawning 16 callers may outlast the holder's sleeps there too: then fewer of them met a
    // waiting list.
    size_t waitedCount = 0;
    if (holderStillRan) {
        const std::string holderEnded = "The steps of " + user_ + " (pid " + std::to_string(holder.pid()) + " ";
        std::set<pid_t> callerPids;
        for (const auto& caller : callers) callerPids.insert(caller->pid());
        std::set<pid_t> waited;
        std::istringstream lines(launchd_->log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find(holderEnded) != std::string::npos && line.find(" ended:") != std::string::npos) break;
            const size_t at = line.find("The list of " + user_ + " (pid ");
            if (at == std::string::npos || line.find("reached its \"finish\"") == std::string::npos) continue;
            const pid_t pid = pid_t(std::atol(line.c_str() + at + 18 + user_.size()));
            if (callerPids.count(pid)) waited.insert(pid);
        }
        EXPECT_LE(waited.size(), 1u) << launchd_->log();
        waitedCount = waited.size();
    }
    EXPECT_GE(refused, 1u) << launchd_->log();
    EXPECT_LT(latency, 5.0) << "the administrator's list waited behind the user's";
    std::cerr << "NOTE: 16 connections of one user in a row: " << refused << " refused at their connection, " << waitedCount
              << " waited while the first list ran, at most "
              << mostCopies << " staged copies (" << mostBytes << " bytes) at once; the administrator's install was judged "
              << latency << " s after it was sent\n";
    callers.clear();  // (each stopped and reaped)

    // 50 connections with only "config" and "finish", in a row, once the lists before have
    // let go of theirs.
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(helper) < idleDescriptors + 5; }, 30)) << openDescriptors(helper);
    std::string heldAtMost;
    long mostDescriptors = openDescriptors(helper, &heldAtMost);
    const long before = mostDescriptors;
    auto sampleDescriptors = [&] {
        std::string held;
        const long now = openDescriptors(helper, &held);
        if (now > mostDescriptors) {
            mostDescriptors = now;
            heldAtMost = held;
        }
    };
    for (int i = 0; i < 50; ++i) {
        callers.push_back(std::make_unique<helper::Client>(program(client303_), std::vector<std::string>{idleList},
                                                           std::vector<std::string>{env[0], env[1]}, uid_, gid_));
        ASSERT_TRUE(callers.back()->waitFor("ready\n")) << callers.back()->output();
        callers.back()->send("go");
        sampleDescriptors();
    }
    for (auto& caller : callers) dispatch::MainLoop::runUntil([&] {
        sampleDescriptors();
        return caller->has("done\n") || caller->reaped().has_value();
    }, 60);
    callers.clear();
    ASSERT_EQ(helperPid(root_), helper) << "the helper kept running";
    // A line without bound holds a connection (and its log) for each of the 50.
    EXPECT_LT(mostDescriptors, before + 20) << "what the helper held at the most:\n" << heldAtMost;
    EXPECT_TRUE(waitUntil([&] { return openDescriptors(helper) < before + 5; }, 30)) << openDescriptors(helper);
    std::cerr << "NOTE: the helper's descriptors: " << idleDescriptors << " idle, " << before << " before 50 connections, at most "
              << mostDescriptors << " while they came, " << openDescriptors(helper) << " after\n";
}

// What the helper said of each list of `user` that reached its "finish", in the log from `from`
// on: its caller's pid, that user's lists in line (the one that runs included) and all the lists
// in line when it joined; -1 for the figures of a line that gives none.
struct FinishLine {
    pid_t pid = 0;
    int usersLists = -1;
    int allLists = -1;
};
std::vector<FinishLine> finishLines(const std::string& log, const std::string& user, size_t from = 0) {
    const std::string start = "The list of " + user + " (pid ";
    const std::string turn = "reached its \"finish\": it runs in its turn (";
    std::vector<FinishLine> lines;
    for (size_t at = log.find(start, from); at != std::string::npos; at = log.find(start, at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        const size_t figures = line.find(turn);
        if (figures == std::string::npos) continue;
        FinishLine parsed;
        parsed.pid = pid_t(std::atol(line.c_str() + start.size()));
        int users = 0, all = 0;
        if (std::sscanf(line.c_str() + figures + turn.size(), "%d of its user's lists in line, %d in all)", &users, &all) == 2) {
            parsed.usersLists = users;
            parsed.allLists = all;
        }
        lines.push_back(parsed);
    }
    return lines;
}

// The processor time a process has used, in seconds (user and system); -1 when it cannot be read.
double processorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return -1;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    // From the state (the third field): utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

double secondsSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// How long a flood lasts, counted in windows of `window` seconds from now (the flooder's "go"):
// the first window, or as many more as the administrator needs for its `fewest` tries (`tries`,
// counted by the test) however slowly the machine runs them, up to `deadline` seconds. The
// test's waits meanwhile go through wait(), which tells the flooder to stop as the window after
// which there were enough ends: a slow machine makes the flood longer, by whole windows.
class FloodWindows {
public:
    FloodWindows(helper::Client& flooder, const int& tries, double window, int fewest, double deadline)
        : flooder_(flooder), tries_(tries), window_(window), fewest_(fewest), deadline_(deadline) {}
    // True once the flooder was told to stop.
    bool poll() {
        if (stopped_) return true;
        if (secondsSince(began_) < windows_ * window_) return false;
        if (tries_ < fewest_ && (windows_ + 1) * window_ <= deadline_) {
            ++windows_;
            return false;
        }
        stop();
        return true;
    }
    // Runs the main queue until `done` or `seconds` passed, the flood's end kept meanwhile.
    bool wait(const std::function<bool()>& done, double seconds) {
        return dispatch::MainLoop::runUntil(
            [&] {
                poll();
                return done();
            },
            seconds);
    }
    void stop() {
        if (!stopped_) flooder_.send("stop");
        stopped_ = true;
    }
    int windows() const { return windows_; }
    int fewest() const { return fewest_; }
    double deadline() const { return deadline_; }

private:
    helper::Client& flooder_;
    const int& tries_;
    const double window_;
    const int fewest_;
    const double deadline_;
    const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    int windows_ = 1;
    bool stopped_ = false;
};

// A user without an administrator's password sends "finish" after "finish", ten at a time on
// one connection, and connects again each time the helper ends it, for 20 s, or for as many
// 20 s more as the administrator needs for 5 tries (at most 120 s). Meanwhile the administrator
// installs, one consented list at a time, every half second. The user never has more than two
// lists in line (the one that runs and one waiting): a "finish" beyond that refuses its session
// when it arrives. At least 9 in 10 of the administrator's tries are admitted and judged. (Every line is written here, and no list refused for the user's refused
// lists: the line's figures are read from each list's line. What a flood costs root under the
// limits on one user is ConsentFloodTest's.)
TEST_F(ConsentAttackTest, AFloodOfFinishesHoldsTwoListsOfItsUserAndAnAdministratorStillInstalls) {
    TemporaryUser administrator("tvf", hostPath("/Users"));
    ASSERT_TRUE(administrator.made());
    const std::string& admin = administrator.name();
    const std::string adminApp = otherUsersClient(admin);
    const std::string adminList =
        sharedList(admin, "list.plist", {step("sleep", {{"time", Value(0.1)}}).dictionary(), finish().dictionary()});
    ASSERT_TRUE(installYesForUsers({admin}));
    const std::string finishes =
        hostPath(listFile("list-finishes.plist", std::vector<helper::HelperCommand>(10, finish())));
    const size_t from = launchd_->log().size();
    // Its own end comes after the test's deadline: the test tells it to stop.
    helper::Client flooder(program(client303_), {"--flood", "180", finishes}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_,
                           gid_);
    ASSERT_TRUE(flooder.waitFor("ready\n")) << flooder.output();
    flooder.send("go");
    const auto began = std::chrono::steady_clock::now();
    const std::string consented = "An administrator consented to an install for " + admin + " (pid ";
    int tries = 0, judged = 0;
    double slowest = 0, allTook = 0;
    std::string missed;
    FloodWindows windows(flooder, tries, 20, 5, 120);
    while (!windows.poll() && !flooder.has("done\n")) {
        std::unique_ptr<helper::Client> install = otherClient(administrator, adminApp, {"--consent", adminList});
        ASSERT_TRUE(windows.wait([&] { return install->has("ready\n"); }, 60)) << install->output();
        const auto sent = std::chrono::steady_clock::now();
        install->send("go");
        const bool answered = windows.wait([&] { return install->has("done\n"); }, 60);
        const double took = secondsSince(sent);
        ++tries;
        const std::string mark = consented + std::to_string(install->pid()) + " ";
        if (answered && install->has("reply 1 ''\n") && windows.wait([&] { return launchd_->logged(mark); }, 10)) {
            ++judged;
            slowest = std::max(slowest, took);
            allTook += took;
        } else {
            missed += "try " + std::to_string(tries) + " (" + std::to_string(took) + " s): " + install->output() + "\n";
        }
        install.reset();  // (stopped and reaped)
        // The administrator's pace.
        windows.wait([] { return false; }, 0.5);
    }
    windows.stop();
    ASSERT_TRUE(flooder.waitFor("done\n", 180)) << flooder.output();
    const double flooded = secondsSince(began);
    const std::string log = launchd_->log();
    const std::string since = log.substr(std::min(from, log.size()));

    const std::vector<FinishLine> lines = finishLines(log, user_, from);
    int most = 0;
    size_t withoutFigures = 0;
    for (const FinishLine& line : lines) {
        if (line.usersLists < 0) ++withoutFigures;
        most = std::max(most, line.usersLists);
    }
    EXPECT_FALSE(lines.empty()) << "no list of the flooding user reached its \"finish\"\n" << since.substr(0, 20000);
    EXPECT_EQ(withoutFigures, 0u) << "lines without the line's figures\n" << since.substr(0, 20000);
    EXPECT_LE(most, 2) << since.substr(0, 20000);
    // Refused as its third list came.
    const std::string full = "user " + std::to_string(uid_) + " has 1 list waiting behind the one that runs, the most one user may have";
    size_t sessionsRefused = 0, connectionsRefused = 0;
    {
        std::istringstream text(since);
        for (std::string line; std::getline(text, line);) {
            if (line.find(full) == std::string::npos) continue;
            if (line.find("Refused the session of " + user_ + " (") != std::string::npos) ++sessionsRefused;
            if (line.find("Refused the connection of ") != std::string::npos) ++connectionsRefused;
        }
    }
    EXPECT_GE(sessionsRefused + connectionsRefused, 1u) << since.substr(0, 20000);
    EXPECT_GE(tries, windows.fewest()) << "the administrator made " << tries << " tries in the " << windows.deadline()
                                       << " s the flood was given, too few: they were starved\n" << missed;
    EXPECT_GE(judged * 10, tries * 9) << judged << " of " << tries << " judged\n" << missed;
    std::string counts = flooder.output();
    counts = counts.substr(std::min(counts.find("flood "), counts.size()));
    counts = counts.substr(0, counts.find('\n'));
    std::cerr << "NOTE: one user flooding \"finish\" for " << windows.windows() * 20 << " s (" << counts << "): " << lines.size()
              << " of its lists reached their \"finish\", at most " << most << " of them in line at once; "
              << sessionsRefused << " session and " << connectionsRefused << " connection refusals logged in " << flooded
              << " s; the administrator's installs: " << judged << " of " << tries
              << " judged, " << (judged ? allTook / judged : 0) << " s on average from the go to the answer, the slowest "
              << slowest << " s\n";
}

// While a consented list of the test user's sleeps runs, four other users each have a list
// waiting behind it; an administrator's consented install arriving next is admitted and
// judged within 30 s, after those four, in the order the lists reached their "finish".
TEST_F(ConsentAttackTest, FourUsersWaitingListsLeaveRoomForAnAdministratorsInstall) {
    std::vector<std::unique_ptr<TemporaryUser>> users;
    std::vector<std::string> apps, lists;
    for (const char* prefix : {"tvp", "tvq", "tvr", "tvs"}) {
        users.push_back(std::make_unique<TemporaryUser>(prefix, hostPath("/Users")));
        ASSERT_TRUE(users.back()->made());
        apps.push_back(otherUsersClient(users.back()->name()));
        lists.push_back(sharedList(users.back()->name(), "list.plist", {finish().dictionary()}));
    }
    TemporaryUser administrator("tva", hostPath("/Users"));
    ASSERT_TRUE(administrator.made());
    const std::string& admin = administrator.name();
    const std::string adminApp = otherUsersClient(admin);
    const std::string adminList =
        sharedList(admin, "list.plist", {step("sleep", {{"time", Value(0.1)}}).dictionary(), finish().dictionary()});
    // Yes to the installs of the test user (the list that runs) and of the administrator; no to
    // the four.
    ASSERT_TRUE(installYesForUsers({user_, admin}));
    const std::string sleeps = hostPath(listFile("list-sleeps-four.plist", {step("sleep", {{"time", Value(2.5)}}),
                                                                            step("sleep", {{"time", Value(2.5)}}), finish()}));

    // A machine too slow to line the four up while the sleeps run tries again.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        helper::Client holder(program(client303_), {"--consent", sleeps}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
        std::vector<std::unique_ptr<helper::Client>> waiting;
        for (size_t i = 0; i < users.size(); ++i) waiting.push_back(otherClient(*users[i], apps[i], {lists[i]}));
        std::unique_ptr<helper::Client> install = otherClient(administrator, adminApp, {"--consent", adminList});
        ASSERT_TRUE(holder.waitFor("ready\n")) << holder.output();
        for (auto& c : waiting) ASSERT_TRUE(c->waitFor("ready\n")) << c->output();
        ASSERT_TRUE(install->waitFor("ready\n")) << install->output();

        const std::string holderRuns = "An administrator consented to an install for " + user_ + " (pid " +
                                       std::to_string(holder.pid()) + " ";
        holder.send("go");
        ASSERT_TRUE(waitUntil([&] { return launchd_->logged(holderRuns); }, 60)) << launchd_->log();
        const auto othersSent = std::chrono::steady_clock::now();
        for (auto& c : waiting) c->send("go");
        for (size_t i = 0; i < users.size(); ++i) {
            const pid_t pid = waiting[i]->pid();
            ASSERT_TRUE(waitUntil(
                [&] {
                    for (const FinishLine& line : finishLines(launchd_->log(), users[i]->name()))
                        if (line.pid == pid) return true;
                    return false;
                },
                60))
                << waiting[i]->output() << launchd_->log();
        }
        const double othersTook = secondsSince(othersSent);
        const bool holderStillRan = !holder.has("reply 2");

        const auto sent = std::chrono::steady_clock::now();
        install->send("go");
        const std::string judged = "An administrator consented to an install for " + admin + " (pid " +
                                   std::to_string(install->pid()) + " ";
        ASSERT_TRUE(waitUntil([&] { return launchd_->logged(judged); }, 120)) << install->output() << launchd_->log();
        const double latency = secondsSince(sent);
        EXPECT_LT(latency, 30.0);
        EXPECT_TRUE(install->waitFor("done\n", 60)) << install->output();
        EXPECT_TRUE(install->has("reply 1 ''\n")) << install->output() << launchd_->log();
        EXPECT_TRUE(holder.waitFor("reply 2 ''\n", 60)) << holder.output();
        for (auto& c : waiting) {
            EXPECT_TRUE(c->waitFor("done\n", 60)) << c->output();
            EXPECT_TRUE(refusedAtFinish(c->output(), 0)) << c->output();
        }

        // The four were judged before the administrator, whose list came after theirs.
        const std::string log = launchd_->log();
        const size_t adminAt = log.find(judged);
        for (size_t i = 0; i < users.size(); ++i) {
            const std::string theirs = "No administrator's consent to an install for " + users[i]->name() + " (pid " +
                                       std::to_string(waiting[i]->pid()) + " ";
            const size_t at = log.find(theirs);
            EXPECT_NE(at, std::string::npos) << theirs << "\n" << log;
            EXPECT_LT(at, adminAt) << users[i]->name() << "'s list ran after the administrator's";
        }
        int inLine = -1;
        for (const FinishLine& line : finishLines(log, admin))
            if (line.pid == install->pid()) inLine = line.allLists;
        std::cerr << "NOTE: round " << round << ": the four users' lists reached their \"finish\" " << othersTook
                  << " s after their go (the first list " << (holderStillRan ? "still ran" : "had ended")
                  << "); the administrator's list joined " << inLine << " in line and was judged " << latency
                  << " s after it was sent\n";
        // The line the administrator met: the list that ran and the four waiting.
        if (inLine >= 6) break;
        if (round == 3) ADD_FAILURE() << "in no round did the administrator's list meet the four waiting\n" << log;
    }
}

// One user opens 200 signed connections one after another, each replacing the one before, and
// sends nothing on any. After the 100th an administrator connects and sends its first step; 20
// more of the user's connections come before its "finish". The administrator's connection is
// left alone: its list is done within 3 s of its "finish"'s send.
TEST_F(ConsentAttackTest, TwoHundredSilentConnectionsOfAUserLeaveAnAdministratorsConnectionAlone) {
    TemporaryUser administrator("tvc", hostPath("/Users"));
    ASSERT_TRUE(administrator.made());
    const std::string& admin = administrator.name();
    const std::string adminApp = otherUsersClient(admin);
    const std::string adminList = sharedList(admin, "list.plist",
                                             {step("sleep", {{"time", Value(0.1)}}).dictionary(),
                                              Value(ValueDictionary{{"__written", Value(true)}}),
                                              Value(ValueDictionary{{"__pause", Value(true)}}), finish().dictionary()});
    ASSERT_TRUE(installYesForUsers({admin}));
    std::string out = attack(program(client303_), {hostPath(listFile("list-warm-silent.plist", {finish()}))});
    const pid_t helper = helperPid(root_);
    ASSERT_GT(helper, 0) << launchctl(root_, {"list"}).output;

    helper::Client silent(program(client303_), {"--silent", "200", "100"}, {"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
    std::unique_ptr<helper::Client> install = otherClient(administrator, adminApp, {"--consent", adminList});
    ASSERT_TRUE(silent.waitFor("ready\n")) << silent.output();
    ASSERT_TRUE(install->waitFor("ready\n")) << install->output();
    const double processorBefore = processorSeconds(helper);
    const auto began = std::chrono::steady_clock::now();
    silent.send("go");
    ASSERT_TRUE(silent.waitFor("paused\n", 300)) << silent.output() << launchd_->log();
    // Taken by the helper, its first step written: then the user's connections go on.
    install->send("go");
    ASSERT_TRUE(install->waitFor("paused\n", 60)) << install->output();
    ASSERT_TRUE(install->has("written\n")) << install->output();
    silent.send("on");
    ASSERT_TRUE(dispatch::MainLoop::runUntil(
        [&] { return silent.has("connected 120\n") || silent.has("refused 120\n") || silent.has("unanswered 120\n"); }, 300))
        << silent.output();
    const auto sent = std::chrono::steady_clock::now();
    install->send("go");
    const bool done = install->waitFor("done\n", 60);
    const double latency = secondsSince(sent);
    EXPECT_TRUE(done) << install->output() << launchd_->log();
    EXPECT_TRUE(install->has("reply 3 ''\n")) << install->output() << launchd_->log();
    EXPECT_LT(latency, 3.0) << "the administrator's list waited behind the user's connections";
    EXPECT_TRUE(waitUntil(
        [&] {
            return launchd_->logged("An administrator consented to an install for " + admin + " (pid " +
                                    std::to_string(install->pid()) + " ");
        },
        30))
        << launchd_->log();

    ASSERT_TRUE(silent.waitFor("done\n", 300)) << silent.output();
    const double took = secondsSince(began);
    const double processor = processorSeconds(helper) - processorBefore;
    EXPECT_TRUE(silent.has("silent connected 200 refused 0 unanswered 0\n")) << silent.output() << launchd_->log();
    ASSERT_EQ(helperPid(root_), helper) << "the helper kept running";
    std::cerr << "NOTE: 200 silent connections of one user in " << took << " s, the helper's processor time "
              << processor << " s (" << processor * 1000 / 200 << " ms a connection); the administrator's list was done "
              << latency << " s after its \"finish\" was sent, 20 of the user's connections after its own\n";
}

// The window of the helper's limits in the flood below: TELVO_FLOOD_SECONDS, or 15 s in the
// suite. Shorter than the helper's minute, its limits are given that window in its settings, so
// that each window of the flood meets them as each minute of a flood meets the limits as
// shipped; 60 s or more keeps them as shipped, and their minute.
double floodSeconds() {
    const char* env = std::getenv("TELVO_FLOOD_SECONDS");
    const double seconds = env ? std::atof(env) : 0;
    return seconds >= 60 ? helper::RefusalLog::kInterval : seconds > 0 ? seconds : 15;
}

class ConsentFloodTest : public ConsentAttackTest {
protected:
    ConsentFloodTest() {
        if (floodSeconds() >= helper::RefusalLog::kInterval) {
            refusalLogInterval_.reset();
            refusedListsWindow_.reset();
        } else {
            refusalLogInterval_ = refusedListsWindow_ = floodSeconds();
        }
    }
};

// One user floods the helper with lists it refuses, of either kind: 30 "system" steps each
// (every step refused as it comes), or a small install list that polkit says no to (each one
// judged), batch after batch for the window of the helper's limits, or for as many windows as
// an administrator needs to make its tries (5 of them in a window of 15 s; the flood is given
// 120 s, or 4 windows). Meanwhile the administrator's consented install, tried every 2 s, is
// judged and runs every time. In each window root writes at most 20 system-log lines that name
// the flooding user and asks polkit at most 3 times for it (its refused lists' limit; 2 more
// for the flood's edges: a list judged as the window ended, the batch under way when the flood
// was told to stop). polkit counts its own checks (a rule notes each one). The figures are
// printed.
TEST_F(ConsentFloodTest, AUsersFloodOfRefusedListsCostsRootABoundedShareAndAnAdministratorStillInstalls) {
    const double window = floodSeconds();
    const double deadline = std::max(120.0, 4 * window);
    TemporaryUser administrator("tvd", hostPath("/Users"));
    TemporaryUser judged("tvj", hostPath("/Users"));
    ASSERT_TRUE(administrator.made() && judged.made());
    const std::string& admin = administrator.name();
    const std::string adminApp = otherUsersClient(admin);
    const std::string adminList =
        sharedList(admin, "list.plist", {step("sleep", {{"time", Value(0.1)}}).dictionary(), finish().dictionary()});
    const std::string judgedApp = otherUsersClient(judged.name());
    const std::string installList =
        sharedList(judged.name(), "list-install.plist",
                   {step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}).dictionary(), finish().dictionary()});
    std::vector<helper::HelperCommand> systemSteps(30, step("system", {{"system", Value("touch /tmp/flooded")}}));
    systemSteps.push_back(finish());
    const std::string systemList = hostPath(listFile("list-system-flood.plist", systemSteps));

    // Each of polkit's checks of ours noted with its subject's user.
    const std::string asked = hostPath("/polkit-asked");
    std::ofstream(asked).close();
    ASSERT_EQ(::chmod(asked.c_str(), 0666), 0);
    ASSERT_TRUE(polkit_.useRules(PrivatePolkit::onlyAdministrator("root") +
                                 "polkit.addRule(function(action, subject) {\n"
                                 "    if (action.id.indexOf(\"com.kestro.telvoserver.\") != 0) return polkit.Result.NOT_HANDLED;\n"
                                 "    polkit.spawn([\"/bin/sh\", \"-c\", \"echo \\\"$0\\\" >> " + asked + "\", subject.user]);\n"
                                 "    if (action.id == \"com.kestro.telvoserver.blesshelper\" && subject.user == \"" + admin + "\")\n"
                                 "        return polkit.Result.YES;\n"
                                 "    return polkit.Result.NO;\n"
                                 "});\n"))
        << "polkitd did not come up";
    auto askedFor = [&](const std::string& name) {
        std::ifstream in(asked);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line == name;
        return n;
    };

    struct Flood {
        const char* what;
        std::string name;
        uid_t uid;
        gid_t gid;
        std::string program, list, home;
    } floods[] = {
        {"lists of 30 \"system\" steps", user_, uid_, gid_, program(client303_), systemList, home_},
        {"install lists polkit says no to", judged.name(), judged.uid(), judged.gid(), program(judgedApp), installList,
         "/Users/" + judged.name()},
    };
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.what);
        const size_t from = launchd_->log().size();
        const size_t askedBefore = askedFor(flood.name);
        // Its own end comes after the test's deadline: the test tells it to stop.
        helper::Client flooder(flood.program, {"--flood", std::to_string(deadline + 60), flood.list},
                               {"TELVO_ROOT=" + root_, "HOME=" + flood.home}, flood.uid, flood.gid);
        ASSERT_TRUE(flooder.waitFor("ready\n")) << flooder.output();
        flooder.send("go");
        const auto began = std::chrono::steady_clock::now();
        const std::string consented = "An administrator consented to an install for " + admin + " (pid ";
        int tries = 0, ran = 0;
        double slowest = 0;
        std::string missed;
        FloodWindows windows(flooder, tries, window, std::max(3, int(window / 2) - 2), deadline);
        while (!windows.poll() && !flooder.has("done\n")) {
            const auto tried = std::chrono::steady_clock::now();
            std::unique_ptr<helper::Client> install = otherClient(administrator, adminApp, {"--consent", adminList});
            ASSERT_TRUE(windows.wait([&] { return install->has("ready\n"); }, 60)) << install->output();
            install->send("go");
            const bool answered = windows.wait([&] { return install->has("done\n"); }, 60);
            const double took = secondsSince(tried);
            ++tries;
            const std::string mark = consented + std::to_string(install->pid()) + " ";
            if (answered && install->has("reply 1 ''\n") && windows.wait([&] { return launchd_->logged(mark); }, 10)) {
                ++ran;
                slowest = std::max(slowest, took);
            } else {
                missed += "try " + std::to_string(tries) + " (" + std::to_string(took) + " s): " + install->output() + "\n";
            }
            install.reset();  // (stopped and reaped)
            // Every 2 s.
            windows.wait([] { return false; }, std::max(0.0, 2 - secondsSince(tried)));
        }
        windows.stop();
        ASSERT_TRUE(flooder.waitFor("done\n", 180)) << flooder.output();
        const double flooded = secondsSince(began);
        const std::string log = launchd_->log();
        const std::string since = log.substr(std::min(from, log.size()));
        size_t lines = 0;
        {
            std::istringstream text(since);
            const std::string named[] = {flood.name + " (", "uid " + std::to_string(flood.uid) + " ",
                                         "user " + std::to_string(flood.uid) + " "};
            for (std::string line; std::getline(text, line);)
                lines += std::any_of(std::begin(named), std::end(named),
                                     [&](const std::string& n) { return line.find(n) != std::string::npos; });
        }
        const size_t polkitAsked = askedFor(flood.name) - askedBefore;
        std::string counts = flooder.output();
        counts = counts.substr(std::min(counts.find("flood "), counts.size()));
        counts = counts.substr(0, counts.find('\n'));
        EXPECT_NE(counts.find("flood batches"), std::string::npos) << flooder.output();
        // The limits are rates: so many lines and polkit checks in each window the flood was given.
        const size_t given = size_t(windows.windows());
        EXPECT_LE(lines, 20 * given) << "in " << given << " windows of " << window << " s\n" << since.substr(0, 20000);
        EXPECT_LE(polkitAsked, 3 * given + 2) << "in " << given << " windows of " << window << " s";
        EXPECT_GE(tries, windows.fewest()) << "the administrator made " << tries << " tries in the " << deadline
                                           << " s the flood was given, too few: they were starved\n" << missed;
        EXPECT_EQ(ran, tries) << missed;
        EXPECT_FALSE(std::filesystem::exists("/tmp/flooded"));
        std::cerr << "NOTE: one user's flood of " << flood.what << " for " << flooded << " s, " << given << " windows of "
                  << window << " s (" << counts << "; the helper's "
                  << (window >= helper::RefusalLog::kInterval ? "limits as shipped"
                                                              : "limits made " + std::to_string(int(window)) + " s long")
                  << "): " << lines << " system-log lines named the user, polkit was asked " << polkitAsked
                  << " times for it; the administrator's installs ran " << ran << " of " << tries << ", the slowest "
                  << slowest << " s from its start to its answer\n";
    }
}

}  // namespace
