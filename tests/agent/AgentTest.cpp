// The agent in-process: start-up, version answers, its XPC service, the check schedule on the
// virtual clock, notifications on a private session bus, installing through a plug-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "AgentProcess.h"
#include "HttpsTestServer.h"
#include "SessionBus.h"
#include "agent/AppDelegate.h"
#include "agent/SetupPluginInstaller.h"
#include "codesign/TestPki.h"
#include "platform/codesign/Signer.h"
#include "foundation/KXRVersions.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/DistributedNotificationListener.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"
#include "platform/workspace/Workspace.h"
#include "platform/xpc/Connection.h"
#include "support/FreshInstallRoot.h"
#include "support/TimeLimit.h"
#include "update/HttpTransfer.h"

namespace telvo::agent::test {
namespace {

using update::test::HttpsTestServer;
using update::test::makeTemporaryFolder;
using update::test::readText;
using update::test::removeTree;
using update::test::writeText;

// The feed path the test server answers on; makeAgent points the agent's feed setting here.
constexpr const char* kFeedPath = "/telvoserver3/version.php";

// Stands in for the setup plug-in: it records each call, in order, in the test's calls vector,
// answers isHelperInstalled with helper and the install with reply.
struct FakeInstaller : PluginInstaller {
    bool helper = true;
    long reply = 1;
    std::vector<std::string>* calls;
    explicit FakeInstaller(std::vector<std::string>* c) : calls(c) {}
    bool isHelperInstalled(const std::string& app) override {
        calls->push_back("isHelperInstalled " + app);
        return helper;
    }
    void setExcludeAgent(bool exclude) override { calls->push_back(exclude ? "excludeAgent YES" : "excludeAgent NO"); }
    void xpcInstallFromPath(const std::string& app, Reply r) override {
        // The reply comes from a detached thread, so the agent has to bring it back to its own
        // main queue; the tests serve the main loop until it has.
        calls->push_back("install " + app);
        long value = reply;
        // Replies come on the plug-in's own queue.
        std::thread([r, value] { r(value); }).detach();
    }
    void destroy() override { calls->push_back("destroy"); }
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every place the agent reads or writes (file-system root, home, temporary folder,
        // preferences) points into a fresh temporary folder. The log capture takes a mutex because
        // lines may come from other threads.
        dispatch::MainLoop::resetForTesting();
        root = makeTemporaryFolder("telvo-agent-");
        ASSERT_FALSE(root.empty());
        fs::setRootForTesting(root);
        fs::createDirectories(root + "/home", 0700);
        fs::createDirectories(root + "/tmp", 0700);
        const char* home = std::getenv("HOME");
        if (home) savedHome = home;
        setenv("HOME", (root + "/home").c_str(), 1);
        fs::setHomeForTesting(root + "/home");
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        defaults::UserDefaults::setPreferencesFolderForTesting(root + "/prefs");
        defaults::UserDefaults::resetForTesting();
        systemlog::setCaptureForTesting([this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        });
        server = std::make_unique<HttpsTestServer>();
        // Without an HTTPS server the test is skipped, not failed. The default feed lists no
        // builds, so a check finds no update.
        if (!server->failure().empty()) GTEST_SKIP() << "no HTTPS test server: " << server->failure();
        server->setAnswer(kFeedPath, "<versions></versions>");
    }
    void TearDown() override {
        // The agent goes before the engine it points to, and both go before the main loop, server
        // and bus they use are reset.
        agent.reset();
        engine.reset();
        dispatch::MainLoop::resetForTesting();
        systemlog::setCaptureForTesting(nullptr);
        update::resetSettingsForTesting();
        workspace::setOpenToolForTesting("");
        server.reset();
        bus.reset();
        defaults::UserDefaults::setPreferencesFolderForTesting("");
        defaults::UserDefaults::resetForTesting();
        if (!savedHome.empty()) setenv("HOME", savedHome.c_str(), 1);
        fs::setHomeForTesting("");
        unsetenv("TMPDIR");
        unsetenv("TELVO_OS_VERSION");
        KXRVersions::resetForTesting();
        fs::setRootForTesting("");
        removeTree(root);
    }
    void makeAgent() {
        // The test owns the engine and the agent holds only a raw pointer to it, so the engine has
        // to outlive the agent.
        engine = std::make_unique<update::UpdateCheckerCore>();
        agent = std::make_unique<AppDelegate>();
        agent->engine = engine.get();
        agent->settings.feed = server->url(kFeedPath);
        agent->settings.caFile = server->caFile();
        agent->settings.productPage = "https://example.invalid/telvoserver/";
        agent->settings.serviceName = "TEST.com.kestro.telvo.server.agent";
        // exitProcess records the status instead of ending the test process.
        agent->exitProcess = [this](int status) { exits.push_back(status); };
        // Each load is logged as "load <app> <build>". helperInstalled and installReply are read
        // when the factory runs, so a test can change them before each check.
        agent->installerFactory = [this](const std::string& app, int64_t build) -> std::unique_ptr<PluginInstaller> {
            calls.push_back("load " + app + " " + std::to_string(build));
            auto i = std::make_unique<FakeInstaller>(&calls);
            i->helper = helperInstalled;
            i->reply = installReply;
            return i;
        };
    }
    void startBus() {
        // A private session bus under the root; the test is skipped when none can start.
        bus = std::make_unique<SessionBus>(root);
        if (!bus->failure().empty()) GTEST_SKIP() << "no private session bus: " << bus->failure();
    }
    size_t posts() const {
        std::string text = server->posts();
        size_t n = 0;
        // Each POST the server recorded ends with a newline, so the newlines count the posts.
        for (char c : text) n += c == '\n';
        return n;
    }
    std::vector<std::string> log() {
        std::lock_guard lock(logMutex);
        return logLines;
    }
    bool logged(const std::string& line) {
        // Only a whole-line match counts, not a line that merely contains the text.
        for (const auto& l : log())
            if (l == line) return true;
        return false;
    }
    // Serves the main queue in real time until the predicate holds.
    bool waitUntil(const std::function<bool()>& predicate) {
        // The wait ends after 60 seconds with false, which the callers assert against.
        return dispatch::MainLoop::runUntil(predicate, 60);
    }

    std::string root, savedHome;
    std::unique_ptr<HttpsTestServer> server;
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<update::UpdateCheckerCore> engine;
    std::unique_ptr<AppDelegate> agent;
    std::vector<std::string> calls;
    std::vector<int> exits;
    bool helperInstalled = true;
    long installReply = 1;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(AgentTest, AnnouncesItselfAndAnswersEveryVersionRequest) {
    notify::DistributedNotificationListener watcher;
    ASSERT_TRUE(watcher.isListening());
    makeAgent();
    agent->applicationDidFinishLaunching();
    notify::DistributedNotification response;
    ASSERT_TRUE(watcher.waitFor(AppDelegate::kAvailable, 60));
    ASSERT_TRUE(watcher.waitFor(AppDelegate::kVersionResponse, 60, &response));
    EXPECT_FLOAT_EQ(float(response.userInfo["version"].doubleValue()), 3.03f);
    EXPECT_EQ(response.userInfo["build"].intValue(), 270);
    EXPECT_EQ(log()[0], "Loading telvo server agent");
    EXPECT_EQ(log()[1], "Telvo Server Agent version 3.03 (270)");

    for (int i = 0; i < 3; ++i)
        notify::DistributedNotificationCenter::defaultCenter().postNotification(AppDelegate::kVersionRequest);
    // Four responses: one sent at launch and one for each of the three requests. The availability
    // notice still comes only once.
    EXPECT_TRUE(waitUntil([&] { return watcher.count(AppDelegate::kVersionResponse) == 4; }));
    EXPECT_EQ(watcher.count(AppDelegate::kAvailable), 1u);

    // Its XPC service answers version: with [3.03, 270].
    auto client = xpc::Connection::connectToService(agent->settings.serviceName, xpc::Connection::kPrivileged);
    std::atomic<bool> answered{false};
    Value answer;
    client->resume();
    client->call("version:", {}, [&](const Value& v) {
        answer = v;
        answered = true;
    });
    ASSERT_TRUE(waitUntil([&] { return answered.load(); }));
    EXPECT_FLOAT_EQ(float(answer.at(0).doubleValue()), 3.03f);
    EXPECT_EQ(answer.at(1).intValue(), 270);
    // Each XPC client shows up in connections while it is connected; invalidating the client
    // removes it.
    EXPECT_TRUE(waitUntil([&] { return agent->connections.size() == 1; }));
    client->invalidate();
    EXPECT_TRUE(waitUntil([&] { return agent->connections.empty(); }));
}

TEST_F(AgentTest, BeforeMountainLionOnlyTheTwoStartLines) {
    // The pretended system version, with the version cache reset so it is read again. For three
    // virtual days the agent then logs only its two start lines, posts nothing and announces
    // nothing.
    setenv("TELVO_OS_VERSION", "10.7", 1);
    KXRVersions::resetForTesting();
    notify::DistributedNotificationListener watcher;
    makeAgent();
    // A virtual clock starting at 1e9 seconds: runFor moves time forward without real waiting.
    platform::Clock::useVirtual(1e9);
    agent->applicationDidFinishLaunching();
    dispatch::MainLoop::runFor(3 * 86400);
    EXPECT_EQ(log(), (std::vector<std::string>{"Loading telvo server agent", "Telvo Server Agent version 3.03 (270)"}));
    EXPECT_EQ(posts(), 0u);
    EXPECT_FALSE(watcher.waitFor(AppDelegate::kAvailable, 0.5));
}

TEST_F(AgentTest, ChecksAnHourAfterStartThenDailyAndRetriesAnHourAfterAFailure) {
    makeAgent();
    platform::Clock::useVirtual(1e9);
    agent->applicationDidFinishLaunching();
    dispatch::MainLoop::runFor(3599);
    // The first check falls exactly an hour after launch: no post at 3599 seconds, one at 3600.
    EXPECT_EQ(posts(), 0u);
    dispatch::MainLoop::runFor(1);
    EXPECT_EQ(posts(), 1u);
    EXPECT_TRUE(logged("No Updates 0 270"));
    dispatch::MainLoop::runFor(86399);
    EXPECT_EQ(posts(), 1u);
    dispatch::MainLoop::runFor(1);
    EXPECT_EQ(posts(), 2u);

    // Not XML: the next check an hour later, then daily again.
    server->setAnswer(kFeedPath, "<html>Service unavailable");
    dispatch::MainLoop::runFor(86400);
    // The check that gets the non-XML answer still posted, so the count rises; the retry follows
    // 3600 seconds later.
    EXPECT_EQ(posts(), 3u);
    server->setAnswer(kFeedPath, "<versions></versions>");
    dispatch::MainLoop::runFor(3600);
    EXPECT_EQ(posts(), 4u);
    dispatch::MainLoop::runFor(86399);
    EXPECT_EQ(posts(), 4u);
    dispatch::MainLoop::runFor(1);
    EXPECT_EQ(posts(), 5u);

    // A TLS failure (an unknown CA) counts as a failure too.
    update::setCAFile(server->otherCAFile());
    dispatch::MainLoop::runFor(86400);
    // The TLS handshake fails before any POST, so the count stays put, and the retry still comes
    // an hour later.
    EXPECT_EQ(posts(), 5u);  // the handshake failed before anything was posted
    update::setCAFile(server->caFile());
    dispatch::MainLoop::runFor(3600);
    EXPECT_EQ(posts(), 6u);
}

TEST_F(AgentTest, ManualUpdateOnlyNotifiesAndAClickStartsTheApplication) {
    startBus();
    // The empty manual attribute makes the agent only notify: the listed archive is never
    // downloaded.
    server->setAnswer(kFeedPath, "<versions><b build=\"271\" version=\"3.04\" manual=\"\" url=\"" +
                                     server->url("/files/u.zip") + "\"/></versions>");
    server->addFile("u.zip", "never fetched");
    // Two copies of the application with the same build: the plainly named one is started.
    for (const char* name : {"Telvo Server copy.app", "Telvo Server.app"}) {
        const std::string bundle = root + "/Applications/" + name;
        fs::createDirectories(bundle + "/Contents/MacOS");
        writeText(bundle + "/Contents/Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
                  "com.kestro.telvoserver</string><key>CFBundleVersion</key><string>270</string>"
                  "<key>CFBundleExecutable</key><string>Run</string></dict></plist>");
        writeText(bundle + "/Contents/MacOS/Run", "#!/bin/sh\necho '" + std::string(name) + "' > '" + root + "/started'\n");
        chmod((bundle + "/Contents/MacOS/Run").c_str(), 0755);
    }
    makeAgent();
    agent->applicationDidFinishLaunching();
    agent->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return !bus->shown().empty(); }));
    EXPECT_TRUE(logged("Update available 271 270"));
    // A notification is recorded as tab-separated fields: id, application, title, body and
    // actions.
    EXPECT_EQ(bus->shown()[0], "1\tTelvo Server\tAn Telvo Server update is available\t"
                               "Telvo Server 3.04 is now available. Click to update.\tdefault,Open");
    EXPECT_TRUE(calls.empty());
    // No download folder was made for the manual update.
    EXPECT_TRUE(fs::exists(root + "/tmp") && !fs::exists(root + "/tmp/Telvo Server 3.04 Update"));

    ASSERT_TRUE(waitUntil([&] { return agent && !engine->active; }));
    // Invoking the default action of notification 1 starts an application; of the two bundles with
    // build 270, the plainly named one is started.
    ASSERT_TRUE(bus->invoke(1, "default"));
    ASSERT_TRUE(waitUntil([&] { return !readText(root + "/started").empty(); }));
    EXPECT_EQ(readText(root + "/started"), "Telvo Server.app\n");

    // Without any application the product page is opened.
    removeTree(root + "/Applications");
    writeText(root + "/open", "#!/bin/sh\necho \"$1\" > '" + root + "/opened'\n");
    chmod((root + "/open").c_str(), 0755);
    // The open tool is replaced by a script that records the address it is given.
    workspace::setOpenToolForTesting(root + "/open");
    ASSERT_TRUE(bus->invoke(1, "default"));
    ASSERT_TRUE(waitUntil([&] { return !readText(root + "/opened").empty(); }));
    EXPECT_EQ(readText(root + "/opened"), "https://example.invalid/telvoserver/\n");
    // Another client's id is not ours.
    ASSERT_TRUE(bus->invoke(99, "default"));
}

// The session bus is not there yet when the agent starts, then comes, goes, and comes back at
// another address: each update notice after it came is shown on the bus of the moment.
TEST_F(AgentTest, TheUpdateNoticeReachesTheSessionBusOfTheMoment) {
    // Both variables are removed for the scope of the test, so the agent starts without any
    // session bus.
    WithoutVariable address("DBUS_SESSION_BUS_ADDRESS"), runtime("XDG_RUNTIME_DIR");
    server->setAnswer(kFeedPath, "<versions><b build=\"271\" version=\"3.04\" manual=\"\" url=\"" +
                                     server->url("/files/u.zip") + "\"/></versions>");
    makeAgent();
    agent->applicationDidFinishLaunching();
    const std::string notice = "An Telvo Server update is available";
    // checkOnce waits for an idle engine before and after the check, so each notice belongs to one
    // finished check.
    auto checkOnce = [&] {
        ASSERT_TRUE(waitUntil([&] { return !engine->active; }));
        agent->checkForUpdates();
        ASSERT_TRUE(waitUntil([&] { return !engine->active; }));
    };
    checkOnce();
    EXPECT_TRUE(logged("Notification not shown (no session bus): " + notice));

    startBus();
    // startBus may have marked the test skipped, and then nothing further can run.
    if (IsSkipped()) return;
    checkOnce();
    ASSERT_TRUE(waitUntil([&] { return bus->shown().size() == 1; }));

    bus->stop();
    // A second bus in another folder, started after the first one stopped; only it receives the
    // third notice and the first bus keeps its single one.
    SessionBus again(root + "/again");
    ASSERT_TRUE(again.failure().empty()) << again.failure();
    checkOnce();
    ASSERT_TRUE(waitUntil([&] { return again.shown().size() == 1; }));
    EXPECT_EQ(again.shown()[0], "1\tTelvo Server\t" + notice + "\tTelvo Server 3.04 is now available. Click to update.\tdefault,Open");
    EXPECT_EQ(bus->shown().size(), 1u);
}

TEST_F(AgentTest, HigherBuildWinsOverTheName) {
    makeAgent();
    struct Entry {
        const char* name;
        const char* identifier;
        int build;
    } entries[] = {{"Telvo Server.app", "com.kestro.telvoserver", 270},
                   {"Old/Telvo Server 2.app", "com.kestro.telvoserver", 271},
                   {"Telvo Server 3.app", "com.example.other", 400},
                   {".hidden/Telvo Server.app", "com.kestro.telvoserver", 500}};
    for (const auto& e : entries) {
        const std::string bundle = root + "/Applications/" + e.name;
        fs::createDirectories(bundle + "/Contents");
        writeText(bundle + "/Contents/Info.plist",
                  std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                      e.identifier + "</string><key>CFBundleVersion</key><string>" + std::to_string(e.build) +
                      "</string></dict></plist>");
    }
    // The highest build among bundles with the agent's identifier wins, wherever it lives: build
    // 400 has another identifier and build 500 sits in a hidden folder, so build 271 in "Old"
    // beats the plainly named build 270.
    EXPECT_EQ(agent->currentAppLocation(), root + "/Applications/Old/Telvo Server 2.app");
}

// The application the update server offers: a bundle of build 271, signed by the test maker
// unless `variant` says otherwise, zipped by Python's zipfile (modes and links only in the
// central directory), offered as build `offered`.
void serveUpdateZip(HttpsTestServer& server, const std::string& root, const std::string& variant = "",
                    int offered = 271) {
    const auto& pki = telvo::testing::TestPki::shared();
    ASSERT_TRUE(pki.ok) << pki.failure;
    // The maker's test anchor is installed under the root, so that signatures made with the test
    // PKI can be verified.
    ASSERT_TRUE(telvo::testing::installMakersAnchor(root, pki.pem("anchor")));
    const std::string stage = root + "/stage-" + variant;
    const std::string bundle = stage + "/Telvo Server.app";
    // The bundle holds a copy of /bin/true as its executable, a data file and a relative link
    // Resources/Programs pointing to ../MacOS; the install test checks that the link and the modes
    // come through the unpacking.
    ASSERT_EQ(telvo::testing::run("rm -rf '" + stage + "' && mkdir -p '" + bundle + "/Contents/MacOS' '" + bundle +
                                  "/Contents/Resources' && cp /bin/true '" + bundle +
                                  "/Contents/MacOS/Telvo Server' && echo data > '" + bundle +
                                  "/Contents/Resources/data' && ln -s ../MacOS '" + bundle + "/Contents/Resources/Programs'"),
              0);
    writeText(bundle + "/Contents/Info.plist",
              std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>") +
                  (variant == "other-app" ? "com.example.other" : "com.kestro.telvoserver") +
                  "</string><key>CFBundleVersion</key><string>271</string><key>CFBundleExecutable</key><string>"
                  "Telvo Server</string></dict></plist>");
    if (variant == "localised") {
        // Resource names in other scripts: the seal covers them by name.
        fs::createDirectories(bundle + "/Contents/Resources/fr.lproj", 0755);
        fs::createDirectories(bundle + "/Contents/Resources/ja.lproj", 0755);
        writeText(bundle + "/Contents/Resources/fr.lproj/Résumé.txt", "résumé\n");
        writeText(bundle + "/Contents/Resources/ja.lproj/日本語.strings", "日本語\n");
    }
    if (variant != "unsigned") {
        ErrorPtr error;
        // wrong-identifier signs with another identifier than the maker's.
        const std::string identifier = variant == "wrong-identifier" ? "com.example.Other" : "com.kestro.TelvoServer";
        ASSERT_TRUE(codesign::signBundle(bundle, identifier, pki.identity("leaf", "devIdCA"), 0, &error))
            << (error ? error->message : "");
    }
    // flipped changes a sealed file after signing, so the content no longer matches the signature.
    if (variant == "flipped") writeText(bundle + "/Contents/Resources/data", "dat4\n");
    const std::string script = std::string(TELVO_SOURCE_DIR) + "/tests/update/data/zip_tree.py";
    ASSERT_EQ(telvo::testing::runShell("/usr/bin/python3 '" + script + "' '" + stage + "' '" + server.folder() +
                                       "/Telvo Server 3.04.zip'"),
              0);
    // The feed offers build `offered` with a URL whose spaces are percent-encoded, while the zip
    // holds build 271.
    server.setAnswer(kFeedPath, "<versions><b build=\"" + std::to_string(offered) + "\" version=\"3.04\" url=\"" +
                                    server.url("/files/Telvo%20Server%203.04.zip") + "\"/></versions>");
}

TEST_F(AgentTest, InstallsThroughThePluginAndExitsFiveSecondsLater) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    serveUpdateZip(*server, root);
    // Both replies, 1 and 2, count as a successful install.
    for (long reply : {1L, 2L}) {
        calls.clear();
        exits.clear();
        installReply = reply;
        makeAgent();
        platform::Clock::useVirtual(1e9);
        agent->applicationDidFinishLaunching();
        dispatch::MainLoop::runFor(3600);
        // Each start removes what the run before left, so the name is free again.
        const std::string folder = root + "/tmp/Telvo Server 3.04 Update";
        ASSERT_GE(calls.size(), 4u) << reply;
        // The expected order: load with the offered build, helper check, excluding the agent, then
        // the install from the unpacked bundle.
        EXPECT_EQ(calls[0], "load " + folder + "/Telvo Server.app 271");
        EXPECT_EQ(calls[1], "isHelperInstalled " + folder + "/Telvo Server.app");
        EXPECT_EQ(calls[2], "excludeAgent YES");
        EXPECT_EQ(calls[3], "install " + folder + "/Telvo Server.app");
        struct stat st;
        // The link arrives as a link, the executable keeps mode 0755 and the download folder stays
        // private at 0700.
        ASSERT_EQ(lstat((folder + "/Telvo Server.app/Contents/Resources/Programs").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat((folder + "/Telvo Server.app/Contents/MacOS/Telvo Server").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The reply comes from another thread; serve the main queue until it arrived.
        ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return logged("installation successfull. Restarting self"); }, 60));
        // No exit at 4.9 seconds after the success line, and exactly one exit with status 1 by 5.1
        // seconds.
        dispatch::MainLoop::runFor(4.9);
        EXPECT_TRUE(exits.empty());
        dispatch::MainLoop::runFor(0.2);
        EXPECT_EQ(exits, std::vector<int>{1}) << reply;
        agent.reset();
        logLines.clear();
    }
}

TEST_F(AgentTest, FailedOrRefusedInstallsNotify) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    serveUpdateZip(*server, root);
    struct Case {
        bool helper;
        long reply;
        const char* line;
    } cases[] = {{false, 1, "helper not installed"}, {true, -1, "installation failed"}};
    for (const auto& c : cases) {
        calls.clear();
        exits.clear();
        logLines.clear();
        helperInstalled = c.helper;
        installReply = c.reply;
        makeAgent();
        agent->applicationDidFinishLaunching();
        agent->checkForUpdates();
        ASSERT_TRUE(waitUntil([&] { return logged(c.line); })) << c.line;
        dispatch::MainLoop::runUntilIdle();
        if (!c.helper) {
            EXPECT_EQ(calls.size(), 2u);
        } else {
            EXPECT_EQ(calls.back(), "destroy");
        }
        EXPECT_TRUE(exits.empty());
        agent.reset();
    }
}

TEST_F(AgentTest, RefusesDownloadsThatAreNotTheMakersOfferedBuild) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    struct Case {
        const char* variant;
        int offered;
        const char* why;
    } cases[] = {{"unsigned", 271, "is not the maker's signed application"},
                 {"flipped", 271, "is not the maker's signed application"},
                 {"wrong-identifier", 271, "is not the maker's signed application"},
                 {"other-app", 271, "is another application (com.example.other)"},
                 {"", 272, "is build 271, not the build 272 offered above 270"}};
    startBus();
    size_t shown = 0;
    for (const auto& c : cases) {
        serveUpdateZip(*server, root, c.variant, c.offered);
        calls.clear();
        logLines.clear();
        makeAgent();
        agent->applicationDidFinishLaunching();
        agent->checkForUpdates();
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& l : log())
                if (l.rfind("Refusing the update at ", 0) == 0) return true;
            return false;
        })) << c.variant;
        std::string refusal;
        for (const auto& l : log())
            if (l.rfind("Refusing the update at ", 0) == 0) refusal = l;
        EXPECT_NE(refusal.find(c.why), std::string::npos) << refusal;
        // Nothing of the download was loaded; the user is told an update is available.
        EXPECT_TRUE(calls.empty()) << c.variant;
        // Each refusal adds exactly one more update notice on the bus.
        EXPECT_TRUE(waitUntil([&] { return bus->shown().size() == shown + 1; })) << c.variant;
        shown = bus->shown().size();
        ASSERT_GT(shown, 0u);
        EXPECT_NE(bus->shown().back().find("An Telvo Server update is available"), std::string::npos);
        agent.reset();
    }
}

TEST_F(AgentTest, ADownloadWithoutTheMakersPluginIsNotInstalled) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    serveUpdateZip(*server, root);
    makeAgent();
    // The real plug-in loader is used; the test bundle has no plug-in, so loading fails and
    // nothing is installed.
    agent->installerFactory = [](const std::string& application, int64_t) { return loadSetupPluginInstaller(application); };
    agent->applicationDidFinishLaunching();
    agent->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& l : log())
            if (l.rfind("The setup plug-in of ", 0) == 0) return true;
        return false;
    }));
    EXPECT_TRUE(logged("No setup plug-in could be loaded from " + root + "/tmp/Telvo Server 3.04 Update/Telvo Server.app"));
    dispatch::MainLoop::runUntilIdle();
    EXPECT_TRUE(exits.empty());
}

// A launcher may start the agent with an empty environment, so in the C locale: an update whose
// resources have French and Japanese names is unpacked all the same, every name as the maker
// sealed it (the download passes its check and goes on to the plug-in, which it lacks).
TEST_F(AgentTest, AnUpdateWithLocalisedNamesUnpacksInAnAgentStartedWithAnEmptyEnvironment) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing (it makes the update's zip)";
    const std::string program = std::string(TELVO_BINARY_DIR) + "/programs/TelvoServerAgent/TelvoServerAgent";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    serveUpdateZip(*server, root, "localised");
    if (HasFatalFailure()) return;
    // The settings file names the CA as /etc/telvo/ca.pem, and the file is placed at that path
    // under the root.
    fs::createDirectories(root + "/etc/telvo", 0755);
    writeText(root + "/etc/telvo/ca.pem", readText(server->caFile()));
    writeText(root + AgentSettings::kPath,
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>UpdateFeed</key><string>" +
                  server->url(kFeedPath) +
                  "</string><key>UpdateCAFile</key><string>/etc/telvo/ca.pem</string></dict></plist>");
    chmod((root + AgentSettings::kPath).c_str(), 0644);

    // The agent starts with an empty environment apart from the root, home and temporary folder
    // and this one extra variable.
    AgentProcess agent(program, root, {{"TELVO_AGENT_FIRST_CHECK", "1"}}, AgentProcess::Environment::kEmpty);
    ASSERT_GT(agent.pid(), 0);
    const std::string application = root + "/tmp/Telvo Server 3.04 Update/Telvo Server.app";
    // Any of these lines ends the attempt, whether it succeeded or failed; the expectations below
    // then pick out the expected one.
    auto ended = [&] {
        const std::string text = agent.log();
        for (const char* line : {"No setup plug-in could be loaded from ", "Refusing the update at ",
                                 "Could not read the archive ", "Unpacking ", "Refusing archive "})
            if (text.find(line) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(dispatch::MainLoop::runUntil(ended, 120)) << agent.log();
    const std::string text = agent.log();
    EXPECT_EQ(text.find("Could not read the archive"), std::string::npos) << text;
    EXPECT_EQ(text.find("Refusing the update at"), std::string::npos) << text;
    EXPECT_NE(text.find("No setup plug-in could be loaded from " + application), std::string::npos) << text;
}

// The entries of the temporary folder named after the application.
std::vector<std::string> downloadsIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload: a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Telvo Server", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A hostile feed offers, check after check, a download that is refused, one that cannot be
// unpacked, and one that never comes whole: none of them stays on disk.
TEST_F(AgentTest, RefusedAndFailedDownloadsLeaveNothingBehind) {
    if (access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is missing";
    makeAgent();
    agent->applicationDidFinishLaunching();
    auto refusedOrFailed = [&] {
        for (const auto& l : log())
            if (l.rfind("Refusing the update at ", 0) == 0 || l.rfind("Could not read the archive ", 0) == 0) return true;
        return false;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // An unsigned build each round: every download is refused, and nothing stays in the
        // temporary folder once the main queue is idle.
        serveUpdateZip(*server, root, "unsigned");
        logLines.clear();
        agent->checkForUpdates();
        ASSERT_TRUE(waitUntil(refusedOrFailed));
        dispatch::MainLoop::runUntilIdle();
        EXPECT_EQ(downloadsIn(root + "/tmp"), std::vector<std::string>{});
    }
    // Not an archive at all: nothing to install, nothing kept.
    writeText(server->folder() + "/Telvo Server 3.04.zip", "no archive");
    logLines.clear();
    agent->checkForUpdates();
    ASSERT_TRUE(waitUntil(refusedOrFailed));
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(downloadsIn(root + "/tmp"), std::vector<std::string>{});
    // A download cut off half-way (the server stops sending): the part written goes too.
    update::setStallSeconds(1);
    server->setAnswer(kFeedPath, "<versions><b build=\"271\" version=\"3.04\" url=\"" + server->url("/stall") +
                                     "\"/></versions>");
    const size_t before = server->gets().size();
    agent->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return server->gets().size() > before; }));
    // The downloader is cleared once the cut-off transfer has failed.
    ASSERT_TRUE(waitUntil([&] { return !engine->downloader; }));
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(downloadsIn(root + "/tmp"), std::vector<std::string>{});
    EXPECT_TRUE(calls.empty());
}

// What an earlier run left goes at the next start: only this user's own update folders that the
// agent made (marked as its own).
TEST_F(AgentTest, TheStartRemovesEarlierDownloadsOfThisUserOnly) {
    const std::string tmp = root + "/tmp";
    auto leave = [&](const std::string& name, const std::string& mark) {
        fs::createDirectories(tmp + "/" + name + "/Telvo Server.app/Contents", 0700);
        writeText(tmp + "/" + name + "/Telvo Server 3.04.zip", "archive");
        if (!mark.empty()) writeText(tmp + "/" + name + "/" + update::UpdateCheckerCore::kOwnerMark, mark);
    };
    for (const char* name : {"Telvo Server 3.04 Update", "Telvo Server 3.04 Update 1", "Telvo Server 3.10 Update 12"})
        leave(name, std::string(AppDelegate::kDownloadOwner) + "\n");
    // Kept: the control application's download (not marked as the agent's), and marks that
    // only begin like the agent's.
    leave("Telvo Server 3.04 Update 2", "");
    leave("Telvo Server 3.04 Update 3", "Telvo Server\n");
    // A mark counts only when it is exactly the owner line, so extra text keeps the folder.
    leave("Telvo Server 3.04 Update 4", std::string(AppDelegate::kDownloadOwner) + "\nmore\n");
    // Kept: a link (its target untouched), a file, names of another shape.
    fs::createDirectories(root + "/elsewhere", 0700);
    writeText(root + "/elsewhere/keep", "keep");
    // A link with a matching name is kept, and the folder it points to stays untouched.
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (tmp + "/Telvo Server 3.05 Update").c_str()), 0);
    writeText(tmp + "/Telvo Server 3.06 Update 2", "a file");
    fs::createDirectories(tmp + "/Telvo Server notes", 0700);
    // "Update x" does not end in a number, so it does not count as a download folder.
    fs::createDirectories(tmp + "/Telvo Server 3.04 Update x", 0700);
    fs::createDirectories(tmp + "/Other 3.04 Update", 0700);
    makeAgent();
    agent->applicationDidFinishLaunching();
    EXPECT_EQ(downloadsIn(tmp), (std::vector<std::string>{"Telvo Server 3.04 Update 2", "Telvo Server 3.04 Update 3",
                                                           "Telvo Server 3.04 Update 4", "Telvo Server 3.04 Update x",
                                                           "Telvo Server 3.05 Update", "Telvo Server 3.06 Update 2",
                                                           "Telvo Server notes"}));
    EXPECT_EQ(readText(root + "/elsewhere/keep"), "keep");
    EXPECT_TRUE(fs::exists(tmp + "/Other 3.04 Update"));
    // Exactly three folders went: the three marked ones.
    EXPECT_TRUE(logged("Removed 3 earlier update downloads"));
}

}  // namespace
}  // namespace telvo::agent::test
