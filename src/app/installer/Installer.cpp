/*
 * Runs the install and uninstall pages: a setup plug-in does the work when the mountainLion check
 * allows it, else an older route runs a tool with administrator rights. Each plug-in request gets
 * an operation number, and its plug-in object is kept in pending_ until the reply, which moves to
 * the main queue and is dropped when the installer is gone or a newer request replaced it.
 * Failures set reason_, which showReason puts on both error pages. A finished install or uninstall
 * may end the process through terminate(). The shared installer is made lazily, and tests can
 * reset it.
 */
#include "app/installer/Installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <map>
#include <mutex>

#include "app/Bundle.h"
#include "app/installer/DelayedMove.h"
#include "foundation/KXRVersions.h"
#include "platform/authorization/Authorization.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Root.h"
#include "platform/launchd/LaunchctlProgram.h"
#include "platform/process/RunProgram.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/Format.h"
#include "platform/values/PropertyList.h"
#include "platform/workspace/Workspace.h"
#include "setup/SetupBundleLoader.h"

using namespace telvo::app;
#include "ui_Installer.h"

namespace telvo::app {

namespace az = telvo::authorization;

namespace {

// Held by pointer so resetForTesting can replace it: a std::once_flag cannot be re-armed, and a
// fresh one lets the next sharedInstaller() build a new installer.
std::unique_ptr<std::once_flag> gOnce = std::make_unique<std::once_flag>();
Installer* gShared = nullptr;
// Plug-in objects whose reply had not come when their installer went (tests only): kept, since
// the plug-in still calls them.
std::vector<std::shared_ptr<setup::SetupBundleClient>>* gOrphans = nullptr;

// A plain string prefix test: rfind from position 0 can only match at the start.
bool beginsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

// A tool run with the fixed environment of the root side's tools: the exit status, 128 + the
// signal that ended it, or -1 when it could not start.
int runTool(const std::vector<std::string>& argv) { return process::runWithToolEnvironment(argv).exitOrSignalStatus(); }

// arguments must not be empty, since front() names the subcommand in the log; a failing launchctl
// is only logged and callers go on.
void runLaunchctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{launchd::launchctlProgram()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int status = runTool(argv);
    if (status != 0) SystemLog("launchctl %@ ended with status %d", arguments.front(), status);
}

// The new copy is touched by argument vector; a failure is logged and changes nothing else.
void touch(const std::string& location) {
    // The logical location is mapped under the file-system root first; -c keeps touch from
    // creating a missing file, and -- stops a path starting with '-' from being read as an option.
    const std::string path = fs::resolve(location);
    int status = runTool({"/usr/bin/touch", "-c", "--", path});
    if (status != 0) SystemLog("Could not touch %@ (status %d)", location, status);
}

// "~/.Trash" for the older route's old copy: made by this user with 0700 when missing; a
// link, or a file that is not this user's folder, is refused.
bool userTrash(std::string& logical) {
    logical = fs::expandTilde("~/.Trash");
    const std::string path = fs::resolve(logical);
    // EEXIST is accepted so an existing Trash is checked like a new one; lstat rather than stat
    // sees a symbolic link as a link, which fails S_ISDIR, and the owner must be the effective
    // user.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

Installer& Installer::sharedInstaller() {
    // Made once even when several threads call at the same time.
    std::call_once(*gOnce, [] { gShared = new Installer(); });
    return *gShared;
}

bool Installer::exists() { return gShared != nullptr; }

// Destroys the shared installer, whose destructor parks any pending plug-in objects, then re-arms
// the once flag.
void Installer::resetForTesting() {
    delete gShared;
    gShared = nullptr;
    gOnce = std::make_unique<std::once_flag>();
}

Installer::Installer() : ui_(std::make_unique<Ui::Installer>()) {
    // Made without a parent; the destructor deletes it.
    view_ = new QWidget;
    ui_->setupUi(view_);
    tabs_ = ui_->tabs;
    progress_ = ui_->progress;
    // Install on the offer and the error page, uninstall and cancel on the uninstall offer (and
    // on its failure page), done on the completion page.
    connect(ui_->installButton, &QAbstractButton::clicked, this, &Installer::install);
    connect(ui_->retryButton, &QAbstractButton::clicked, this, &Installer::install);
    connect(ui_->uninstallButton, &QAbstractButton::clicked, this, &Installer::uninstall);
    connect(ui_->cancelUninstallButton, &QAbstractButton::clicked, this, &Installer::cancelUninstall);
    connect(ui_->uninstallRetryButton, &QAbstractButton::clicked, this, &Installer::uninstall);
    connect(ui_->uninstallFailedCancelButton, &QAbstractButton::clicked, this, &Installer::cancelUninstall);
    connect(ui_->doneButton, &QAbstractButton::clicked, this, &Installer::done);
    // The error pages' general lines, shown again when a failure has no reason of its own.
    for (QLabel* label : {ui_->errorPageText, ui_->uninstallFailedPageText}) label->setProperty("generalText", label->text());
}

Installer::~Installer() {
    *alive_ = false;
    // alive_ is cleared first so callbacks already queued on the main queue skip their member
    // call. Plug-in objects still waiting for a reply are parked in gOrphans for the rest of the
    // process, because the plug-in may still call into them; installer_ is parked with them and
    // released here.
    if (!pending_.empty()) {
        if (!gOrphans) gOrphans = new std::vector<std::shared_ptr<setup::SetupBundleClient>>;
        for (auto& [operation, client] : pending_) gOrphans->push_back(client);
        if (installer_) gOrphans->push_back(installer_);
        installer_.reset();
    }
    delete view_.data();
}

// The bundle's path as the components name it, under the file-system root; a bundle outside the
// root is returned as the host path.
std::string Installer::mainBundlePath() {
    const std::string host = bundlePath().toStdString();
    std::string logical;
    if (fs::logicalPath(host, logical)) return logical;
    return host;
}

long Installer::bundleVersion(const std::string& bundle) {
    Value info = plist::readFile(bundle + "/Contents/Info.plist");
    // 0 when the Info.plist is unreadable, is not a dictionary or lacks CFBundleVersion, so a
    // missing bundle counts as the oldest build.
    if (!info.isDictionary() || info["CFBundleVersion"].isNull()) return 0;
    return long(info["CFBundleVersion"].intValue());
}

// False when the carried plug-in is newer than the installed agent, else the file check decides:
// plug-in build 120 against installed 118 gives false, 120 against 120 goes on to the files, and
// no installed agent counts as build 0.
bool Installer::isInstalledAndValid() {
    // 1. The plug-in this application carries.
    const long pluginBuild = bundleVersion(mainBundlePath() + "/Contents/Resources/" + kPluginResource);
    // 2. The installed agent.
    const long installedBuild = fs::exists(kAgentBundle) ? bundleVersion(kAgentBundle) : 0;
    // 3.
    if (pluginBuild > installedBuild) return false;
    // 4.
    return hasRequiredFiles();
}

bool Installer::hasRequiredFiles() {
    // The daemon's job file, then the daemon and the agent bundle, each name formatted into
    // kSupportFolder; the first missing one gives false.
    if (!fs::exists(kDaemonJobFile)) return false;
    for (const char* name : {"TelvoServerDaemon", "TelvoServerAgent.app"})
        if (!fs::exists(format(kSupportFolder, name))) return false;
    return true;
}

void Installer::selectPage(int page) { tabs_->setCurrentIndex(page); }

void Installer::showInstall() { selectPage(InstallPage); }
void Installer::showUninstall() { selectPage(UninstallPage); }
void Installer::showError() { selectPage(ErrorPage); }

void Installer::showReason() {
    // Both error pages get the same text: reason_ when a failure set one, else the label's own
    // text saved as "generalText" by the constructor.
    for (QLabel* label : {ui_->errorPageText, ui_->uninstallFailedPageText})
        label->setText(reason_.empty() ? label->property("generalText").toString() : QString::fromStdString(reason_));
}

// The reason is set before the page switches, so the page appears with its final text; only
// install failures are passed on to the delegate.
void Installer::installFailed() {
    showReason();
    showError();
    if (delegate_) delegate_->installFailed();
}

void Installer::uninstallFailed() {
    showReason();
    selectPage(UninstallFailedPage);
}

void Installer::done() {
    if (delegate_) delegate_->installSuceeded();
}

void Installer::cancelUninstall() {
    if (delegate_) delegate_->uninstallCancelled();
}

void Installer::startAnimation() {
    // A busy bar: no range.
    progress_->setRange(0, 0);
    animating_ = true;
}

void Installer::stopAnimation() {
    // (0,1) with value 0 leaves the busy mode of startAnimation's (0,0) and shows an empty bar.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    animating_ = false;
}

// A set terminate_ hook replaces quitting; otherwise quit is queued, so the handler that called
// terminate() returns before the event loop ends.
void Installer::terminate() {
    if (terminate_) {
        terminate_();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

bool Installer::loadInstaller(bool logLines) {
    // Cleared so a reason left by an earlier attempt does not show on this one; each false return
    // below sets a new one.
    reason_.clear();
    // Every component names this bundle by its path under the file-system root: a copy outside
    // it cannot be reached by them (nor its plug-in by this process).
    const std::string host = bundlePath().toStdString();
    std::string logical;
    // fs::logicalPath fails for a host path outside the root; the log names where the plug-in
    // would then be found, resolved under the root.
    if (!fs::logicalPath(host, logical)) {
        SystemLog("The application bundle %@ lies outside the file-system root %@ (TELVO_ROOT): its plug-in would be %@",
                  host, fs::root(), fs::resolve(host + "/Contents/Resources/" + kPluginResource));
        reason_ = format("This copy of Telvo Server lies outside the file-system root it runs on (%@): install from a copy "
                         "inside it, or run it without TELVO_ROOT.",
                         fs::root());
        return false;
    }
    ErrorPtr error;
    setup::SetupBundlePlugin plugin = setup::loadSetupBundle(logical, &error);
    if (logLines) SystemLog("%@", "Initiating installer class");
    if (!plugin) {
        const std::string detail = error ? error->message : std::string("unknown error");
        SystemLog("The setup plug-in was not loaded: %@", detail);
        const Value info = plist::readFile(logical + "/Contents/Resources/" + kPluginResource + "/Contents/Info.plist");
        // The reason depends on what went wrong: no readable plug-in Info.plist, a loader message
        // containing "is not the maker's signed", or any other load failure.
        if (!info.isDictionary())
            reason_ = "This copy of Telvo Server has no readable setup plug-in (Contents/Resources/SetupBundle.bundle): "
                      "install from a complete copy.";
        else if (detail.find("is not the maker's signed") != std::string::npos)
            reason_ = "This copy of Telvo Server is not signed by its maker, so its setup plug-in is refused: install "
                      "from a signed copy.";
        else
            reason_ = "The setup plug-in of this copy of Telvo Server cannot be loaded: install from a complete copy.";
        return false;
    }
    auto client = std::make_shared<setup::SetupBundleClient>(plugin);
    // An invalid client is dropped here, and installer_ keeps whatever it held before.
    if (!client->valid()) {
        SystemLog("%@", "The setup plug-in made no installer");
        reason_ = "The setup plug-in of this copy of Telvo Server cannot be loaded: install from a complete copy.";
        return false;
    }
    // Later requests go to this object, and pendingReply stores it with each operation.
    installer_ = client;
    return true;
}

void Installer::install() {
    // 1.
    startAnimation();
    selectPage(InstallingPage);
    // 2. Page 1 is drawn before the plug-in is loaded.
    if (KXRVersions::sharedVersions().mountainLion()) {
        std::weak_ptr<bool> alive = alive_;
        dispatch::Queue::main()->after(kPluginStartDelay, [this, alive] {
            auto live = alive.lock();
            if (live && *live) pluginInstall();
        });
        return;
    }
    // Without that version check, the tool-based route runs at once, in this call.
    legacyRoute(false);
}

void Installer::pluginInstall() {
    SystemLog("%@", "Starting installation");
    const std::string application = mainBundlePath();
    SystemLog("%@ - %@", "Installer bundle", application + "/Contents/Resources/" + kPluginResource);
    // loadInstaller has set reason_; the busy bar stops before installFailed shows it.
    if (!loadInstaller(true)) {
        stopAnimation();
        installFailed();
        return;
    }
    installer_->setCurrentLocation(application);
    SystemLog("%@ - %@", "Installing from path", application);
    // The reply comes through pendingReply, so pluginInstallFinished runs on the main queue with
    // this operation's number.
    installer_->xpcInstallFromPath(application, pendingReply(&Installer::pluginInstallFinished));
}

std::function<void(long)> Installer::pendingReply(void (Installer::*finished)(uint64_t, long)) {
    // operation_ always holds the newest number, which takeReply compares against; the current
    // installer_ is stored under it so the reply still reaches that plug-in object after a later
    // load replaces installer_.
    const uint64_t operation = ++operation_;
    pending_[operation] = installer_;
    std::weak_ptr<bool> alive = alive_;
    return [this, alive, operation, finished](long value) {
        // On the plug-in's queue (or here, for a refused authorization): to the main queue.
        dispatch::Queue::main()->async([this, alive, operation, value, finished] {
            auto live = alive.lock();
            if (live && *live) (this->*finished)(operation, value);
        });
    };
}

std::shared_ptr<setup::SetupBundleClient> Installer::takeReply(uint64_t operation, long value) {
    auto it = pending_.find(operation);
    // An operation not in pending_ has already been answered and gets nullptr.
    if (it == pending_.end()) return nullptr;
    std::shared_ptr<setup::SetupBundleClient> client = it->second;
    pending_.erase(it);
    // For example, an install sent as operation 3 and retried as 4: a reply for 3 is late, so it
    // is logged, its client is destroyed if it failed, and nullptr is returned, which leaves the
    // pages to operation 4.
    const bool late = operation != operation_;
    // An operation the user started again meanwhile: its pages belong to the newer one.
    if (late) SystemLog("A reply (%ld) of an earlier operation came late", value);
    // A failed operation's plug-in object has nothing more to do.
    if (value == -1) client->destroy();
    return late ? nullptr : client;
}

void Installer::pluginInstallFinished(uint64_t operation, long value) {
    std::shared_ptr<setup::SetupBundleClient> client = takeReply(operation, value);
    if (!client) return;
    if (value == -1) {
        SystemLog("%@", "Installer finished with error");
        installFailed();
        stopAnimation();
        return;
    }
    SystemLog("%@", "Installer succeeded");
    SystemLog("%@", "Touching new bundle");
    const std::string location = client->installLocation();
    touch(location);
    // Reply 2 makes this copy launch the installed one after kRelaunchDelay and quit; any other
    // success value shows the completion page.
    if (value == 2) {
        SystemLog("%@", "Launching new bundle");
        ErrorPtr error;
        if (workspace::launchApplication(location, kRelaunchDelay, &error)) {
            stopAnimation();
            terminate();
            return;
        }
        // The copy is in place but cannot start: this one stays, with the completion page.
        SystemLog("The new copy at %@ cannot be started: %@", location, error ? error->message : std::string());
    }
    selectPage(DonePage);
    stopAnimation();
}

void Installer::uninstall() {
    if (!KXRVersions::sharedVersions().mountainLion()) {
        legacyRoute(true);
        return;
    }
    if (!loadInstaller(false)) {
        uninstallFailed();
        return;
    }
    // Uninstall shows no busy bar; a failed load goes straight to the uninstall failure page with
    // reason_.
    installer_->xpcUninstallWithBundle(mainBundlePath(), pendingReply(&Installer::pluginUninstallFinished));
}

void Installer::pluginUninstallFinished(uint64_t operation, long value) {
    std::shared_ptr<setup::SetupBundleClient> client = takeReply(operation, value);
    if (!client) return;
    if (value == -1) {
        uninstallFailed();
        return;
    }
    // A successful uninstall ends the application.
    terminate();
}

void Installer::legacyRoute(bool uninstalling) {
    reason_.clear();
    // Install failures also stop the busy bar that install() started; uninstall never started one.
    auto fail = [this, uninstalling] {
        if (uninstalling) {
            uninstallFailed();
        } else {
            stopAnimation();
            installFailed();
        }
    };
    // 1. A bounded number of tries while the reference is denied.
    az::AuthorizationRef authorization = nullptr;
    az::OSStatus status = az::errAuthorizationDenied;
    // Retries only while the answer is errAuthorizationDenied, at most kAuthorizationCreateTries
    // times; any other error ends the loop at once and is reported below.
    for (int i = 0; i < kAuthorizationCreateTries && status == az::errAuthorizationDenied; ++i)
        status = az::AuthorizationCreate(nullptr, az::kAuthorizationFlagDefaults, &authorization);
    if (status != az::errAuthorizationSuccess) {
        SystemLog("No authorization reference: %@", az::statusMessage(status));
        fail();
        return;
    }
    // 2.
    status = az::AuthorizationCopyRights(authorization, {az::kAuthorizationRightExecute}, az::kAuthorizationFlagsAskUser);
    // The user may refuse or cancel; from here on, every path out frees the reference.
    if (status != az::errAuthorizationSuccess) {
        SystemLog("The administrator right was not granted: %@", az::statusMessage(status));
        az::AuthorizationFree(authorization, az::kAuthorizationFlagDefaults);
        fail();
        return;
    }
    // 3.
    runLaunchctl({"unload", "-w", "-S", "Aqua", kAgentJobFile});
    // 4.
    const std::string tool = bundlePath().toStdString() + "/Contents/Resources/" + kLegacyTool;
    // Stays -1 when the tool did not run, and the log shows it so.
    int exitStatus = -1;
    std::vector<std::string> arguments;
    if (uninstalling) arguments.push_back("uninstall");
    status = az::AuthorizationExecuteWithPrivilegesAndWait(authorization, tool, arguments, &exitStatus);
    // Needs both the privileged launch and a zero exit status.
    const bool ran = status == az::errAuthorizationSuccess && exitStatus == 0;
    if (!ran)
        SystemLog("%@ did not finish: %@, exit status %d", kLegacyTool,
                  status == az::errAuthorizationSuccess ? std::string("ran") : std::string(az::statusMessage(status)), exitStatus);
    // 5.
    if (uninstalling) {
        az::AuthorizationFree(authorization, az::kAuthorizationFlagDefaults);
        // The agent was unloaded before the tool ran, so it is loaded again only when the
        // uninstall failed.
        if (!ran) {
            // Nothing said it was removed: the agent runs again.
            runLaunchctl({"load", "-w", "-S", "Aqua", kAgentJobFile});
            uninstallFailed();
            return;
        }
        terminate();
        return;
    }
    // For an install, the agent is loaded again whether or not the tool succeeded, and only then
    // is the reference freed.
    runLaunchctl({"load", "-w", "-S", "Aqua", kAgentJobFile});
    az::AuthorizationFree(authorization, az::kAuthorizationFlagDefaults);
    if (!ran) {
        fail();
        return;
    }
    const std::string application = mainBundlePath();
    // A copy already under /Applications keeps running with the completion page; any other copy
    // starts kInstalledApplication, then moves itself to the Trash.
    if (beginsWith(application, "/Applications")) {
        stopAnimation();
        selectPage(DonePage);
        return;
    }
    ErrorPtr error;
    // When the installed copy cannot start, this copy keeps running and is not moved.
    if (!workspace::launchApplication(kInstalledApplication, kRelaunchDelay, &error)) {
        SystemLog("The new copy at %@ cannot be started: %@", kInstalledApplication, error ? error->message : std::string());
        stopAnimation();
        selectPage(DonePage);
        return;
    }
    std::string trash;
    if (!userTrash(trash)) {
        SystemLog("%@ is not a folder of this user: the old copy stays at %@", trash, application);
    } else {
        Value info = plist::readFile(application + "/Contents/Info.plist");
        // The short version is rounded through float, then formatted with two decimals, so "1.2"
        // names "Telvo Server (1.20).app".
        const double version = double(float(info["CFBundleShortVersionString"].doubleValue()));
        const std::string target = temporaryCopyNameForPath(trash + "/" + format("Telvo Server (%.2f).app", version));
        // temporaryCopyNameForPath returns an existing name only when every numbered name is
        // taken, which this test catches; the move then starts as a detached child after
        // kTrashDelay while terminate() ends this process, and a copy under /Xcode is copied
        // rather than moved.
        if (fs::exists(target))
            SystemLog("No free name in %@: the old copy stays at %@", trash, application);
        else if (!moveLater(fs::resolve(application), fs::resolve(target), beginsWith(application, "/Xcode"), kTrashDelay))
            SystemLog("Could not start moving %@ to %@", application, target);
    }
    stopAnimation();
    terminate();
}

// Returns path itself when nothing is there, else the first free name with " 2", " 3" and on
// before the extension: if "/t/Telvo Server (1.20).app" is taken, the result is "/t/Telvo Server
// (1.20) 2.app".
std::string Installer::temporaryCopyNameForPath(const std::string& path) {
    // 1. Base and extension of the last component.
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    std::string base = path, extension;
    // A dot right after the last slash, as in "/t/.Trash", starts the name and is not an
    // extension, so such a path keeps its whole name as the base.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
        base = path.substr(0, dot);
        extension = path.substr(dot + 1);
    }
    auto join = [&extension](const std::string& stem) { return extension.empty() ? stem : stem + "." + extension; };
    // 2.
    std::string candidate = join(base);
    if (!fs::exists(candidate)) return candidate;
    // 3.
    for (int n = 2; n <= 999999; ++n) {
        candidate = extension.empty() ? format("%@ %d", base, n) : format("%@ %d.%@", base, n, extension);
        if (!fs::exists(candidate)) return candidate;
    }
    // When every number up to 999999 is taken, the last candidate is returned although it exists.
    return candidate;
}

}  // namespace telvo::app
