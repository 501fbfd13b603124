/*
 * Builds the setup tests' world on a fresh root: SetUp prepares the authorization folder and the
 * launcher client under the root, clears the scripted policy, and can move the process into
 * private namespaces. It then starts the system launcher and, optionally, the user's own instance,
 * which TearDown stops in reverse order. makeApplication copies, signs and hands the bundle to the
 * user. host and runHost run its executable as that user. prompts, statOf, listed and
 * installedAgentVerifies read back what the run left.
 */
#include "SetupFixture.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "codesign/TestPki.h"
#include "support/CommandOutput.h"
#include "support/FreshInstallRoot.h"
#include "support/ReachableByUsers.h"
#include "platform/codesign/Signer.h"
#include "platform/values/PropertyList.h"

namespace telvo::testing {

namespace {

// makeApplication's default source bundle when neither `from` nor sourceBundle_ is given.
const std::string kBundle = std::string(TELVO_BUNDLE_DIR) + "/Telvo Server.app";
// Put in as the application's executable unless ownExecutable_ is set.
const std::string kHost = std::string(TELVO_BINARY_DIR) + "/tests/programs/setup-host/setup-host";

// Returns std::system's raw wait status, so callers only compare it with 0 for success.
int sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

void SetupFixture::SetUp() {
    FreshRootFixture::SetUp();
    setUpFreshRoot("blessing and installing need root for the system launcher and useradd");
    // Stops here when the fresh root was not made, so nothing below runs against a missing root.
    if (!freshRootReady()) return;
    std::filesystem::create_directories(hostPath("/etc/telvo/authorization"));
    ::chmod(hostPath("/etc/telvo/authorization").c_str(), 0755);
    std::filesystem::create_directories(hostPath("/Library"));
    ::chmod(hostPath("/Library").c_str(), 0755);
    ::chmod(hostPath("/Users").c_str(), 0755);
    // The launcher's client installed on the root, as scripts/install-system.sh places it: the
    // application and the plug-in run it as the user, who may not reach the build's.
    ASSERT_TRUE(installLaunchctl());
    // An empty scripted policy, truncating any earlier one, so each test starts with no answers
    // until it sets its own.
    setPolicy("");
    // Entered before the launcher starts so that the launcher and everything it starts inherit the
    // loopback-only network and the hidden bus.
    if (privateNetwork_) {
        std::string why;
        if (!enterPrivateNetworkAndBus(why)) GTEST_SKIP() << why;
    }
    // The system launcher runs as uid 0, with the network-state file pointed at a path that does
    // not exist.
    launchd_ = std::make_unique<LaunchdProcess>(root_, 0, std::vector<std::string>{},
                                                std::vector<std::string>{"TELVO_NETSTATE_FILE=/nonexistent"});
    ASSERT_TRUE(launchd_->start()) << launchd_->log();
    // The user's instance starts only after the system launcher is up.
    if (userInstance_) {
        if (realAgent_) {
            // The agent's temporary folder: the user's own.
            const std::string tmp = hostPath(home_ + "/tmp");
            std::filesystem::create_directories(tmp);
            ::chmod(tmp.c_str(), 0700);
            // The agent runs as the user and must own its TMPDIR; a failure here is recorded but
            // setup goes on.
            EXPECT_EQ(::chown(tmp.c_str(), uid_, gid_), 0);
            aquaEnvironment_.push_back("TMPDIR=" + tmp);
        }
        // aquaEnvironment_ holds TMPDIR only when realAgent_ added it above, plus whatever the
        // test put there.
        aqua_ = std::make_unique<LaunchdProcess>(root_, uid_, std::vector<std::string>{}, aquaEnvironment_);
        ASSERT_TRUE(aqua_->start()) << aqua_->log();
    }
}

bool SetupFixture::installLaunchctl() {
    const std::string installed = hostPath(TELVO_INSTALLED_LAUNCHCTL);
    std::error_code error;
    std::string folder = root_;
    // Walks the installed path's parent one folder at a time; for "/a/b/prog" it makes root+"/a"
    // then root+"/a/b", each 0755 so the user can traverse them. A folder that already exists
    // raises no error.
    for (const auto& part : std::filesystem::path(TELVO_INSTALLED_LAUNCHCTL).parent_path().relative_path()) {
        folder += "/" + part.string();
        std::filesystem::create_directory(folder, error);
        if (error || ::chmod(folder.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot make " << folder << ": " << (error ? error.message() : std::strerror(errno));
            return false;
        }
    }
    // overwrite_existing lets a repeated setup replace an earlier copy.
    std::filesystem::copy_file(kLaunchctlProgram, installed, std::filesystem::copy_options::overwrite_existing, error);
    if (error || ::chmod(installed.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy " << kLaunchctlProgram << " to " << installed << ": "
                      << (error ? error.message() : std::strerror(errno));
        return false;
    }
    // Empty means the user can reach and run the copy; otherwise it holds the reason.
    if (const std::string why = whyUnreachable(installed, uid_); !why.empty()) {
        ADD_FAILURE() << why;
        return false;
    }
    return true;
}

// Stops the user's instance before the system launcher, the reverse of SetUp, and only then lets
// the base fixture remove the root.
void SetupFixture::TearDown() {
    if (aqua_) aqua_->stop();
    aqua_.reset();
    if (launchd_) launchd_->stop();
    launchd_.reset();
    FreshRootFixture::TearDown();
}

void SetupFixture::setPolicy(const std::string& lines) {
    const std::string file = hostPath("/etc/telvo/authorization/scripted.policy");
    // The temporary stream is flushed and closed at the end of this statement, before the chmod.
    std::ofstream(file, std::ios::trunc) << lines;
    ::chmod(file.c_str(), 0644);
}

std::vector<std::string> SetupFixture::prompts() const {
    std::vector<std::string> rights;
    std::ifstream in(hostPath("/var/run/telvo/authorization/prompts"));
    std::string line;
    // Keeps the first word of each line and skips blank lines; a missing file yields an empty
    // list.
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string right;
        if (words >> right) rights.push_back(right);
    }
    return rights;
}

std::string SetupFixture::makeApplication(const std::string& app, const std::string& helperIdentifier, bool sign,
                                          const std::string& from) {
    // Precedence: `from`, then sourceBundle_, then the build's bundle.
    const std::string source = !from.empty() ? from : (sourceBundle_.empty() ? kBundle : sourceBundle_);
    // An empty executable argument leaves the bundle's own executable in place.
    copyApplication(source, app, ownExecutable_ ? std::string() : kHost);
    const codesign::SigningIdentity identity = TestPki::shared().identity("leaf", "devIdCA");
    ErrorPtr error;
    // The helper is signed before signApplication seals the whole application.
    if (!helperIdentifier.empty()) {
        EXPECT_TRUE(codesign::signExecutable(app + "/Contents/Library/LaunchServices/" + kHelperLabel, helperIdentifier,
                                             identity, 0, &error))
            << (error ? error->message : "");
    }
    // The agent: a script that waits, unless the test runs the real one.
    const std::string agent = app + "/Contents/Resources/SetupBundle.bundle/Contents/Resources/TelvoServerAgent.app";
    // Replaced by a sleeping script unless a test keeps the real or its own agent.
    if (!realAgent_ && !ownAgent_) {
        std::ofstream(hostPath(agent + "/Contents/MacOS/TelvoServerAgent"), std::ios::trunc) << "#!/bin/sh\nexec sleep 100000\n";
        ::chmod(hostPath(agent + "/Contents/MacOS/TelvoServerAgent").c_str(), 0755);
    }
    // With sign false the application stays unsigned, though the helper may already be signed.
    if (sign) signApplication(app);
    // Everything the user has is the user's.
    EXPECT_EQ(sh("timeout -k 10 120 chown -R " + user_ + ": '" + hostPath(home_) + "'"), 0)
        << "chown -R of " << hostPath(home_) << " failed or was cut off after 120 s";
    return app;
}

std::string SetupFixture::installedAgentVerifies() const {
    const std::string agent = hostPath("/Library/Application Support/Telvo Server/TelvoServerAgent.app");
    // The tool's path macro joins the adjacent literals; 2>&1 puts its errors into the returned
    // text.
    const std::string command = "TELVO_ROOT='" + root_ + "' timeout -k 10 120 '" TELVO_CODESIGN_TOOL "' verify '" + agent + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "could not run " + command;
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = ::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = ::pclose(pipe);
    // 124 is timeout's status when the limit passes, and 137 (128+9) when its -k kill was needed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        return out + "(" + command + " was cut off after 120 s)";
    // Otherwise the raw wait status, not decoded.
    return out + "(status " + std::to_string(status) + ")";
}

void SetupFixture::signApplication(const std::string& app) {
    const codesign::SigningIdentity identity = TestPki::shared().identity("leaf", "devIdCA");
    ErrorPtr error;
    const std::string plugin = app + "/Contents/Resources/SetupBundle.bundle";
    // Signs from the inside out: each executable before its bundle, then the agent, then the
    // plug-in, then the application.
    if (realAgent_ || ownAgent_) {
        const std::string agent = plugin + "/Contents/Resources/TelvoServerAgent.app";
        EXPECT_TRUE(codesign::signExecutable(agent + "/Contents/MacOS/TelvoServerAgent", "com.kestro.TelvoServerAgent",
                                             identity, 0, &error))
            << (error ? error->message : "");
        EXPECT_TRUE(codesign::signBundle(agent, "com.kestro.TelvoServerAgent", identity, 0, &error))
            << (error ? error->message : "");
    }
    EXPECT_TRUE(codesign::signExecutable(plugin + "/Contents/MacOS/SetupBundle.so", "com.kestro.telvoserver.SetupBundle",
                                         identity, 0, &error))
        << (error ? error->message : "");
    EXPECT_TRUE(codesign::signBundle(plugin, "com.kestro.telvoserver.SetupBundle", identity, 0, &error))
        << (error ? error->message : "");
    EXPECT_TRUE(codesign::signExecutable(app + "/Contents/MacOS/Telvo Server", "com.kestro.TelvoServer", identity, 0, &error))
        << (error ? error->message : "");
    EXPECT_TRUE(codesign::signBundle(app, "com.kestro.TelvoServer", identity, 0, &error)) << (error ? error->message : "");
}

std::unique_ptr<helper::Client> SetupFixture::host(const std::string& app, const std::vector<std::string>& arguments) {
    // The executable is reached by host path, but HOME is the logical home.
    return std::make_unique<helper::Client>(hostPath(app) + "/Contents/MacOS/Telvo Server", arguments,
                                            std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + home_}, uid_, gid_);
}

std::string SetupFixture::runHost(const std::string& app, const std::vector<std::string>& arguments, int* exitStatus) {
    auto h = host(app, arguments);
    int status = h->waitExit();
    // A signal death is shell-style, e.g. SIGTERM (15) gives 143.
    if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return h->output();
}

std::string SetupFixture::statOf(const std::string& path) const {
    // Yields, for example, "755 0:0 directory"; errors come back as text.
    return commandOutput("timeout -k 10 60 stat -c '%a %u:%g %F' '" + hostPath(path) + "' 2>&1");
}

bool SetupFixture::listed(const std::string& label) const {
    // Needs the label as a whole last field of its line, so a label that is only a prefix of
    // another does not count.
    return launchctl(root_, {"list"}).output.find("\t" + label + "\n") != std::string::npos;
}

}  // namespace telvo::testing
