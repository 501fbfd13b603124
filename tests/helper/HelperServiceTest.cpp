// The privileged helper's service in this process (root), with signed clients started as a
// real user made for the test: who is admitted, what an admitted caller may do, the replies,
// the logs, and connections replaced or gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include "HelperClient.h"
#include "RefusalGate.h"
#include "SignedClient.h"
#include "codesign/TestPki.h"
#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "platform/process/ProcessIdentity.h"
#include <thread>
#include "helper/HelperController.h"
#include "helper/HelperService.h"
#include "helper/HelperTrash.h"
#include "helper/LegacySetupLists.h"
#include "platform/authorization/PolkitBackend.h"
#include "platform/codesign/ElfSection.h"
#include "platform/codesign/Signer.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/PropertyList.h"
#include "platform/xpc/PidFd.h"
#include "support/SignalChild.h"
#include "support/TemporaryUser.h"

extern char** environ;

namespace telvo::helper {
namespace {

using testing::TestPki;


class HelperServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and checks callers by process id";
        if (!pki().ok) GTEST_SKIP() << "no test PKI: " << pki().failure;
        root_ = pki().root;
        fs::setRootForTesting(root_);
        std::random_device random;
        user_ = "tvs" + std::to_string(random() % 1000000);
        home_ = "/Users/" + user_;
        // The test user reaches its programs and the service socket under the root.
        testing::run("chmod 755 '" + root_ + "' && mkdir -p '" + root_ + "/Users'");
        ASSERT_EQ(testing::run("useradd -m -d '" + root_ + home_ + "' " + user_ + " >/dev/null 2>&1"), 0);
        struct passwd* pw = getpwnam(user_.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        scratch_ = "/helper-scratch-" + std::to_string(getpid());
        testing::run("mkdir -p '" + root_ + scratch_ + "' && chmod 755 '" + root_ + scratch_ + "'");
        systemlog::setCaptureForTesting([this](const std::string& line) {
            gate_.hold(line);
            std::lock_guard<std::mutex> lock(logMutex_);
            systemLog_.push_back(line);
        });
        HelperController::sharedHelper().resetForTesting();
        platform::ProcessIdentity::setBundleIdentifier(HelperService::kLabel);
        DDLogFileManagerDefault::resetForTesting();
        // An administrator consented for every caller here: these tests are about what the
        // policy lets a consented caller do (tests/setup/ConsentAttackTest.cpp has the rest).
        HelperService::Settings settings;
        // Every refusal's line, where the tests look for its reason (one a minute per user
        // otherwise: tests/helper/RefusalLogTest.cpp).
        settings.refusalInterval = 0;
        settings.consent = [this](const xpc::PeerCredentials& peer, const std::string& right, std::string& why) {
            ++consentAsked_;
            return askPolkit_ ? HelperService::askedConsent(peer, right, why) : true;
        };
        service_ = std::make_shared<HelperService>(HelperController::sharedHelper(), settings);
        ErrorPtr error = service_->start();
        ASSERT_FALSE(error) << error->description();
    }
    void TearDown() override {
        if (geteuid() != 0 || !pki().ok) return;
        HelperController& helper = HelperController::sharedHelper();
        if (helper.listener) helper.listener->invalidate();
        if (const xpc::ConnectionPtr connection = helper.connection.load()) connection->invalidate();
        dispatch::MainLoop::runUntil([] { return false; }, 0.2);
        helper.listener.reset();
        helper.connection.store(nullptr);
        if (helper.fileLogger) DDLog::removeLogger(helper.fileLogger);
        helper.fileLogger.reset();
        helper.resetForTesting();
        service_.reset();
        DDLog::resetForTesting();
        systemlog::setCaptureForTesting(nullptr);
        xpc::forcePidFdFallbackForTesting(false);
        platform::ProcessIdentity::resetForTesting();
        DDLogFileManagerDefault::resetForTesting();
        testing::run("userdel -r " + user_ + " >/dev/null 2>&1");
        testing::run("rm -rf '" + root_ + home_ + "' '" + root_ + scratch_ + "' '" + root_ + "/Library' '" + root_ +
                     "/Applications' '" + root_ + "/var/db/telvo'");
        fs::setRootForTesting("");
    }

    const TestPki& pki() const { return TestPki::shared(); }

    // A copy of the client signed with `leaf` and `chain` as `identifier` (unsigned for no leaf).
    std::string signedClient(const std::string& name, const std::string& leaf, const std::string& chain,
                             const std::string& identifier = "com.kestro.TelvoServer") {
        return signedClientCopy(root_, scratch_ + "/" + name, leaf, chain, identifier);
    }
    std::string listFile(const ValueArray& list) {
        static int counter = 0;
        const std::string path = root_ + scratch_ + "/list-" + std::to_string(counter++) + ".plist";
        std::ofstream(path) << plist::serialize(Value(list));
        return path;
    }
    std::unique_ptr<Client> start(const std::string& program, const ValueArray& list,
                                  std::vector<std::string> arguments = {}, std::vector<std::string> env = {}) {
        arguments.push_back(listFile(list));
        env.push_back("TELVO_ROOT=" + root_);
        env.push_back("HOME=" + root_ + home_);
        auto client = std::make_unique<Client>(program, arguments, env, uid_, gid_);
        EXPECT_TRUE(client->waitFor("ready\n"));
        return client;
    }
    std::vector<std::string> systemLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return systemLog_;
    }
    bool logged(const std::string& text) {
        for (const std::string& line : systemLog())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    static Value step(const std::string& name, ValueDictionary keys = {}) {
        keys["command"] = Value(name);
        return Value(keys);
    }
    Value config() { return step("config", {{"log", Value(home_ + "/Library/Logs/Telvo Server/InstallerHelper")}}); }
    static Value finish() { return step("finish", {{"reply", Value(true)}}); }

    void touch(const std::string& path) { std::ofstream(root_ + path) << ""; }
    bool exists(const std::string& path) {
        struct stat st{};
        return ::lstat((root_ + path).c_str(), &st) == 0;
    }

    std::string root_, user_, home_, scratch_;
    // Holds the listener at a refused caller while a test closes it.
    RefusalGate gate_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::shared_ptr<HelperService> service_;
    std::mutex logMutex_;
    std::vector<std::string> systemLog_;
    // Consent as polkit gives it, where a test asks for it.
    std::atomic<bool> askPolkit_{false};
    // How often the service asked whether an administrator consented.
    std::atomic<int> consentAsked_{0};
};

TEST_F(HelperServiceTest, RefusesCallersThatAreNotTheMakersSignedPrograms) {
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> arguments;
        std::vector<std::string> env;
        std::string reason;
    };
    const std::string good = signedClient("good", "leaf", "devIdCA");
    const std::string flipped = signedClient("flipped", "leaf", "devIdCA");
    {
        std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(200);
        char c;
        f.seekg(200);
        f.get(c);
        f.seekp(200);
        f.put(char(c ^ 0x01));
    }
    std::vector<Case> cases = {
        {"unsigned", signedClient("unsigned", "", ""), {}, {}, "is not valid"},
        {"self-made chain", signedClient("rogue", "rogueLeaf", "rogueCA"), {}, {}, "is not valid"},
        {"flipped byte", flipped, {}, {}, "is not valid"},
        {"other identifier", signedClient("other", "leaf", "devIdCA", "com.kestro.Other"), {}, {}, "meets none"},
        {"wrong OU", signedClient("wrongou", "wrongOU", "devIdCA"), {}, {}, "meets none"},
        {"LD_PRELOAD", good, {}, {"LD_PRELOAD="}, "is not valid"},
        {"dumpable", good, {"--dumpable"}, {}, "is not valid"},
        {"traced", good, {}, {}, "is not valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = systemLog().size();
        auto client = start(c.program, {Value(finish())}, c.arguments, c.env);
        bool traced = std::string(c.what) == "traced";
        if (traced) {
            ASSERT_EQ(ptrace(PTRACE_SEIZE, client->pid(), nullptr, nullptr), 0) << std::strerror(errno);
        }
        client->send("go");
        ASSERT_TRUE(client->waitFor("done\n")) << client->output();
        EXPECT_TRUE(client->has("error 0 ")) << client->output();
        EXPECT_FALSE(client->has("reply 0")) << client->output();
        bool found = false;
        std::vector<std::string> lines = systemLog();
        for (size_t i = before; i < lines.size(); ++i)
            found = found || (lines[i].find("Refused the connection") != std::string::npos &&
                              lines[i].find(c.reason) != std::string::npos);
        EXPECT_TRUE(found) << "no refusal logged with \"" << c.reason << "\"";
        if (traced) ptrace(PTRACE_DETACH, client->pid(), nullptr, nullptr);
    }

    // A good client passes, also when the caller is pinned by pidfd_open after the accept.
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "pidfd_open" : "SO_PEERPIDFD");
        xpc::forcePidFdFallbackForTesting(fallback);
        auto client = start(good, {Value(finish())});
        client->send("go");
        ASSERT_TRUE(client->waitFor("done\n")) << client->output();
        EXPECT_TRUE(client->has("reply 0 ''")) << client->output();
    }
}

// The flood is another user's: of one user's connections waiting at once the helper checks the
// newest first and keeps only the last few (a newer one it takes replaces them anyway).
TEST_F(HelperServiceTest, AFloodOfRefusedCallersLeavesTheGoodOneServed) {
    const std::string bad = signedClient("unsigned", "", "");
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::TemporaryUser flooder("tvr", root_ + "/Users");
    ASSERT_TRUE(flooder.made());
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 24; ++i) {
        flood.push_back(std::make_unique<Client>(
            bad, std::vector<std::string>{listFile({finish()})},
            std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + "/Users/" + flooder.name()}, flooder.uid(),
            flooder.gid()));
        ASSERT_TRUE(flood.back()->waitFor("ready\n")) << flood.back()->output();
    }
    auto client = start(good, {config(), finish()});
    for (auto& c : flood) c->send("go");
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 1 ''")) << client->output();
    for (auto& c : flood) {
        ASSERT_TRUE(c->waitFor("done\n")) << c->output();
        EXPECT_TRUE(c->has("error 0 ")) << c->output();
    }
    EXPECT_EQ(HelperController::sharedHelper().listener->connections().size(), 1u) << "refused connections are not kept";
}

TEST_F(HelperServiceTest, AdmittedCallersAreRefusedWhatThePolicyDoesNotAllow) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Users/other' && mkdir -p '" + root_ + "/etc-copy'");
    // A link planted where the log folder goes.
    testing::run("mkdir -p '" + root_ + home_ + "/Library/Logs' && ln -s '" + root_ + "/etc-copy' '" + root_ + home_ +
                 "/Library/Logs/Telvo Server' && chown -h " + user_ + " '" + root_ + home_ + "/Library/Logs/Telvo Server'");
    // A Trash that leads to /etc-copy.
    testing::run("ln -s '" + root_ + "/etc-copy' '" + root_ + home_ + "/.Trash' && chown -h " + user_ + " '" + root_ +
                 home_ + "/.Trash'");
    testing::run("mkdir -p '" + root_ + "/Applications/Telvo Server.app/Contents'");
    Bytes garbage(64, 0x5a);
    ValueArray list = {
        step("config", {{"log", Value("/Users/other/Library/Logs/Telvo Server/InstallerHelper")}}),
        config(),  // through the planted link
        step("system", {{"system", Value("touch /tmp/owned")}}),
        step("mkdir", {{"file", Value("/Library/Application Support/Telvo Server/")}, {"chmod", Value("4755")}}),
        step("mkdir", {{"file", Value("/Library/Application Support/Telvo Server/")}, {"chown", Value("0:0")}}),
        step("remove", {{"file", Value("/etc")}}),
        step("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value(home_ + "/.Trash")}}),
        Value(ValueDictionary{{"__raw", Value(garbage)}, {"reply", Value(true)}}),
        step("touch", {{"file", Value("/Library/LaunchAgents/")}, {"nested", Value(ValueDictionary{{"a", Value(1)}})}}),
        finish(),
    };
    auto client = start(good, list);
    client->send("go");
    struct stat st;
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    // Six steps refused, and with them the list; the undecryptable message got no answer.
    EXPECT_TRUE(client->has("reply 9 '6'")) << client->output();
    EXPECT_FALSE(client->has("reply 7")) << client->output();
    EXPECT_FALSE(client->has("reply 8")) << client->output();
    EXPECT_TRUE(logged("the message could not be decrypted"));
    EXPECT_TRUE(logged("the message is not a flat dictionary"));
    EXPECT_NE(::stat((root_ + "/Library/LaunchAgents").c_str(), &st), 0) << "the nested message ran nothing";
    EXPECT_TRUE(logged("Refused a message of " + user_)) << "undecryptable";
    EXPECT_TRUE(logged("\"config\" logs only into"));
    EXPECT_TRUE(logged("is not run for callers"));
    EXPECT_TRUE(logged("mode \"4755\""));
    EXPECT_TRUE(logged("owner \"0:0\""));
    EXPECT_TRUE(logged("\"remove\" of /etc"));
    EXPECT_TRUE(logged("ran: a step was refused"));
    // The trash alone, consented: into the Trash that leads elsewhere it is refused.
    auto trasher = start(good, {step("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value(home_ + "/.Trash")}}),
                                finish()});
    trasher->send("go");
    ASSERT_TRUE(trasher->waitFor("done\n")) << trasher->output();
    EXPECT_TRUE(trasher->has("reply 1 '1'")) << trasher->output();
    EXPECT_NE(::stat((root_ + "/tmp/owned").c_str(), &st), 0);
    EXPECT_NE(::stat("/tmp/owned", &st), 0);
    EXPECT_NE(::stat((root_ + "/Library/Application Support/Telvo Server").c_str(), &st), 0);
    EXPECT_EQ(::stat((root_ + "/Applications/Telvo Server.app").c_str(), &st), 0) << "the application stays";
    EXPECT_EQ(testing::run("[ -z \"$(ls -A '" + root_ + "/etc-copy')\" ]"), 0) << "nothing went through the links";
    EXPECT_EQ(testing::run("[ ! -e '" + root_ + "/Users/other/Library' ]"), 0);
}

// A caller asks root to give it root's folders under "/Library": every such owner is refused,
// and the list's own owner step on a folder that was there before changes that folder alone.
TEST_F(HelperServiceTest, NoLibraryPathIsGivenToTheCallerAndAFolderStepLeavesWhatWasInIt) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    const std::string daemons = root_ + "/Library/LaunchDaemons", support = root_ + "/Library/Application Support/Telvo Server";
    ASSERT_EQ(testing::run("mkdir -p '" + daemons + "' '" + support + "' && chmod 755 '" + daemons + "' && chmod 700 '" + support +
                           "' && echo token > '" + daemons + "/other.plist' && chmod 600 '" + daemons + "/other.plist'" +
                           " && echo secret > '" + support + "/key' && chmod 600 '" + support + "/key'"),
              0);
    const std::string owner = std::to_string(uid_) + ":" + std::to_string(gid_);
    ValueArray list = {
        step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}, {"chown", Value(owner)}}),
        step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}, {"chmod", Value("755")}}),
        step("mkdir", {{"file", Value("/Library/Application Support/")}, {"chown", Value(owner)}}),
        step("mkdir", {{"file", Value("/Library/Application Support/Telvo Server/")}, {"chown", Value(owner)}, {"chmod", Value("755")}}),
        finish(),
    };
    auto client = start(good, list);
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 4 '4'")) << client->output();
    EXPECT_TRUE(logged("owner \"" + owner + "\" refused")) << "the refusal says why";
    struct stat before {};
    ASSERT_EQ(::lstat(support.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0700u) << "a refused step refuses its list";
    // The list's own step: root's, 755, on the folder itself.
    client = start(good, {step("mkdir", {{"file", Value("/Library/Application Support/Telvo Server/")}, {"chown", Value("root")}, {"chmod", Value("755")}}),
                          finish()});
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 1 ''")) << client->output();
    struct Expected {
        std::string path;
        mode_t mode;
    };
    for (const Expected& e : std::vector<Expected>{{root_ + "/Library", 0755},
                                                   {daemons, 0755},
                                                   {daemons + "/other.plist", 0600},
                                                   {root_ + "/Library/Application Support", 0755},
                                                   {support, 0755},
                                                   {support + "/key", 0600}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_uid, 0u) << e.path;
        EXPECT_EQ(st.st_gid, 0u) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
}

// A "sleep" of a day is refused at once, and so is a list that would sleep longer in all than
// one step may: a caller holds no other user's session with sleeps, the next user is answered.
TEST_F(HelperServiceTest, ADaysSleepIsRefusedAndASecondUsersSessionIsAnswered) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::TemporaryUser user("tvt", root_ + "/Users");
    ASSERT_TRUE(user.made());
    const std::string& other = user.name();

    ValueArray day = {step("sleep", {{"time", Value(86400.0)}, {"reply", Value(true)}}), finish()};
    auto first = start(good, day);
    first->send("go");
    ASSERT_TRUE(first->waitFor("reply 0 '1'\n", 30)) << first->output();
    EXPECT_TRUE(logged("\"sleep\" waits at most")) << "the day's sleep is refused with its reason";
    ASSERT_TRUE(first->waitFor("done\n", 30)) << first->output();
    ValueArray hold;
    for (int i = 0; i < 20; ++i) hold.push_back(step("sleep", {{"time", Value(kLongestSleep)}}));
    hold.push_back(finish());
    first = start(good, hold);
    first->send("go");

    auto second = std::make_unique<Client>(good, std::vector<std::string>{listFile({finish()})},
                                           std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + "/Users/" + other},
                                           user.uid(), user.gid());
    ASSERT_TRUE(second->waitFor("ready\n"));
    const auto began = std::chrono::steady_clock::now();
    second->send("go");
    ASSERT_TRUE(second->waitFor("done\n", 60)) << second->output();
    EXPECT_TRUE(second->has("reply 0 ''")) << second->output();
    // Well short of the hundred seconds the first caller's sleeps would hold.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    ASSERT_TRUE(first->waitFor("done\n", 60)) << first->output();
    EXPECT_FALSE(first->has("reply 20 ''")) << first->output();
    EXPECT_TRUE(logged("wait at most 5 seconds in all")) << "the list's sleeps are refused with their reason";
}

TEST_F(HelperServiceTest, ConfigLogsForTheCallerAndAMissingSourceIsCounted) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    ValueArray list = {
        config(),
        step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}),
        step("copy", {{"file", Value(home_ + "/Downloads/Telvo Server.app/Contents/Resources/SetupBundle.bundle/Contents/Resources/TelvoServerDaemon")},
                      {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerDaemon")},
                      {"chown", Value("root")},
                      {"chmod", Value("755")}}),
        finish(),
    };
    auto client = start(good, list);
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 3 '1'")) << client->output();
    DDLog::flushLog();
    const std::string logs = root_ + home_ + "/Library/Logs/Telvo Server/InstallerHelper";
    struct stat st;
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);
    EXPECT_EQ(::stat((root_ + home_ + "/Library/Logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);
    EXPECT_EQ(testing::run("test -n \"$(find '" + logs + "' -name 'com.kestro.telvoserver.installerhelper *.log' -user " +
                           user_ + " -size +0)\""),
              0);
    EXPECT_EQ(testing::run("grep -q 'Refused' '" + logs + "'/*.log"), 0);
    EXPECT_FALSE(exists("/Library/LaunchAgents")) << "a list whose copy has no source runs nothing";
    EXPECT_FALSE(HelperController::sharedHelper().fileLogger) << "finish removed the logger";
}

// The uninstall list on a machine that never had the folders it touches: it runs (it is no
// "mixed" list), touches nothing that is not there, and makes none of them; a folder that is
// there is touched.
TEST_F(HelperServiceTest, AnUninstallTouchesOnlyWhatIsThereAndMakesNothing) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    ValueArray list = {config()};
    for (const HelperCommand& c : legacyUninstallList()) list.push_back(c.dictionary());
    list.push_back(finish());
    const std::string finishReply = "reply " + std::to_string(list.size() - 1) + " ''";
    const char* touched[] = {"/Library/Application Support", "/Library/LaunchAgents", "/Library/LaunchDaemons"};

    auto client = start(good, list);
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n", 60)) << client->output();
    EXPECT_TRUE(client->has(finishReply)) << client->output();
    EXPECT_TRUE(logged("consented to an uninstall")) << "judged an uninstall";
    for (const char* folder : touched) EXPECT_FALSE(exists(folder)) << folder << " was made";
    EXPECT_FALSE(exists("/Library")) << "nothing above them was made either";

    // With one of them there (old times), that one is touched, and still no other is made.
    ASSERT_EQ(testing::run("mkdir -p '" + root_ + "/Library/LaunchAgents' && touch -d 2001-01-01 '" + root_ +
                           "/Library/LaunchAgents'"),
              0);
    client = start(good, list);
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n", 60)) << client->output();
    EXPECT_TRUE(client->has(finishReply)) << client->output();
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/Library/LaunchAgents").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, time_t(1000000000) + 365 * 86400) << "the folder that is there was touched";
    EXPECT_FALSE(exists("/Library/Application Support"));
    EXPECT_FALSE(exists("/Library/LaunchDaemons"));
}

TEST_F(HelperServiceTest, TheTrashOnAnotherFileSystemGetsTheCallersCopy) {
    // The Trash on a file system of its own (tmpfs, the user's), in a mount namespace of this test.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
    const std::string trash = root_ + home_ + "/.Trash";
    ASSERT_EQ(::mkdir(trash.c_str(), 0700), 0);
    const std::string options = "size=16m,mode=0700,uid=" + std::to_string(uid_) + ",gid=" + std::to_string(gid_);
    ASSERT_EQ(::mount("tmpfs", trash.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    testing::run("mkdir -p '" + root_ + "/Applications/Telvo Server.app/Contents/MacOS' && echo old > '" + root_ +
                 "/Applications/Telvo Server.app/Contents/MacOS/Telvo Server'");
    const std::string good = signedClient("good", "leaf", "devIdCA");
    auto client = start(good, {step("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value(home_ + "/.Trash")}}),
                               finish()});
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 1 ''")) << client->output() << systemLog().size();
    struct stat st;
    EXPECT_NE(::lstat((root_ + "/Applications/Telvo Server.app").c_str(), &st), 0) << "the original is gone";
    // The copy is made after the list's answer, off the helper's queue.
    ASSERT_TRUE(trashCopiesEndedWithin(60));
    ASSERT_EQ(::lstat((trash + "/Telvo Server.app/Contents/MacOS/Telvo Server").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_) << "the copy is the caller's";
    client.reset();
    ::umount2(trash.c_str(), MNT_DETACH);
}

TEST_F(HelperServiceTest, ANewerClientWaitsForCheckedStepsReplacesWaitingOnesAndAKilledClientLeavesItListening) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    // Steps not yet checked (no "finish" yet) are dropped by a newer client.
    auto waiting = start(good, {Value(step("sleep", {{"time", Value(1.0)}, {"reply", Value(true)}})),
                                Value(step("sleep", {{"time", Value(1.0)}}))});
    waiting->send("go");
    ASSERT_TRUE(waiting->waitFor("done\n")) << waiting->output();
    auto first = start(good, {Value(step("sleep", {{"time", Value(3.0)}})), Value(finish())});
    auto second = start(good, {Value(finish())});
    // The steps run on this thread: the second client connects while the first one's checked
    // sleep holds it (told from another thread). It waits its turn; the first one's steps run
    // to their end and it gets its answer.
    std::thread connectSecond([&] {
        for (int i = 0; i < 6000 && !logged("consented to an install"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        second->send("go");
    });
    first->send("go");
    const bool secondDone = second->waitFor("done\n");
    connectSecond.join();
    ASSERT_TRUE(secondDone) << second->output();
    EXPECT_TRUE(second->has("reply 0 ''")) << second->output();
    ASSERT_TRUE(first->waitFor("done\n")) << first->output();
    EXPECT_TRUE(first->has("reply 1 ''")) << first->output();
    EXPECT_TRUE(logged("its messages wait until they have ended"));
    EXPECT_TRUE(logged("the waiting steps of " + user_)) << "the client without a finish was dropped";

    // Killed while held: the helper drops it and admits the next one.
    auto third = start(good, {Value(finish())});
    third->send("go");
    ASSERT_TRUE(third->waitFor("done\n"));
    telvo::testing::signalChild(third->pid(), SIGKILL);
    third->waitExit();
    ASSERT_TRUE(dispatch::MainLoop::runUntil([] { return !HelperController::sharedHelper().connection.load(); }, 60));
    auto fourth = start(good, {Value(finish())});
    fourth->send("go");
    ASSERT_TRUE(fourth->waitFor("done\n")) << fourth->output();
    EXPECT_TRUE(fourth->has("reply 0 ''")) << fourth->output();
}

// The user's own unsigned program stands behind a signed one: it connects, then executes the
// maker's signed client (which makes itself non-dumpable and waits), keeping the connection
// for its forked child; or it writes its messages first and then executes the signed client.
// The listener is held at the attacker's first, refused connection until the signed client is
// running, so that the helper checks the signed program under the attacker's pid every time.
// Neither the child's step nor the one written before the check is ever run.
TEST_F(HelperServiceTest, MessagesCountOnlyFromTheCheckedProcessAfterItsCheck) {
    const std::string attacker = signedClient("attacker", "", "");
    const std::string good = signedClient("good", "leaf", "devIdCA");
    const std::string victim = "/Library/LaunchDaemons/com.kestro.telvoserver.plist";
    for (const std::string mode : {"exec-after-connect", "write-then-exec"}) {
        SCOPED_TRACE(mode);
        testing::run("mkdir -p '" + root_ + "/Library/LaunchDaemons' && echo job > '" + root_ + victim + "' && chmod 600 '" +
                     root_ + victim + "'");
        const std::string go = scratch_ + "/go-" + mode;
        gate_.close();
        Client client(attacker, {"--attack", mode, root_ + go, good, listFile({step("remove", {{"file", Value(victim)}, {"reply", Value(true)}})})},
                      {"TELVO_ROOT=" + root_, "HOME=" + root_ + home_}, uid_, gid_);
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return gate_.held(); }, 60)) << client.output();
        touch(go);
        // The signed client runs (non-dumpable) under the attacker's pid before the listener goes on.
        ASSERT_TRUE(client.waitFor("ready\n")) << client.output();
        gate_.open();
        if (mode == "exec-after-connect") {
            // The signed program was admitted; then the child speaks on the connection.
            ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return HelperController::sharedHelper().connection.load() != nullptr; }, 60))
                << "the signed program was not admitted";
            touch(go + ".2");
            ASSERT_TRUE(client.waitFor("closed\n") || client.has("answered")) << client.output();
            EXPECT_FALSE(client.has("answered")) << client.output();
        } else {
            dispatch::MainLoop::runUntil([&] { return !exists(victim) || logged("refused a message"); }, 60);
        }
        // Whatever was queued still runs on this thread before the file is looked at.
        dispatch::MainLoop::runUntil([] { return false; }, 0.5);
        EXPECT_TRUE(exists(victim)) << "the attacker's step ran as root\n" << client.output();
        EXPECT_TRUE(logged("refused a message")) << client.output();
        EXPECT_TRUE(dispatch::MainLoop::runUntil([&] { return !HelperController::sharedHelper().connection.load(); }, 60))
            << "the connection that carried the refused message goes on";
    }
}


// Waits without running the main queue (busy elsewhere, as the helper's is while a list runs).
bool waitWithoutMain(const std::function<bool()>& predicate, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A session holds at most the messages of the longest list the system sends, with a margin,
// and each only with the keys its step uses: a list beyond either, or a value longer than a
// path, ends the session with nothing of it run and the reason in the system log. A list as
// long as the update's runs.
TEST_F(HelperServiceTest, ASessionHoldsABoundedListOfTheKeysItsStepsUse) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    const Value agents = step("mkdir", {{"file", Value("/Library/LaunchAgents/")}});
    ValueArray tooMany{config()};
    for (int i = 0; i < HelperService::kMostListMessages; ++i) tooMany.push_back(agents);
    tooMany.push_back(finish());
    const std::string longPath = home_ + "/A.app/" + std::string(5000, 'x') + "/TelvoServerDaemon";
    const struct {
        const char* name;
        ValueArray list;
        const char* why;
    } cases[] = {
        {"a key the step does not use",
         {config(), step("mkdir", {{"file", Value("/Library/LaunchAgents/")}, {"pad", Value(std::string(60000, 'p'))}}), finish()},
         "carries the key \"pad\""},
        {"a key of another step", {config(), step("kill", {{"file", Value("TelvoServerDaemon")}, {"dest", Value("/x")}}), finish()},
         "carries the key \"dest\""},
        {"a value longer than a path",
         {config(), step("copy", {{"file", Value(longPath)}, {"dest", Value("/Library/Application Support/Telvo Server/TelvoServerDaemon")}}),
          agents, finish()},
         "is longer than 4096 bytes"},
        {"more messages than a list has", tooMany, "more than 32 messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = start(good, c.list);
        client->send("go");
        ASSERT_TRUE(client->waitFor("done\n")) << client->output();
        EXPECT_TRUE(client->has("error " + std::to_string(c.list.size() - 1))) << "the finish is not answered\n" << client->output();
        EXPECT_TRUE(logged("Refused the session of " + user_)) << "the system log says so";
        EXPECT_TRUE(logged(c.why));
        EXPECT_FALSE(exists("/Library/LaunchAgents")) << "nothing of the session ran";
        EXPECT_TRUE(dispatch::MainLoop::runUntil([] { return !HelperController::sharedHelper().connection.load(); }, 60))
            << "the session is ended";
    }
    // As many messages as the update's list: it runs.
    ValueArray update{config()};
    for (int i = 0; i < 17; ++i) update.push_back(agents);
    update.push_back(finish());
    auto client = start(good, update);
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 18 ''")) << client->output();
    EXPECT_TRUE(exists("/Library/LaunchAgents"));
}

// While the main queue is busy, user A sends its "config" and a step, then another user B
// connects and sends its whole list, then A its "finish", then a newer connection of A's user
// comes. B's list runs first (its "finish" came first), then A's, each whole, and each list's
// lines are in its own caller's log only, though the two users' messages came interleaved.
// Another user's connection replaces none; A's newer one is refused, A's list waiting.
TEST_F(HelperServiceTest, ListsRunInTheOrderOfTheirFinishAndLogOnlyForTheirCaller) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::TemporaryUser user("tvb", root_ + "/Users");
    ASSERT_TRUE(user.made());
    const std::string& other = user.name();
    testing::run("mkdir -p '" + root_ + "/Library'");
    const std::string otherLogs = "/Users/" + other + "/Library/Logs/Telvo Server/InstallerHelper";

    auto a = start(good, {config(), step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}),
                          Value(ValueDictionary{{"__pause", Value(true)}}), step("sleep", {{"time", Value(0.2)}}), finish()});
    auto b = std::make_unique<Client>(good,
                                      std::vector<std::string>{listFile({step("config", {{"log", Value(otherLogs)}}),
                                                                         step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}}),
                                                                         finish()})},
                                      std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + "/Users/" + other},
                                      user.uid(), user.gid());
    ASSERT_TRUE(b->waitFor("ready\n"));
    auto c = start(good, {finish()});
    // The main queue is not run from here until all three came.
    a->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return a->has("paused"); })) << a->output();
    b->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return logged("The list of " + other + " ("); })) << b->output();
    a->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return logged("The list of " + user_ + " ("); })) << a->output();
    c->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return logged("Refused the connection of") || logged("connected while"); }));
    EXPECT_TRUE(logged("list waiting behind the one that runs, the most one user may have")) << "A's user has a list waiting";
    EXPECT_FALSE(logged("connected while")) << "a connection replaced another";

    ASSERT_TRUE(b->waitFor("done\n")) << b->output();
    EXPECT_TRUE(b->has("reply 2 ''")) << b->output();
    ASSERT_TRUE(a->waitFor("done\n")) << a->output();
    EXPECT_TRUE(a->has("reply 4 ''")) << a->output();
    ASSERT_TRUE(c->waitFor("done\n")) << c->output();
    EXPECT_TRUE(c->has("error 0 ")) << c->output();
    EXPECT_TRUE(exists("/Library/LaunchAgents"));
    EXPECT_TRUE(exists("/Library/LaunchDaemons"));
    EXPECT_FALSE(logged("are dropped"));
    // In the order their "finish" came.
    const std::vector<std::string> lines = systemLog();
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("The steps of " + other + " ("), at("The steps of " + user_ + " (pid " + std::to_string(a->pid())));

    DDLog::flushLog();
    const std::string mine = root_ + home_ + "/Library/Logs/Telvo Server/InstallerHelper";
    EXPECT_EQ(testing::run("grep -q 'LaunchAgents' '" + mine + "'/*.log"), 0) << "A's lines are in A's log";
    EXPECT_NE(testing::run("grep -q 'LaunchDaemons' '" + mine + "'/*.log"), 0) << "B's lines are not in A's log";
    EXPECT_EQ(testing::run("grep -q 'LaunchDaemons' '" + root_ + otherLogs + "'/*.log"), 0) << "B's lines are in B's log";
    EXPECT_NE(testing::run("grep -q 'LaunchAgents' '" + root_ + otherLogs + "'/*.log"), 0) << "A's lines are not in B's log";
}

size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
    return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A session runs one list to its end, then sends a second to its "finish" while the main queue
// is busy: that one list is the next to run, with none waiting behind it, so a newer connection
// of the same user is taken (and waits for it), however many lists the session ran before.
TEST_F(HelperServiceTest, ASessionsEarlierListsDoNotCountAsWaiting) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    auto a = start(good, {step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish(),
                          Value(ValueDictionary{{"__pause", Value(true)}}),
                          step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}}), finish()});
    auto b = start(good, {finish()});
    a->send("go");
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return a->has("reply 1 ''") && a->has("paused"); }, 60))
        << a->output();
    // The main queue is not run from here until the newer connection was judged.
    a->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return countLines(systemLog(), "The list of " + user_ + " (") == 2; }))
        << a->output();
    b->send("go");
    ASSERT_TRUE(waitWithoutMain([&] {
        return logged("connected while the checked steps of " + user_ + " (") || logged("Refused the connection of");
    }));
    EXPECT_FALSE(logged("Refused the connection of")) << "a list that is next to run counted as waiting";

    ASSERT_TRUE(a->waitFor("done\n")) << a->output();
    EXPECT_TRUE(a->has("reply 4 ''")) << a->output();
    ASSERT_TRUE(b->waitFor("done\n")) << b->output();
    EXPECT_TRUE(b->has("reply 0 ''")) << b->output();
    EXPECT_TRUE(exists("/Library/LaunchDaemons"));
}

// A session whose list reached its "finish" is replaced by a newer connection while the main
// queue is busy; then it sends thirty more steps, three undecodable messages and a second
// "finish", and ends its connection. None of them is queued or answered (an empty answer reads
// as "no step failed"), nothing is decrypted, and the system log has one line for all of them.
TEST_F(HelperServiceTest, AReplacedSessionsLateMessagesAreNeitherAnsweredNorLoggedOneByOne) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    constexpr int kLate = 30;
    ValueArray list = {config(), step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish(),
                       Value(ValueDictionary{{"__pause", Value(true)}})};
    const size_t firstLate = list.size() - 1;  // indices as the client counts its calls
    for (int i = 0; i < kLate; ++i)
        list.push_back(step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}, {"reply", Value(true)}}));
    for (int i = 0; i < 3; ++i) list.push_back(Value(ValueDictionary{{"__raw", Value(Bytes(64, uint8_t(0x5a + i)))}}));
    list.push_back(finish());
    list.push_back(Value(ValueDictionary{{"__close", Value(true)}}));
    auto a = start(good, list);
    auto b = start(good, {finish()});
    // The main queue is not run from here until every late message came.
    a->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return logged("The list of " + user_ + " (") && a->has("paused"); })) << a->output();
    b->send("go");
    ASSERT_TRUE(waitWithoutMain([&] { return logged("connected while the checked steps of " + user_ + " ("); }));
    a->send("go");
    // The connection's end is read after every message it carried.
    ASSERT_TRUE(waitWithoutMain([&] { return logged("The connection of " + user_ + " (") && a->has("closed"); }))
        << a->output();
    const std::vector<std::string> lines = systemLog();
    EXPECT_EQ(countLines(lines, "came after a newer connection"), 1u) << "one line for the session's late messages";
    EXPECT_EQ(countLines(lines, "Refused a message of"), 0u) << "a late message is not decrypted";
    EXPECT_LE(countLines(lines, "reached its \"finish\""), 2u) << "the late \"finish\" is not taken for one";

    ASSERT_TRUE(b->waitFor("done\n")) << b->output();
    EXPECT_TRUE(b->has("reply 0 ''")) << b->output();
    ASSERT_TRUE(a->waitFor("done\n")) << a->output();
    for (size_t i = firstLate; i < list.size(); ++i)
        EXPECT_FALSE(a->has("reply " + std::to_string(i) + " ")) << "late message " << i << " answered\n" << a->output();
    EXPECT_TRUE(exists("/Library/LaunchAgents")) << "the finished list ran";
    EXPECT_FALSE(exists("/Library/LaunchDaemons")) << "no late step ran";
    EXPECT_EQ(countLines(systemLog(), "came after a newer connection"), 1u);
}

// A caller's "config" is taken on the main queue while its connection ends on another thread,
// many times over: no file logger is left behind, and a later caller's lines (without a log of
// its own) reach none of those folders.
TEST_F(HelperServiceTest, ALoggerOfAnEndedSessionIsNotLeftRegistered) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    const std::string logs = root_ + home_ + "/Library/Logs/Telvo Server/InstallerHelper";
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        auto client = start(good, {config(), step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}),
                                   Value(ValueDictionary{{"__close", Value(true)}})});
        client->send("go");
        // The main queue runs meanwhile: the "config" and the end meet in any order.
        ASSERT_TRUE(client->waitFor("closed\n")) << client->output();
        ASSERT_TRUE(dispatch::MainLoop::runUntil([] { return !HelperController::sharedHelper().connection.load(); }, 60));
    }
    // What the ends queued has run.
    dispatch::MainLoop::runUntil([] { return !HelperController::sharedHelper().fileLogger; }, 60);
    EXPECT_FALSE(HelperController::sharedHelper().fileLogger) << "an ended session's logger is current";
    auto later = start(good, {step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}}), finish()});
    later->send("go");
    ASSERT_TRUE(later->waitFor("done\n")) << later->output();
    EXPECT_TRUE(later->has("reply 1 ''")) << later->output();
    DDLog::flushLog();
    EXPECT_NE(testing::run("grep -rqs 'LaunchDaemons' '" + logs + "'"), 0) << "a later list's line reached an ended session's log";
}

// A list's caller is killed just as the list's log is made current, and its end is taken on
// its connection's queue before the list logs a line: the list still logs whole into its
// caller's log, and nothing of the session is current once it ran. (An end that let go of the
// logger where it was taken, off the main queue, would leave the list's lines nowhere.)
TEST_F(HelperServiceTest, ACallerEndedAsItsListsLogIsMadeCurrentStillGetsTheListsLines) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    const std::string logs = root_ + home_ + "/Library/Logs/Telvo Server/InstallerHelper";
    auto client = start(good, {config(), step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish()});
    std::atomic<bool> held{false}, endTaken{false};
    struct Restore {
        ~Restore() { HelperService::setSeamForTesting(HelperService::Seam::LoggerRegistered, nullptr); }
    } restore;
    HelperService::setSeamForTesting(HelperService::Seam::LoggerRegistered, [&] {
        if (held.exchange(true)) return;
        const xpc::ConnectionPtr connection = HelperController::sharedHelper().connection.load();
        telvo::testing::signalChild(client->pid(), SIGKILL);
        // Its end runs on its connection's queue: once the line is written and that queue has
        // gone past it, the end was taken, while the main queue is held here.
        endTaken = waitWithoutMain([&] { return logged("The connection of " + user_ + " ("); });
        if (connection) connection->queue()->sync([] {});
    });
    client->send("go");
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return logged("The steps of " + user_ + " ("); }, 60));
    EXPECT_TRUE(held && endTaken) << "the caller's end was not taken while its log was current";
    ASSERT_TRUE(dispatch::MainLoop::runUntil([] { return !HelperController::sharedHelper().fileLogger; }, 60))
        << "the ended session's logger is current";
    client->waitExit();
    DDLog::flushLog();
    EXPECT_EQ(testing::run("grep -rqs 'LaunchAgents' '" + logs + "'"), 0) << "the list's lines are not in its caller's log";
}

// polkit that never answers: its check at "finish" is stopped at its time limit (short here),
// the list is refused with nothing of it run, and the system log says why.
TEST_F(HelperServiceTest, APolkitCheckThatNeverAnswersRefusesTheListAtItsTimeLimit) {
    const std::string pkcheck = root_ + scratch_ + "/pkcheck-never-answers";
    {
        std::ofstream script(pkcheck);
        script << "#!/bin/sh\nexec sleep 600\n";
    }
    ASSERT_EQ(::chmod(pkcheck.c_str(), 0755), 0);
    struct Restore {
        ~Restore() { authorization::setPolkitCheckForTesting("", 0); }
    } restore;
    authorization::setPolkitCheckForTesting(pkcheck, 0.5);
    askPolkit_ = true;
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    auto client = start(good, {config(), step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish()});
    const auto began = std::chrono::steady_clock::now();
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the check was not stopped";
    EXPECT_TRUE(client->has("reply 2 '1'")) << client->output();
    EXPECT_TRUE(logged("polkit gave no answer about"));
    EXPECT_TRUE(logged("Nothing of the steps of " + user_ + " (")) << "the refusal is logged";
    EXPECT_FALSE(logged("only an update")) << "the list is judged no further";
    EXPECT_FALSE(exists("/Library/LaunchAgents"));
}

// A session's list has run and left the line, and before its reply goes the session is refused
// whole (a message with a key no step uses, sent after its next list's "finish"): that next
// list leaves the line with its session, so a later list of the user is alone in line (a list
// left behind would stay first in line for good, and every list after it would count as waiting).
TEST_F(HelperServiceTest, ASessionRefusedAsItsListLeavesTheLineLeavesNoListInLine) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    auto a = start(good, {step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish(),
                          step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}}), finish(),
                          Value(ValueDictionary{{"__pause", Value(true)}}),
                          step("kill", {{"file", Value("TelvoServerDaemon")}, {"dest", Value("/x")}})});
    std::atomic<bool> held{false}, refusedThere{false};
    struct Restore {
        ~Restore() { HelperService::setSeamForTesting(HelperService::Seam::ListLeftLine, nullptr); }
    } restore;
    HelperService::setSeamForTesting(HelperService::Seam::ListLeftLine, [&] {
        if (held.exchange(true)) return;
        // The first list has left the line, its reply not sent: the second waits in line
        // behind it; then the session is refused whole.
        const bool secondInLine = waitWithoutMain([&] {
            return countLines(systemLog(), "The list of " + user_ + " (") == 2 && a->has("paused");
        });
        a->send("go");
        refusedThere = secondInLine && waitWithoutMain([&] { return logged("Refused the session of " + user_ + " ("); });
    });
    a->send("go");
    ASSERT_TRUE(a->waitFor("done\n")) << a->output();
    ASSERT_TRUE(held && refusedThere) << "the session was not refused between its list's leaving and its reply\n"
                                      << a->output();
    EXPECT_TRUE(exists("/Library/LaunchAgents")) << "the first list ran";
    EXPECT_FALSE(exists("/Library/LaunchDaemons")) << "the refused session's second list ran";
    ASSERT_TRUE(dispatch::MainLoop::runUntil([] { return !HelperController::sharedHelper().connection.load(); }, 60));

    auto later = start(good, {finish()});
    later->send("go");
    ASSERT_TRUE(later->waitFor("done\n")) << later->output();
    EXPECT_TRUE(later->has("reply 0 ''")) << later->output();
    EXPECT_TRUE(logged("The list of " + user_ + " (pid " + std::to_string(later->pid()) +
                       " uid " + std::to_string(uid_) + " gid " + std::to_string(gid_) +
                       ") reached its \"finish\": it runs in its turn (1 of its user's lists in line, 1 in all)"))
        << "a list of the refused session was left in line";
}

// A session's first list, without a log of its own, has a step refused; its second list opens
// a log: the lines of the first list are not in it.
TEST_F(HelperServiceTest, ARefusedStepsLineStaysWithItsOwnList) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::run("mkdir -p '" + root_ + "/Library'");
    auto client = start(good, {step("system", {{"system", Value("touch /tmp/owned")}}), finish(), config(),
                               step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish()});
    client->send("go");
    ASSERT_TRUE(client->waitFor("done\n")) << client->output();
    EXPECT_TRUE(client->has("reply 1 '1'")) << client->output();
    ASSERT_TRUE(exists("/Library/LaunchAgents")) << "the second list ran";
    DDLog::flushLog();
    const std::string logs = root_ + home_ + "/Library/Logs/Telvo Server/InstallerHelper";
    EXPECT_EQ(testing::run("grep -q 'LaunchAgents' '" + logs + "'/*.log"), 0) << "the second list logs into its log";
    EXPECT_NE(testing::run("grep -q 'is not run for callers' '" + logs + "'/*.log"), 0)
        << "the first list's refusal is in the second list's log";
    EXPECT_NE(testing::run("grep -q 'Nothing ran' '" + logs + "'/*.log"), 0) << "the first list's judgement is in it";
}

// Three lists of a user refused within a minute: its fourth, which an administrator would
// consent to, is refused at once, consent not even asked, and a line says so. Another user's
// list is judged as ever and runs.
TEST_F(HelperServiceTest, AfterThreeRefusedListsAUsersListsAreRefusedAtOnce) {
    const std::string good = signedClient("good", "leaf", "devIdCA");
    testing::TemporaryUser user("tvr", root_ + "/Users");
    ASSERT_TRUE(user.made());
    testing::run("mkdir -p '" + root_ + "/Library'");
    for (int i = 0; i < HelperService::kMostRefusedLists; ++i) {
        SCOPED_TRACE(i);
        auto refused = start(good, {step("system", {{"system", Value("touch /tmp/owned")}}), finish()});
        refused->send("go");
        ASSERT_TRUE(refused->waitFor("done\n")) << refused->output();
        EXPECT_TRUE(refused->has("reply 1 '1'")) << refused->output();
    }
    EXPECT_FALSE(logged("at once")) << "refused at once before three lists were refused";
    const int asked = consentAsked_;
    auto fourth = start(good, {step("mkdir", {{"file", Value("/Library/LaunchAgents/")}}), finish()});
    fourth->send("go");
    ASSERT_TRUE(fourth->waitFor("done\n")) << fourth->output();
    EXPECT_TRUE(fourth->has("reply 1 '1'")) << fourth->output();
    EXPECT_EQ(consentAsked_, asked) << "consent was asked for a list refused at once";
    EXPECT_FALSE(exists("/Library/LaunchAgents"));
    EXPECT_EQ(countLines(systemLog(), "Refused the list of " + user_ + " ("), 1u);
    EXPECT_TRUE(logged("3 lists of user " + std::to_string(uid_) + " were refused within 60 seconds: its lists are refused at once"));

    auto other = std::make_unique<Client>(
        good, std::vector<std::string>{listFile({step("mkdir", {{"file", Value("/Library/LaunchDaemons/")}}), finish()})},
        std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + "/Users/" + user.name()}, user.uid(), user.gid());
    ASSERT_TRUE(other->waitFor("ready\n"));
    other->send("go");
    ASSERT_TRUE(other->waitFor("done\n")) << other->output();
    EXPECT_TRUE(other->has("reply 1 ''")) << other->output();
    EXPECT_EQ(consentAsked_, asked + 1);
    EXPECT_TRUE(exists("/Library/LaunchDaemons"));
}

}  // namespace
}  // namespace telvo::helper
