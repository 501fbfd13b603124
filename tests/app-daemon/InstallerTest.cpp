// The installer front end and the delegate's share in it, in the harness: the validity table,
// the pages at launch and after the menu actions, a plug-in that cannot be loaded, the older
// route's refusals and the tool's failure, the completion page and the welcome window, the free
// copy name, the update checker's start and the maker's web pages.
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/fs/Root.h"
#include "AppDaemonFixture.h"
#include "app/Bundle.h"
#include "app/cells/ImageViews.h"
#include "app/delegate/WebPages.h"
#include "app/installer/Installer.h"
#include "app/overlay/OverlayController.h"
#include "app/controls/LocalizedButton.h"
#include "app/controls/LocalizedTextField.h"
#include "app/update/ReleaseNotesView.h"
#include "app/update/UpdateChecker.h"
#include "foundation/KXRVersions.h"
#include "platform/authorization/Authorization.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/Root.h"
#include "platform/launchd/LaunchctlProgram.h"
#include "platform/values/PropertyList.h"
#include "update/HttpTransfer.h"
#include "update/HttpsTestServer.h"

namespace telvo::testing {
namespace {

// These are logical paths inside the root, and the code passes them through host() whenever it
// touches the disk directly.
const std::string kSupport = "/Library/Application Support/Telvo Server";
const std::string kDaemonJob = "/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist";

// Records the addresses the application hands to the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    // QDesktopServices::setUrlHandler invokes this slot by its name, "open", once for each URL
    // that is opened.
    void open(const QUrl& url) { urls.push_back(url); }
};

class InstallerTest : public AppDaemonTest {
protected:
    // Set before the fixture's SetUp runs, so the root starts without an installation, and tests
    // add one with installed() or markInstalled().
    InstallerTest() { freshInstall_ = true; }
    void TearDown() override {
        app::setBundlePathForTesting({});
        authorization::setTrampolineForTesting("");
        // The base TearDown stops the application, and only after that are HOME and the home root
        // restored.
        AppDaemonTest::TearDown();
        // The application has stopped: its threads no longer read the environment.
        if (savedHome_) {
            setenv("HOME", savedHome_->c_str(), 1);
            fs::setHomeForTesting("");
        }
        launchd::setLaunchctlProgramForTesting("");
    }
    // Set by a test that changes HOME; put back once the application has stopped.
    std::optional<std::string> savedHome_;
    app::Installer& installer() { return app::Installer::sharedInstaller(); }
    // The current tab index is compared against Installer's page constants.
    int page() { return installer().tabs()->currentIndex(); }
    // Matches a captured system-log line exactly, whereas loggedPart below matches any substring.
    bool logged(const std::string& line) {
        for (const auto& l : systemLog())
            if (l == line) return true;
        return false;
    }
    bool loggedPart(const std::string& part) {
        for (const auto& l : systemLog())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // An application at the logical path whose plug-in says `pluginBuild` (none for 0).
    std::string bundleWithPlugin(const std::string& app, long pluginBuild) {
        // Builds the bundle under the host root and returns the logical path. A pluginBuild of
        // 271, for example, writes CFBundleVersion "271" into the plug-in's Info.plist, and the
        // application's version is always "3.03".
        std::filesystem::create_directories(host(app + "/Contents/Resources"));
        // The build's artwork, so that the pages and windows look as they do for the user.
        for (const auto& entry : std::filesystem::directory_iterator(std::string(kBundle) + "/Contents/Resources"))
            if (entry.path().extension() == ".png")
                std::filesystem::copy_file(entry.path(), host(app + "/Contents/Resources/" + entry.path().filename().string()),
                                           std::filesystem::copy_options::overwrite_existing);
        if (pluginBuild > 0) {
            std::filesystem::create_directories(host(app + "/Contents/Resources/SetupBundle.bundle/Contents"));
            EXPECT_TRUE(plist::writeFile(Value(ValueDictionary{{"CFBundleVersion", Value(std::to_string(pluginBuild))}}),
                                         app + "/Contents/Resources/SetupBundle.bundle/Contents/Info.plist"));
        }
        EXPECT_TRUE(plist::writeFile(Value(ValueDictionary{{"CFBundleShortVersionString", Value("3.03")}}),
                                     app + "/Contents/Info.plist"));
        app::setBundlePathForTesting(QString::fromStdString(host(app)));
        return app;
    }
    // The installed parts: the agent of that build (none for 0), the daemon's job file, its program.
    void installed(long agentBuild, bool daemonJob, bool daemonProgram = true, bool agentFolder = true) {
        // Writes the agent's build into its Info.plist only when it is above 0, so a folder alone
        // has no build.
        std::filesystem::create_directories(host(kSupport));
        if (agentFolder) std::filesystem::create_directories(host(kSupport + "/TelvoServerAgent.app"));
        if (agentBuild > 0) {
            std::filesystem::create_directories(host(kSupport + "/TelvoServerAgent.app/Contents"));
            EXPECT_TRUE(plist::writeFile(Value(ValueDictionary{{"CFBundleVersion", Value(std::to_string(agentBuild))}}),
                                         kSupport + "/TelvoServerAgent.app/Contents/Info.plist"));
        }
        if (daemonJob) {
            std::filesystem::create_directories(host("/Library/LaunchDaemons"));
            std::ofstream(host(kDaemonJob)).flush();
        }
        if (daemonProgram) std::ofstream(host(kSupport + "/TelvoServerDaemon")).flush();
    }
    // The loops below start the application only once per test, and these flags record that.
    bool started_ = false;
    bool delegateStarted_ = false;
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static unsigned modeOf(const std::string& path) {
        struct stat st {};
        // lstat does not follow a symlink. Masking with 07777 keeps the permission and special
        // bits, and 0 stands for a missing path.
        return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    }
    QAction* action(const char* name) {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (QAction* a = top->findChild<QAction*>(name)) return a;
        ADD_FAILURE() << "no action " << name;
        // A static placeholder lets the caller trigger a missing action without a null dereference
        // after the failure is recorded.
        static QAction none;
        return &none;
    }
    // May return nullptr when the installer's view has no button of that name.
    QAbstractButton* button(const char* name) { return installer().view()->findChild<QAbstractButton*>(name); }
    QString errorText(const char* label) {
        auto* l = installer().view()->findChild<QLabel*>(label);
        return l ? l->text() : QStringLiteral("<no label>");
    }
    bool welcomeShownKey() {
        // True when the key holds any value at all, not only true.
        return !defaults::UserDefaults::standard().objectForKey(app::TVSAppDelegate::kWelcomeShownKey).isNull();
    }
    bool overlayShowsInstaller() {
        auto& overlay = app::OverlayController::sharedOverlayController();
        // Requires all three: the overlay is up, the installer's view is parented to the overlay's
        // window, and that view is visible.
        return overlay.isShowing() && installer().view()->parentWidget() == overlay.window() && installer().view()->isVisible();
    }
};

TEST_F(InstallerTest, ValidityTable) {
    // The table expects validity only when the plug-in's build is at most the agent's and the
    // agent folder, the job file and the daemon program all exist. Plug-in 271 over agent 270 is
    // invalid, while 270 under 275 is valid.
    struct Case {
        const char* what;
        long plugin, agent;
        bool job, program, agentFolder, valid;
    };
    const Case cases[] = {
        {"plug-in 271 over agent 270", 271, 270, true, true, true, false},
        {"plug-in 270 under agent 275, all three files", 270, 275, true, true, true, true},
        {"same build, all three files", 270, 270, true, true, true, true},
        {"no agent", 270, 0, true, true, false, false},
        {"an agent folder without its build counts as 0", 270, 0, true, true, true, false},
        {"no daemon job file", 270, 270, false, true, true, false},
        {"no daemon program", 270, 270, true, false, true, false},
    };
    for (const Case& c : cases) {
        // Each case starts from empty /Library and /Apps so that no file of the previous case
        // counts.
        std::filesystem::remove_all(host("/Library"));
        std::filesystem::remove_all(host("/Apps"));
        bundleWithPlugin("/Apps/Telvo Server.app", c.plugin);
        installed(c.agent, c.job, c.program, c.agentFolder);
        EXPECT_EQ(installer().isInstalledAndValid(), c.valid) << c.what;
    }
}

TEST_F(InstallerTest, LaunchOffersTheInstallOverTheDimmedWindowAndAnUnloadablePluginGivesTheErrorPage) {
    // The assembled bundle, its plug-in not signed by an anchor of this root.
    const std::string app = "/Users/tester/Downloads/Telvo Server.app";
    std::filesystem::create_directories(host("/Users/tester/Downloads"));
    // The whole built bundle is copied into the root, so its plug-in is present but cannot be
    // loaded there.
    std::filesystem::copy(std::string(kBundle), host(app), std::filesystem::copy_options::recursive);
    app::setBundlePathForTesting(QString::fromStdString(host(app)));
    startApp();
    ASSERT_TRUE(waitFor([&] { return overlayShowsInstaller(); }, 20));
    EXPECT_EQ(page(), app::Installer::InstallPage);
    auto* background = installer().tabs()->currentWidget();
    // Waits until the install page's background has drawn at least one image, so that the first
    // image name can be checked.
    ASSERT_TRUE(waitFor([&] {
        auto* b = qobject_cast<app::InstallBackground*>(background);
        return b && b->lastDraw().imageNames().size() > 0;
    }, 10));
    EXPECT_EQ(qobject_cast<app::InstallBackground*>(background)->lastDraw().imageNames().front(), QStringLiteral("welcome-overlay"));
    screenshot("installer-install-page");

    // The install runs off the button, so the installing page and its busy indicator are checked
    // at once, before the error page arrives.
    QTest::mouseClick(button("installButton"), Qt::LeftButton);
    EXPECT_EQ(page(), app::Installer::InstallingPage);
    EXPECT_TRUE(installer().isAnimating());
    EXPECT_EQ(installer().progress()->maximum(), 0);  // busy
    ASSERT_TRUE(waitFor([&] { return page() == app::Installer::ErrorPage; }, 20));
    EXPECT_FALSE(installer().isAnimating());
    EXPECT_TRUE(logged("Starting installation"));
    EXPECT_TRUE(logged("Installer bundle - " + app + "/Contents/Resources/SetupBundle.bundle"));
    EXPECT_TRUE(logged("Initiating installer class"));
    EXPECT_TRUE(loggedPart("The setup plug-in was not loaded"));
    // With the plug-in refused, the step that installs from the application's path is never
    // logged.
    EXPECT_FALSE(logged("Installing from path - " + app));  // nothing loaded, nothing called
    EXPECT_TRUE(errorText("errorPageText").contains(QStringLiteral("is not signed by its maker"))) << errorText("errorPageText").toStdString();
    EXPECT_TRUE(overlayShowsInstaller());
    EXPECT_TRUE(delegate().window()->isVisible());

    // Try again from the error page: the same way.
    QTest::mouseClick(button("retryButton"), Qt::LeftButton);
    EXPECT_EQ(page(), app::Installer::InstallingPage);
    EXPECT_TRUE(waitFor([&] { return page() == app::Installer::ErrorPage; }, 20));
}

// A copy that cannot install says why on the error pages, in a line for the user; the log has
// the detail. The build's own bundle run on a private root lies outside it (how a user meets it).
TEST_F(InstallerTest, InstallAndUninstallThatCannotRunSayWhyOnTheirPages) {
    installed(270, true);
    markInstalled();
    startApp();
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string says, logs;
    };
    // Read before the cases because both expected messages contain the root.
    const std::string root = fs::root();
    const Case cases[] = {
        {"the build's bundle, outside the root", [] { app::setBundlePathForTesting(QString::fromStdString(kBundle)); },
         "This copy of Telvo Server lies outside the file-system root it runs on (" + root +
             "): install from a copy inside it, or run it without TELVO_ROOT.",
         "The application bundle " + std::string(kBundle) + " lies outside the file-system root " + root},
        {"a copy inside the root without its plug-in", [&] { bundleWithPlugin("/Apps/Telvo Server.app", 0); },
         "This copy of Telvo Server has no readable setup plug-in (Contents/Resources/SetupBundle.bundle): install from a "
         "complete copy.",
         "The setup plug-in was not loaded: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Changes the bundle path before the reinstall so that the install sees this case's copy.
        c.setUp();
        action("actionReinstall")->trigger();
        QTest::mouseClick(button("installButton"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return page() == app::Installer::ErrorPage; }, 20));
        EXPECT_EQ(errorText("errorPageText").toStdString(), c.says);
        EXPECT_TRUE(loggedPart(c.logs));
        // The first case gets the outside-root name and the second the no-plugin name.
        screenshot(std::string("installer-reason-") + (&c == cases ? "outside-root" : "no-plugin"));
        // Uninstall meets the same cause and shows the same user message on its own failure page.
        action("actionUninstall")->trigger();
        QTest::mouseClick(button("uninstallButton"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return page() == app::Installer::UninstallFailedPage; }, 20));
        EXPECT_EQ(errorText("uninstallFailedPageText").toStdString(), c.says);
        // Cancel removes the overlay, and the wait makes the next case start with nothing showing.
        QTest::mouseClick(button("uninstallFailedCancelButton"), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return !app::OverlayController::sharedOverlayController().isShowing(); }, 10));
    }
}

TEST_F(InstallerTest, MissingPluginUninstallGivesPageFourAndCancelRemovesTheOverlay) {
    // Build 0 writes no plug-in, so the uninstall has nothing to load.
    bundleWithPlugin("/Apps/Telvo Server.app", 0);
    installed(270, true);
    markInstalled();
    startApp();
    EXPECT_FALSE(app::OverlayController::sharedOverlayController().isShowing());
    action("actionUninstall")->trigger();
    ASSERT_TRUE(overlayShowsInstaller());
    EXPECT_EQ(page(), app::Installer::UninstallPage);
    QTest::mouseClick(button("uninstallButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return page() == app::Installer::UninstallFailedPage; }, 10));
    QTest::mouseClick(button("uninstallFailedCancelButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !app::OverlayController::sharedOverlayController().isShowing(); }, 10));
    EXPECT_TRUE(delegate().window()->isVisible());
}

TEST_F(InstallerTest, ReinstallAndUninstallShowTheirPagesInstalledOrNot) {
    for (bool isInstalled : {false, true}) {
        SCOPED_TRACE(isInstalled ? "installed" : "not installed");
        std::filesystem::remove_all(host("/Library"));
        bundleWithPlugin("/Apps/Telvo Server.app", 0);
        // installed(0, true) makes the agent folder, the job and the program. With no plug-in
        // build and no agent build, both count as 0, so the validity check passes.
        if (isInstalled) installed(0, true);
        EXPECT_EQ(installer().isInstalledAndValid(), isInstalled);
        if (!started_) {
            startApp();
            started_ = true;
            // The launch's own offer (not installed at launch) is taken down first.
            if (app::OverlayController::sharedOverlayController().isShowing()) {
                app::OverlayController::sharedOverlayController().remove();
                ASSERT_TRUE(waitFor([&] { return !app::OverlayController::sharedOverlayController().isShowing(); }, 10));
            }
        }
        // Reinstall attaches the installer once, and the uninstall page replaces the install page
        // inside that attachment, hence the expected count of attached + 1.
        const int attached = app::OverlayController::sharedOverlayController().attachCount();
        action("actionReinstall")->trigger();
        EXPECT_TRUE(overlayShowsInstaller());
        EXPECT_EQ(page(), app::Installer::InstallPage);
        action("actionUninstall")->trigger();
        EXPECT_TRUE(overlayShowsInstaller());
        EXPECT_EQ(page(), app::Installer::UninstallPage);
        // The uninstall page swapped in: no second attachment.
        EXPECT_EQ(app::OverlayController::sharedOverlayController().attachCount(), attached + 1);
        QTest::mouseClick(button("cancelUninstallButton"), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return !app::OverlayController::sharedOverlayController().isShowing(); }, 10));
    }
}

TEST_F(InstallerTest, DoneRemovesTheOverlayAndShowsTheWelcomeWindowOnce) {
    bundleWithPlugin("/Apps/Telvo Server.app", 0);
    startApp();
    ASSERT_TRUE(waitFor([&] { return overlayShowsInstaller(); }, 20));
    EXPECT_FALSE(delegate().welcomeWindow()->isVisible());
    EXPECT_FALSE(welcomeShownKey());
    // Jumps straight to the completion page instead of running a real install.
    installer().tabs()->setCurrentIndex(app::Installer::DonePage);  // as after reply 1
    QTest::mouseClick(button("doneButton"), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !app::OverlayController::sharedOverlayController().isShowing(); }, 10));
    EXPECT_TRUE(delegate().welcomeWindow()->isVisible());
    serveFor(0.2);
    screenshot("welcome");
    // Showing the welcome window records the key, which is what keeps it from showing again.
    EXPECT_TRUE(welcomeShownKey());
    delegate().welcomeWindow()->close();
    // Another completion (a reinstall) does not show it again.
    delegate().installSuceeded();
    serveFor(0.3);
    EXPECT_FALSE(delegate().welcomeWindow()->isVisible());
}

TEST_F(InstallerTest, InstalledLaunchShowsTheWelcomeWindowOnce) {
    // The first pass launches the application. The second calls the delegate's launch step again,
    // now with the welcome key set, and expects no window.
    for (bool shownBefore : {false, true}) {
        SCOPED_TRACE(shownBefore ? "the next launch" : "the first launch");
        bundleWithPlugin("/Apps/Telvo Server.app", 270);
        installed(270, true);
        if (!shownBefore) {
            startApp();
            EXPECT_TRUE(waitFor([&] { return delegate().welcomeWindow()->isVisible(); }, 10));
            EXPECT_TRUE(welcomeShownKey());
            delegate().welcomeWindow()->close();
        } else {
            // What the next launch's step finds.
            delegate().startInstaller();
            serveFor(0.3);
            EXPECT_FALSE(delegate().welcomeWindow()->isVisible());
        }
        EXPECT_FALSE(app::OverlayController::sharedOverlayController().isShowing());
    }
}

TEST_F(InstallerTest, OlderRouteRefusedRightsGivePagesTwoAndFourAndAFailedToolPageTwo) {
    // An OS version of 10.7 selects the older install route, and the reset makes the version be
    // read again.
    setenv("TELVO_OS_VERSION", "10.7", 1);
    KXRVersions::resetForTesting();
    // An application whose tool fails.
    const std::string app = bundleWithPlugin("/Apps/Telvo Server.app", 0);
    const std::string tool = host(app + "/Contents/Resources/LegacySetupTool");
    // The tool exits with status 1 once the right has been granted.
    std::ofstream(tool) << "#!/bin/sh\nexit 1\n";
    ::chmod(tool.c_str(), 0755);
    authorization::setTrampolineForTesting(std::string(TELVO_BINARY_DIR) + "/programs/telvo-privileged-exec/telvo-privileged-exec");
    std::filesystem::create_directories(host("/etc/telvo/authorization"));
    // The scripted policy file decides whether the privileged-exec trampoline grants the
    // administrator right, and it is rewritten between the two rounds.
    auto policy = [&](const char* answer) {
        std::ofstream(host("/etc/telvo/authorization/scripted.policy"), std::ios::trunc)
            << "system.privilege.admin " << answer << "\n";
        ::chmod(host("/etc/telvo/authorization/scripted.policy").c_str(), 0644);
    };
    policy("deny");
    startApp();
    ASSERT_TRUE(waitFor([&] { return overlayShowsInstaller(); }, 20));
    QTest::mouseClick(button("installButton"), Qt::LeftButton);
    // Refusal is reported without waiting, so the page is checked immediately after the click.
    EXPECT_EQ(page(), app::Installer::ErrorPage);
    EXPECT_FALSE(installer().isAnimating());
    EXPECT_TRUE(loggedPart("The administrator right was not granted"));
    action("actionUninstall")->trigger();
    QTest::mouseClick(button("uninstallButton"), Qt::LeftButton);
    EXPECT_EQ(page(), app::Installer::UninstallFailedPage);

    policy("allow");
    action("actionReinstall")->trigger();
    QTest::mouseClick(button("installButton"), Qt::LeftButton);
    EXPECT_EQ(page(), app::Installer::ErrorPage);
    // With the right granted, the tool runs, and its exit status 1 turns into the error page.
    EXPECT_TRUE(loggedPart("LegacySetupTool did not finish: ran, exit status 1"));
    action("actionUninstall")->trigger();
    QTest::mouseClick(button("uninstallButton"), Qt::LeftButton);
    EXPECT_EQ(page(), app::Installer::UninstallFailedPage);
    EXPECT_TRUE(delegate().window()->isVisible());
}

TEST_F(InstallerTest, OlderRouteUnloadsRunsTheToolLoadsRelaunchesAndTrashesTheOldCopyLater) {
    setenv("TELVO_OS_VERSION", "10.7", 1);
    KXRVersions::resetForTesting();
    const char* savedHome = std::getenv("HOME");
    // Saved so that TearDown can restore HOME after the application has stopped.
    savedHome_ = savedHome ? savedHome : "";
    setenv("HOME", "/Users/tester", 1);
    fs::setHomeForTesting("/Users/tester");
    std::filesystem::create_directories(host("/Users/tester"));
    // Every step writes one line: launchctl and the tool here, the relaunched copy when it starts.
    const std::string steps = host("/steps");
    // Writes a shell script that appends its word and arguments as one line to the steps file,
    // which is how the order of the calls is recorded.
    auto script = [&](const std::string& path, const std::string& word) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\necho " << word << " \"$@\" >> '" << steps << "'\n";
        ::chmod(path.c_str(), 0755);
    };
    script(host("/bin/fake-launchctl"), "launchctl");
    launchd::setLaunchctlProgramForTesting(host("/bin/fake-launchctl"));
    authorization::setTrampolineForTesting(std::string(TELVO_BINARY_DIR) + "/programs/telvo-privileged-exec/telvo-privileged-exec");
    std::filesystem::create_directories(host("/etc/telvo/authorization"));
    std::ofstream(host("/etc/telvo/authorization/scripted.policy")) << "system.privilege.admin allow\n";
    ::chmod(host("/etc/telvo/authorization/scripted.policy").c_str(), 0644);
    // The copy the tool would have put in "/Applications".
    const std::string installed = "/Applications/Telvo Server.app";
    // The relaunch runs this script, found through CFBundleExecutable, and its "started" line
    // marks the relaunch.
    script(host(installed + "/Contents/MacOS/Telvo Server"), "started");
    ASSERT_TRUE(plist::writeFile(Value(ValueDictionary{{"CFBundleExecutable", Value("Telvo Server")}}), installed + "/Contents/Info.plist"));

    int quits = 0;
    const std::string trash = "/Users/tester/.Trash";
    // The first old copy takes the plain name in the Trash. In the second round that name is
    // taken, so the free-name rule adds " 2".
    for (const char* expected : {"/Telvo Server (3.03).app", "/Telvo Server (3.03) 2.app"}) {
        SCOPED_TRACE(expected);
        std::filesystem::remove(steps);
        const std::string app = bundleWithPlugin("/Apps/Telvo Server.app", 0);
        script(host(app + "/Contents/Resources/LegacySetupTool"), "tool");
        if (!delegateStarted_) {
            startApp();
            delegateStarted_ = true;
        }
        // Replaces the application's quit with a counter, and one quit per install is expected.
        installer().setTerminateForTesting([&] { ++quits; });
        const int before = quits;
        action("actionReinstall")->trigger();
        QTest::mouseClick(button("installButton"), Qt::LeftButton);
        EXPECT_EQ(quits, before + 1);
        EXPECT_FALSE(installer().isAnimating());
        const std::string agentJob = "/Library/LaunchAgents/com.kestro.telvoserveragent.plist";
        EXPECT_TRUE(waitFor([&] { return readFile(steps).find("started") != std::string::npos; }, 30)) << readFile(steps);
        // Expects the agent job unloaded, then the tool run, then the job loaded, then the
        // relaunched copy started, in that order.
        EXPECT_EQ(readFile(steps), "launchctl unload -w -S Aqua " + agentJob + "\ntool\nlaunchctl load -w -S Aqua " + agentJob +
                                       "\nstarted\n");
        // Five seconds later, from a detached child: the old copy in the Trash under a free name.
        EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(host(trash + expected + "/Contents/Info.plist")); }, 60));
        EXPECT_FALSE(std::filesystem::exists(host(app)));
        // The Trash is expected to exist with mode 0700.
        EXPECT_EQ(modeOf(host(trash)), 0700u);
    }
}

TEST_F(InstallerTest, FreeCopyNames) {
    const std::string trash = "/Users/tester/.Trash";
    std::filesystem::create_directories(host(trash));
    const std::string plain = trash + "/Telvo Server (3.03).app";
    // A free path comes back unchanged.
    EXPECT_EQ(installer().temporaryCopyNameForPath(plain), plain);
    std::filesystem::create_directories(host(plain));
    // When the name is taken, the number goes before the extension, starting at 2, and the count
    // goes up while names are taken.
    EXPECT_EQ(installer().temporaryCopyNameForPath(plain), trash + "/Telvo Server (3.03) 2.app");
    std::filesystem::create_directories(host(trash + "/Telvo Server (3.03) 2.app"));
    EXPECT_EQ(installer().temporaryCopyNameForPath(plain), trash + "/Telvo Server (3.03) 3.app");
    // No extension: the number goes last.
    std::ofstream(host(trash + "/notes")).flush();
    EXPECT_EQ(installer().temporaryCopyNameForPath(trash + "/notes"), trash + "/notes 2");
}

TEST_F(InstallerTest, StartUpConfiguresTheUpdateCheckerAndTheMenuChecksAsTheUser) {
    installed(0, true);
    markInstalled();
    startApp();
    app::UpdateChecker* checker = app::UpdateChecker::sharedUpdateChecker();
    EXPECT_FALSE(checker->userInitiated);
    EXPECT_EQ(checker->feed, kUnservedFeed);  // the fixture's settings file names it
    EXPECT_EQ(checker->currentVersion, 3.03f);
    EXPECT_EQ(checker->currentVersionBuild, 270);
    EXPECT_EQ(checker->installMode, 4);
    EXPECT_EQ(checker->installLocation, "/Applications");
    EXPECT_TRUE(action("actionCheckForUpdates")->isEnabled());
    // The silent check of the launch ends first (nothing shown), then the user asks.
    ASSERT_TRUE(waitFor([&] { return !checker->active; }));
    EXPECT_EQ(checker->alert(), nullptr);
    action("actionCheckForUpdates")->trigger();
    EXPECT_TRUE(checker->userInitiated);
    // The check the user sees: the checking window at once, then (nobody serves the feed) the
    // error alert in its place.
    ASSERT_NE(checker->downloadingWindow, nullptr);
    EXPECT_TRUE(checker->downloadingWindow->isVisible());
    // The feed address is unserved, so the user-initiated check ends with the error alert in place
    // of the checking window.
    ASSERT_TRUE(waitFor([&] { return checker->alert() != nullptr && checker->alert()->isVisible(); }));
    EXPECT_FALSE(checker->downloadingWindow->isVisible());
    EXPECT_EQ(checker->alert()->text(), QStringLiteral("Update Error!"));
    screenshot("update-error");
    checker->alert()->close();
}

TEST_F(InstallerTest, AnOfferedUpdateShowsItsWindowWithTheNotesAndRemindHidesIt) {
    update::test::HttpsTestServer server;
    // Skips when the local HTTPS server could not start, rather than failing.
    if (!server.failure().empty()) GTEST_SKIP() << "no HTTPS test server: " << server.failure();
    server.addFile("notes.html",
                   "<html><body><h1>What is new</h1><p>Faster sampling and a clearer log.</p></body></html>");
    // The feed answer offers version 3.04, build 271, which is newer than the running 3.03.
    server.setAnswer("/telvoserver3/version.php",
                     "<?xml version=\"1.0\"?><versions><b version=\"3.04\" build=\"271\" url=\"" +
                         server.url("/files/Telvo%20Server%203.04.zip") + "\" releasenotes=\"" +
                         server.url("/files/notes.html") + "\"/></versions>");
    installed(0, true);
    markInstalled();
    ASSERT_TRUE(startDaemon());
    startApp();
    app::UpdateChecker* checker = app::UpdateChecker::sharedUpdateChecker();
    ASSERT_TRUE(waitFor([&] { return !checker->active; }));
    // The checker trusts the test server's certificate through this CA file, and the feed is
    // swapped only after the launch check has ended.
    update::setCAFile(server.caFile());
    checker->feed = server.url("/telvoserver3/version.php");
    action("actionCheckForUpdates")->trigger();
    ASSERT_NE(checker->updateWindow, nullptr);
    ASSERT_TRUE(waitFor([&] { return checker->updateWindow->isVisible(); }, 30));
    ASSERT_TRUE(waitFor([&] { return checker->webview->toPlainText().contains("Faster sampling"); }, 30));
    const QString offer = checker->updateWindowLine2->text();
    EXPECT_TRUE(offer.contains(" 3.04 is now available--you have 3.03.")) << offer.toStdString();
    serveFor(0.2);
    screenshot("update-available");
    QTest::mouseClick(checker->updateWindowRemindButton, Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !checker->updateWindow->isVisible(); }, 10));
    // Clears the CA file so that later tests use the default trust.
    update::setCAFile("");
}

TEST_F(InstallerTest, TheFeedComesFromTheSettingsFileOnlyWhenOnlyRootMayWriteIt) {
    installed(0, true);
    markInstalled();
    ASSERT_TRUE(plist::writeFile(Value(ValueDictionary{{"UpdateFeed", Value("https://127.0.0.1:9/telvoserver3/other.php")}}),
                                 "/etc/telvo/app.plist"));
    ::chmod(host("/etc/telvo/app.plist").c_str(), 0644);
    startApp();
    EXPECT_EQ(app::UpdateChecker::sharedUpdateChecker()->feed, "https://127.0.0.1:9/telvoserver3/other.php");
    // A file that others may write is not taken: the feed is the maker's (asked here of the
    // settings alone, so that no check goes out to it).
    ::chmod(host("/etc/telvo/app.plist").c_str(), 0666);
    // Asks the settings directly, so that no check goes out to the built-in feed host.
    EXPECT_EQ(app::WebPages::updateFeed(nullptr), "https://" TELVO_TEST_UPDATE_HOST "/telvoserver3/version.php");
    EXPECT_TRUE(loggedPart("not a root-owned file that only root may write"));
}

TEST_F(InstallerTest, WebActionsOpenTheMakersPages) {
    installed(0, true);
    markInstalled();
    UrlRecorder recorder;
    // Both schemes are routed to the recorder, so no browser opens and each URL is captured in
    // trigger order.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    startApp();
    for (const char* name : {"actionHelp", "actionPortHelp", "actionRss", "actionKestro", "actionTwitter"}) action(name)->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(recorder.urls.size(), 5u);
    const std::pair<const char*, const char*> expected[] = {
        {"https", "/help/telvo3/telvoservermac/"},
        {"http", "/help/telvo3/portforwarding/"},
        {"http", "/follow/"},
        {"http", ""},
        {"https", nullptr},
    };
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(recorder.urls[i].scheme().toStdString(), expected[i].first) << i;
        if (expected[i].second) {
            EXPECT_EQ(recorder.urls[i].path().toStdString(), expected[i].second) << i;
            EXPECT_EQ(recorder.urls[i].host().toStdString(), TELVO_TEST_WEB_HOST) << i;
        }
    }
}

}  // namespace
}  // namespace telvo::testing

#include "InstallerTest.moc"
