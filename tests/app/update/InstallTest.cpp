// Install from the install window, in-process: the checked payload is put in place and started a
// second later; payloads that are not the maker's application of the offered build, packages,
// refused rights and a copy that cannot start are refused with an alert, and the application
// stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "AgentProcess.h"
#include "UpdateWindowsFixture.h"
#include "codesign/TestPki.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/ScriptedBackend.h"
#include "platform/fs/Root.h"
#include "platform/values/PropertyList.h"
#include "support/FreshInstallRoot.h"
#include "support/SignalChild.h"

namespace telvo::app::testing {
namespace {

using update::test::readText;
using update::test::writeText;

double wallClock() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + t.tv_nsec / 1e9;
}

class InstallTest : public UpdateWindowsTest {
protected:
    void SetUp() override {
        UpdateWindowsTest::SetUp();
        if (IsSkipped()) return;
        probeRecord = root + "/probe.log";
        setenv("TELVO_PROBE_RECORD", probeRecord.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TELVO_PROBE_RECORD");
        authorization::setTrampolineForTesting("");
        UpdateWindowsTest::TearDown();
    }
    // Offers the payload, downloads it and waits for the install window.
    void downloadOffer(const std::string& variant) {
        const std::string url = servePayload(variant);
        answer({"<b version=\"3.04\" build=\"271\" url=\"" + url + "\"/>"});
        UpdateChecker& c = checker();
        c.setTerminateHandler([this] {
            ++terminated;
            terminatedAt = wallClock();
        });
        c.installWindow->hide();
        check(true);
        ASSERT_TRUE(c.updateWindow->isVisible());
        QTest::mouseClick(find<QPushButton>("updateWindowDownloadButton"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return c.installWindow->isVisible(); }));
    }
    void pressInstall() { QTest::mouseClick(find<QPushButton>("installWindowInstallButton"), Qt::LeftButton); }
    // The update download folders in the temporary folder, sorted.
    std::vector<std::string> downloads() {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/tmp", error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Telvo Server ", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    int64_t installedBuild(const std::string& path) {
        return plist::readFile(path + "/Contents/Info.plist")["CFBundleVersion"].intValue();
    }
    void expectRefused(const std::string& informative) {
        QMessageBox* alert = visibleAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->text(), QStringLiteral("Update Error!"));
        EXPECT_EQ(alert->informativeText().toStdString(), informative);
        EXPECT_EQ(terminated, 0);
        EXPECT_FALSE(find<QPushButton>("installWindowInstallButton")->isEnabled());
        dismissAlerts();
        // A second press does nothing.
        checker().installUpdate(nullptr);
        EXPECT_TRUE(visibleAlert() == nullptr);
        EXPECT_EQ(terminated, 0);
    }

    std::string probeRecord;
    int terminated = 0;
    double terminatedAt = 0;
};

const std::string kDownloadError = "An error occurred while downloading the update. Please try again later.";

TEST_F(InstallTest, TheSignedPayloadGoesInPlaceAndStartsASecondLater) {
    struct Case {
        const char* location;
        const char* destination;
        const char* trashed;  // the old copy's name in the Trash
    } cases[] = {{"/Applications", "/Applications/Telvo Server.app", "Telvo Server (270).app"},
                 // A copy of what the first case installed (271) stands there.
                 {"/Applications/Renamed.app", "/Applications/Renamed.app", "Renamed (271).app"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.location);
        const std::string destination = root + k.destination;
        if (destination != bundlePath) {
            // An earlier copy stands there, so that the user's own rights serve.
            ASSERT_EQ(telvo::testing::run("cp -a '" + bundlePath + "' '" + destination + "'"), 0);
        }
        UpdateChecker& c = checker();
        c.installLocation = k.location;
        terminated = 0;
        unlink(probeRecord.c_str());
        downloadOffer("");
        c.delegate = &delegate;
        delegate.events.clear();
        pressInstall();
        EXPECT_TRUE(c.updaterFinished);
        ASSERT_EQ(terminated, 1) << (visibleAlert() ? visibleAlert()->informativeText().toStdString() : "");
        EXPECT_TRUE(visibleAlert() == nullptr);
        EXPECT_EQ(installedBuild(destination), 271);
        EXPECT_EQ(delegate.events, std::vector<std::string>({"startingInstall"}));
        // Nothing of the download is left: neither the archive nor what was unpacked from it.
        EXPECT_EQ(downloads(), std::vector<std::string>{});
        // The old copy went to the user's Trash.
        EXPECT_TRUE(fs::isDirectory(root + "/home/.Trash/" + k.trashed));
        // The probe (the new copy's program) starts about a second after the install ended.
        ASSERT_TRUE(waitFor([&] { return readText(probeRecord).find("started ") != std::string::npos; }, 30));
        const std::string line = readText(probeRecord);
        const double started = std::atof(line.c_str() + 8);
        EXPECT_GE(started - terminatedAt, 0.8) << line;
        EXPECT_LT(started - terminatedAt, 30) << line;
        EXPECT_NE(line.find("exe=" + destination + "/Contents/MacOS/Telvo Server"), std::string::npos) << line;
        // A second press does nothing.
        c.installUpdate(nullptr);
        EXPECT_EQ(terminated, 1);
    }
}

// The agent and the application name their downloads alike ("Telvo Server 3.04 Update"): an
// agent that starts while the application's update waits for Install leaves it alone, and
// removes what an earlier agent left (a download cut short when that agent was killed).
TEST_F(InstallTest, AnAgentStartKeepsTheApplicationsDownloadAndRemovesItsOwnLeftovers) {
    const std::string program = std::string(TELVO_BINARY_DIR) + "/programs/TelvoServerAgent/TelvoServerAgent";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    // The agent's feed: the test server and its CA, in root's files.
    fs::createDirectories(root + "/etc/telvo", 0755);
    writeText(root + "/etc/telvo/ca.pem", readText(server->caFile()));
    writeText(root + "/etc/telvo/agent.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>UpdateFeed</key><string>" +
                  server->url(kFeedPath) +
                  "</string><key>UpdateCAFile</key><string>/etc/telvo/ca.pem</string></dict></plist>");
    chmod((root + "/etc/telvo/agent.plist").c_str(), 0644);

    // An agent killed while its download stalls leaves its folder behind.
    answer({"<b version=\"3.04\" build=\"271\" url=\"" + server->url("/stall") + "\"/>"});
    const std::string agentsLeftover = root + "/tmp/Telvo Server 3.04 Update";
    {
        agent::test::AgentProcess first(program, root, {{"TELVO_AGENT_FIRST_CHECK", "1"}});
        ASSERT_GT(first.pid(), 0);
        ASSERT_TRUE(waitFor([&] { return fs::exists(agentsLeftover + "/stall"); }, 120)) << first.log();
        telvo::testing::signalChild(first.pid(), SIGKILL);
        first.stop();
    }

    // The application's update, downloaded beside it, waits for Install.
    downloadOffer("");
    if (HasFatalFailure()) return;
    const std::string archive = checker().archivePath;
    const std::string applicationsDownload = archive.substr(0, archive.rfind('/'));
    ASSERT_NE(applicationsDownload, agentsLeftover);

    // Another agent starts: its own leftovers go, the application's download stays.
    agent::test::AgentProcess second(program, root);
    ASSERT_GT(second.pid(), 0);
    ASSERT_TRUE(waitFor([&] { return second.log().find("Removed ") != std::string::npos; }, 60)) << second.log();
    EXPECT_NE(second.log().find("Removed 1 earlier update downloads"), std::string::npos) << second.log();
    EXPECT_FALSE(fs::exists(agentsLeftover));
    EXPECT_TRUE(fs::exists(archive)) << applicationsDownload;

    pressInstall();
    ASSERT_EQ(terminated, 1) << (visibleAlert() ? visibleAlert()->informativeText().toStdString() : "");
    EXPECT_EQ(installedBuild(bundlePath), 271);
    // Installed from, the application's own download goes.
    EXPECT_FALSE(fs::exists(applicationsDownload));
}

// What an earlier run left (it crashed or was killed with its download waiting) goes when the
// application starts: only this user's own real folders marked as the application's, and none a
// running copy still holds.
TEST_F(InstallTest, TheStartRemovesTheApplicationsLeftDownloadsOnly) {
    const std::string tmp = root + "/tmp";
    const std::string mine = std::string(UpdateChecker::kDownloadOwner) + "\n";
    auto leave = [&](const std::string& folder, const std::string& mark) {
        fs::createDirectories(folder + "/Telvo Server.app/Contents", 0700);
        writeText(folder + "/Telvo Server 3.04.zip", "archive");
        if (!mark.empty()) writeText(folder + "/" + update::UpdateCheckerCore::kOwnerMark, mark);
    };
    fs::createDirectories(root + "/elsewhere", 0700);
    writeText(root + "/elsewhere/keep", "keep");
    // Left by earlier runs: they go, a link inside removed and not followed.
    leave(tmp + "/Telvo Server 3.04 Update", mine);
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (tmp + "/Telvo Server 3.04 Update/link").c_str()), 0);
    leave(tmp + "/Telvo Server 3.10 Update 7", mine);
    // Kept: the agent's, an unmarked look-alike, a link to a marked folder, a running copy's.
    leave(tmp + "/Telvo Server 3.04 Update 1", "TelvoServerAgent\n");
    leave(tmp + "/Telvo Server 3.04 Update 2", "");
    leave(root + "/marked", mine);
    ASSERT_EQ(symlink((root + "/marked").c_str(), (tmp + "/Telvo Server 3.05 Update").c_str()), 0);
    leave(tmp + "/Telvo Server 3.06 Update", mine);
    const int held = open((tmp + "/Telvo Server 3.06 Update").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    std::vector<std::string> kept{"Telvo Server 3.04 Update 1", "Telvo Server 3.04 Update 2", "Telvo Server 3.05 Update",
                                  "Telvo Server 3.06 Update"};
    // Kept: another user's, marked as the application's (only root can make one here).
    if (geteuid() == 0) {
        leave(tmp + "/Telvo Server 3.07 Update", mine);
        ASSERT_EQ(telvo::testing::run("chown -R 65534:65534 '" + tmp + "/Telvo Server 3.07 Update'"), 0);
        kept.push_back("Telvo Server 3.07 Update");
    }

    checker();
    EXPECT_EQ(downloads(), kept);
    EXPECT_EQ(readText(root + "/elsewhere/keep"), "keep");
    EXPECT_EQ(readText(root + "/marked/Telvo Server 3.04.zip"), "archive");
    EXPECT_TRUE(fs::exists(tmp + "/Telvo Server 3.06 Update/Telvo Server 3.04.zip"));
    close(held);
}

// A download waiting for Install is the application's to remove: when another download replaces
// it, when the user quits, and when the user skips the offer.
TEST_F(InstallTest, AWaitingDownloadGoesWhenReplacedWhenTheUserQuitsAndWhenTheUserSkips) {
    const std::vector<std::string> one{"Telvo Server 3.04 Update"};
    downloadOffer("");
    if (HasFatalFailure()) return;
    ASSERT_EQ(downloads(), one);
    // Marked as the application's, not the agent's.
    EXPECT_EQ(readText(root + "/tmp/Telvo Server 3.04 Update/" + update::UpdateCheckerCore::kOwnerMark), "TelvoServer\n");
    const std::string archive = checker().archivePath;
    ASSERT_TRUE(fs::exists(archive));

    // Offered and downloaded again: one download, not two.
    downloadOffer("");
    if (HasFatalFailure()) return;
    EXPECT_EQ(downloads(), one);

    // The user quits with it waiting.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_EQ(downloads(), std::vector<std::string>{});
    EXPECT_TRUE(checker().archivePath.empty());

    // The user checks again with a download waiting and skips the offer.
    downloadOffer("");
    if (HasFatalFailure()) return;
    ASSERT_EQ(downloads(), one);
    UpdateChecker& c = checker();
    check(true);
    ASSERT_TRUE(c.updateWindow->isVisible());
    QTest::mouseClick(find<QPushButton>("updateWindowSkipButton"), Qt::LeftButton);
    EXPECT_EQ(downloads(), std::vector<std::string>{});
    EXPECT_FALSE(c.installWindow->isVisible());
    EXPECT_FALSE(c.updateWindow->isVisible());
    EXPECT_EQ(terminated, 0);
}

TEST_F(InstallTest, APayloadThatIsNotTheOfferedSignedApplicationIsRefused) {
    struct Case {
        const char* variant;
    } cases[] = {{"unsigned"}, {"tampered"}, {"build272"}, {"other"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.variant);
        terminated = 0;
        downloadOffer(k.variant);
        pressInstall();
        expectRefused(kDownloadError);
        EXPECT_EQ(installedBuild(bundlePath), 270);
        EXPECT_FALSE(fs::exists("/home/.Trash"));
        checker().cancelInstall(nullptr);
    }
    settle();
    EXPECT_EQ(readText(probeRecord), "");
}

TEST_F(InstallTest, APackageHasNoInstallerHereInAnyModeButNoneAndHandOver) {
    struct Case {
        int mode;
        bool alert;
        std::vector<std::string> events;
    } cases[] = {{0, false, {}},
                 {2, true, {"startingInstall"}},
                 {3, true, {"startingInstall"}},
                 {4, true, {"startingInstall"}},
                 {5, false, {"startingInstall", "finishWithPath"}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.mode);
        terminated = 0;
        downloadOffer("pkg");
        UpdateChecker& c = checker();
        c.installMode = k.mode;
        delegate.events.clear();
        pressInstall();
        EXPECT_EQ(delegate.events, k.events);
        if (k.alert) {
            expectRefused(kDownloadError);
        } else {
            EXPECT_TRUE(visibleAlert() == nullptr);
            EXPECT_EQ(terminated, 0);
        }
        if (k.mode == 5) {
            EXPECT_NE(delegate.finishedPath.find("/Telvo Server.pkg"), std::string::npos);
        }
        EXPECT_EQ(installedBuild(bundlePath), 270);
        c.cancelInstall(nullptr);
    }
}

TEST_F(InstallTest, ACopyThatCannotStartShowsTheErrorAndTheApplicationStays) {
    // The maker's application whose program lost its execute bit: it is put in place, but the
    // start is refused, and this application stays.
    downloadOffer("noexec");
    pressInstall();
    QMessageBox* alert = visibleAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), QStringLiteral("Update Error!"));
    EXPECT_NE(alert->informativeText().indexOf(QStringLiteral("cannot be run")), -1)
        << alert->informativeText().toStdString();
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(installedBuild(bundlePath), 271);
    settle();
    EXPECT_EQ(readText(probeRecord), "");
}

TEST_F(InstallTest, RefusedAdministratorRightsCopyNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "the scripted authorization backend serves root processes only";
    // No copy stands at the destination: the administrator route is taken, and refused.
    fs::createDirectories(root + "/etc/telvo/authorization", 0755);
    writeText(root + authorization::scripted::kPolicyPath, "system.privilege.admin deny\n");
    chmod((root + authorization::scripted::kPolicyPath).c_str(), 0644);
    authorization::setTrampolineForTesting(TELVO_TRAMPOLINE);
    checker().installLocation = "/Applications/Elsewhere";
    downloadOffer("");
    pressInstall();
    expectRefused(kDownloadError);
    // The copy failed: the download is of no more use and goes.
    EXPECT_EQ(downloads(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/Applications/Elsewhere"));
    EXPECT_EQ(installedBuild(bundlePath), 270);
    settle();
    EXPECT_EQ(readText(probeRecord), "");
}

// The administrator route while the user who owns the download races root: the checked payload
// is swapped for another (its seal broken, a file added) after the check, just before root's
// first step. Root installs only the copy it made and checked itself, so the swapped one never
// reaches "/Applications" and the old copy stays; without a swap the checked copy goes in.
TEST_F(InstallTest, APayloadSwappedAfterItsCheckNeverReachesApplications) {
    if (geteuid() != 0) GTEST_SKIP() << "the scripted authorization backend serves root processes only";
    if (access("/usr/bin/chattr", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "chattr and setpriv are needed";
    telvo::testing::TestUser user;
    if (!telvo::testing::makeTestUser(root, user)) GTEST_SKIP() << "useradd failed";
    struct Cleanup {
        std::string path;
        telvo::testing::TestUser user;
        ~Cleanup() {
            telvo::testing::run("chattr -i '" + path + "' 2>/dev/null");
            telvo::testing::removeTestUser(user);
        }
    } cleanup{bundlePath, user};
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/tmp").c_str(), 0711), 0);
    fs::createDirectories(root + "/etc/telvo/authorization", 0755);
    writeText(root + authorization::scripted::kPolicyPath, "system.privilege.admin allow\n");
    chmod((root + authorization::scripted::kPolicyPath).c_str(), 0644);

    for (bool swap : {true, false}) {
        SCOPED_TRACE(swap ? "swapped" : "not swapped");
        checker().installLocation = "/Applications";
        terminated = 0;
        downloadOffer("");
        const std::string archive = checker().archivePath;
        const std::string folder = archive.substr(0, archive.rfind('/'));
        // The user's own download, and another application the user made beside it.
        const std::string bad = folder + "/Other/Telvo Server.app";
        ASSERT_EQ(telvo::testing::run("mkdir -p '" + folder + "/Other' && cp -a '" + root + "/stage-/Telvo Server.app' '" +
                                      bad + "' && echo evil > '" + bad + "/Contents/Resources/evil' && chown -R " +
                                      user.name + ": '" + folder + "'"),
                  0);
        // The installed copy cannot be changed by this (root) process: the administrator route.
        ASSERT_EQ(telvo::testing::run("chattr +i '" + bundlePath + "'"), 0);
        // Root's first step lets the copy be changed again and, as the user, swaps the payload.
        const std::string mark = root + "/raced";
        unlink(mark.c_str());
        const std::string payload = folder + "/Telvo Server.app";
        const std::string wrapper = root + "/trampoline.sh";
        std::string script = "#!/bin/sh\nif [ ! -e '" + mark + "' ]; then\n  : > '" + mark + "'\n  chattr -i '" +
                             bundlePath + "'\n";
        if (swap)
            script += "  setpriv --reuid=" + std::to_string(user.uid) + " --regid=" + std::to_string(user.gid) +
                      " --clear-groups /bin/sh -c 'mv \"$1\" \"$1.checked\" && mv \"$2\" \"$1\"' swap '" + payload +
                      "' '" + bad + "' || exit 99\n  echo swapped > '" + mark + "'\n";
        script += "fi\nexec '" TELVO_TRAMPOLINE "' \"$@\"\n";
        writeText(wrapper, script);
        ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
        authorization::setTrampolineForTesting(wrapper);

        pressInstall();
        authorization::setTrampolineForTesting(TELVO_TRAMPOLINE);
        ASSERT_TRUE(fs::exists(mark)) << "root ran no step";
        if (swap) {
            EXPECT_EQ(readText(mark), "swapped\n") << "the swap did not happen";
            expectRefused(kDownloadError);
            // The copy failed: the download is of no more use and goes.
            EXPECT_EQ(downloads(), std::vector<std::string>{});
            EXPECT_EQ(installedBuild(bundlePath), 270);
            EXPECT_FALSE(fs::exists(bundlePath + "/Contents/Resources/evil"));
        } else {
            EXPECT_EQ(terminated, 1) << (visibleAlert() ? visibleAlert()->informativeText().toStdString() : "");
            EXPECT_EQ(installedBuild(bundlePath), 271);
            EXPECT_EQ(installedBuild(root + "/home/.Trash/Telvo Server.app"), 270);
        }
        // Nothing of root's staging stays beside the application.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root + "/Applications"))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"Telvo Server.app"});
        settle();
    }
}

}  // namespace
}  // namespace telvo::app::testing
