/*
 * Sets up and tears down what the app-daemon tests share: a private temporary file-system root
 * holding the daemon's preferences on a free port, an update-feed setting that points at an
 * unserved address, captured system-log lines and recorded notification names. startDaemon forks
 * and execs the daemon program under that root and waits for its "Waiting for connections" line,
 * while startApp starts the application's delegate in this same process. The other helpers pump
 * the Qt event loop, read the daemon's log file, call the daemon's service and read the
 * application's windows. The log and notification callbacks fill vectors under mutex_, and readers
 * get copies. TearDown resets the application's singletons, kills the daemon and deletes the root,
 * so each test starts from the same state.
 */
#include "AppDaemonFixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "daemon/FreePort.h"
#include "app/ApplicationState.h"
#include "app/cells/ImageView.h"
#include "app/connection/TVSXPCConnection.h"
#include "app/delegate/Startup.h"
#include "app/drawing/ImageCache.h"
#include "app/installer/Installer.h"
#include "app/overlay/OverlayController.h"
#include "app/ports/TVSPortController.h"
#include "app/update/UpdateChecker.h"
#include "foundation/KXRVersions.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/PropertyList.h"
#include "support/SignalChild.h"

namespace telvo::testing {

void AppDaemonTest::SetUp() {
    // qApp is null when the harness built no QApplication, which happens when DISPLAY is unset.
    if (!qApp) GTEST_SKIP() << "no X display: the harness runs under xvfb-run (install xvfb)";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder.
    char pattern[] = "/tmp/tvh-XXXXXX";  // short: the service sockets' paths must fit 108 bytes
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // root_ is set only once the folder exists, so TearDown's empty check can tell whether SetUp
    // got this far.
    root_ = pattern;
    // mkdtemp creates the folder with mode 0700, and this widens it to 0755 so that other users
    // may read and traverse it.
    chmod(root_.c_str(), 0755);
    fs::setRootForTesting(root_);
    defaults::UserDefaults::setPreferencesFolderForTesting(root_ + "/home/Library/Preferences");
    defaults::UserDefaults::resetForTesting();
    port_ = freePort();
    ASSERT_NE(port_, 0);
    std::filesystem::create_directories(host("/Library/Preferences"));
    Value prefs(ValueDictionary{{"port", Value(int(port_))}, {"bonjour enabled", Value(0)}});
    // plist::writeFile takes the logical path inside the root, while direct filesystem calls such
    // as the chmod below need host().
    ASSERT_TRUE(plist::writeFile(prefs, kDaemonPreferences));
    // The application checks its update feed at launch: here a loopback port nobody serves, so
    // that no test reaches the maker's server.
    std::filesystem::create_directories(host("/etc/telvo"));
    ASSERT_TRUE(plist::writeFile(Value(ValueDictionary{{"UpdateFeed", Value(kUnservedFeed)}}), "/etc/telvo/app.plist"));
    ::chmod(host("/etc/telvo/app.plist").c_str(), 0644);
    // Log lines may come from threads other than the test's, so the capture takes mutex_ before
    // appending.
    systemlog::setCaptureForTesting([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        log_.push_back(line);
    });
    // freshInstall_ is set by a subclass constructor, which runs before SetUp, and leaves the root
    // without the installed files.
    if (!freshInstall_) markInstalled();
    auto& centre = notify::NotificationCenter::defaultCenter();
    for (const char* name : app::TVSXPCConnection::kUpdateNotifications)
        observers_.push_back(centre.addObserver(name, nullptr, nullptr, [this](const notify::Notification& n) {
            std::lock_guard lock(mutex_);
            posted_.push_back(n.name);
        }));
}

void AppDaemonTest::TearDown() {
    if (root_.empty()) return;
    // The order matters: objects that use the application go first, then the application is
    // stopped, then the shared singletons are reset, and the root is removed last, once no path
    // points into it.
    caller_.reset();
    app::TVSPortController::resetForTesting();
    delegate_.reset();
    app::Installer::resetForTesting();
    app::UpdateChecker::resetForTesting();
    app::stopApplication();
    app::TVSXPCConnection::resetForTesting();
    app::OverlayController::resetForTesting();
    app::ApplicationState::resetForTesting();
    for (auto token : observers_) notify::NotificationCenter::defaultCenter().removeObserver(token);
    notify::NotificationCenter::resetForTesting();
    dispatch::MainLoop::resetForTesting();
    systemlog::setCaptureForTesting(nullptr);
    if (daemon_ > 0) killDaemon();
    unsetenv("TELVO_OS_VERSION");
    KXRVersions::resetForTesting();
    defaults::UserDefaults::setPreferencesFolderForTesting("");
    defaults::UserDefaults::resetForTesting();
    fs::setRootForTesting("");
    std::filesystem::remove_all(root_);
}

// Creates empty placeholder files for the agent, the daemon program and its job file, and records
// the welcome window as already shown.
void AppDaemonTest::markInstalled() {
    const std::string support = "/Library/Application Support/Telvo Server";
    std::filesystem::create_directories(host(support + "/TelvoServerAgent.app"));
    std::filesystem::create_directories(host("/Library/LaunchDaemons"));
    std::ofstream(host(support + "/TelvoServerDaemon")).flush();
    std::ofstream(host("/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist")).flush();
    auto& defaults = defaults::UserDefaults::standard();
    defaults.setObject(app::TVSAppDelegate::kWelcomeShownKey, Value(true));
    defaults.synchronize();
}

bool AppDaemonTest::startDaemon(const std::vector<std::string>& environment) {
    if (!std::filesystem::exists(kDaemonProgram)) {
        ADD_FAILURE() << "no " << kDaemonProgram;
        return false;
    }
    // A restart waits for its own line, not for the one of the run before.
    size_t before = daemonLog().size();
    daemon_ = fork();
    if (daemon_ == 0) {
        // Gone with the harness, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setenv("TELVO_ROOT", root_.c_str(), 1);
        setenv("TELVO_NETSTATE_FILE", "/nonexistent", 1);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // putenv keeps the pointer it is given, so each pair is copied with strdup to storage that
        // outlives the loop.
        for (const std::string& pair : environment) putenv(strdup(pair.c_str()));
        execl(kDaemonProgram, kDaemonProgram, nullptr);
        // This is reached only if execl fails, and _exit keeps the child from running the parent's
        // exit handlers.
        _exit(127);
    }
    // For port 5001 this is ": Waiting for connections on port 5001.\n".
    const std::string ready = ": Waiting for connections on port " + std::to_string(port_) + ".\n";
    bool listening = waitFor([&] { return daemonLog().find(ready, before) != std::string::npos; }, 60);
    EXPECT_TRUE(listening) << daemonLog();
    return listening;
}

void AppDaemonTest::signalDaemon(int signal) {
    if (daemon_ > 0) telvo::testing::signalChild(daemon_, signal);
}

void AppDaemonTest::killDaemon() {
    if (daemon_ <= 0) return;
    telvo::testing::signalChild(daemon_, SIGCONT);
    telvo::testing::signalChild(daemon_, SIGKILL);
    // Reaps the child so that it leaves no zombie, and -1 marks that no daemon runs.
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
}

std::string AppDaemonTest::daemonLog() const {
    std::ifstream in(root_ + kDaemonLog);
    // A missing log file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool AppDaemonTest::daemonLogged(const std::string& message) const {
    return daemonLog().find(": " + message) != std::string::npos;
}

void AppDaemonTest::startApp() { delegate_ = app::startApplication(*qApp); }

// Each pass handles up to 5 ms of Qt events and then tests the predicate. The check at the
// deadline counts a condition met on the last pass, so with seconds at 0 there is one pass.
bool AppDaemonTest::waitFor(const std::function<bool()>& predicate, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        QTest::qSleep(5);
    }
}

void AppDaemonTest::screenshot(const std::string& name) {
    serveFor(0.3);  // every window painted
    QDir().mkpath(kScreenshots);
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Window 0 grabs the whole screen rather than a single window.
    QPixmap shot = screen->grabWindow(0);
    std::string path = std::string(kScreenshots) + "/" + name + ".png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path), "PNG")) << path;
}

ServiceCaller& AppDaemonTest::caller() {
    // The caller is created on first use, and TearDown drops it before anything else.
    if (!caller_) caller_ = std::make_unique<ServiceCaller>("com.kestro.telvoserverdaemon");
    return *caller_;
}

std::string AppDaemonTest::passcode() {
    std::optional<Value> code = caller().call("passcode:");
    // An empty string stands for a call that returned no value.
    return code ? code->stringValue() : std::string();
}

// delegate_ must have been set by startApp.
QString AppDaemonTest::statusImage() { return delegate_->connectionStatus()->imageName(); }

std::vector<std::vector<std::string>> AppDaemonTest::rows() {
    std::vector<std::vector<std::string>> out;
    QAbstractItemModel* model = delegate_->clientsTable()->model();
    for (int r = 0; r < model->rowCount(); ++r) {
        std::vector<std::string> row;
        // Every cell is read through the model's display data as text, row by row.
        for (int c = 0; c < model->columnCount(); ++c) row.push_back(model->index(r, c).data().toString().toStdString());
        out.push_back(row);
    }
    return out;
}

std::vector<std::string> AppDaemonTest::posted() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate while observers keep appending.
    return posted_;
}

void AppDaemonTest::clearPosted() {
    std::lock_guard lock(mutex_);
    posted_.clear();
}

std::vector<std::string> AppDaemonTest::systemLog() {
    std::lock_guard lock(mutex_);
    return log_;
}

}  // namespace telvo::testing
