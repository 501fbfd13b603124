/*
 * Runs the agent on the main queue. At launch it opens the XPC listener, configures the shared
 * update engine, clears earlier downloads, answers distributed version requests and schedules the
 * first update check. Each accepted XPC connection is wrapped in a TVSAgentXPCConnection that
 * answers version: and reports its end back through removeConnection. The update engine calls back
 * into the delegate methods, which either tell the user or verify a download and install it
 * through the plug-in installer, then exit. Blocks the delegate schedules hold only a weak
 * reference to alive_ and do nothing once the destructor has set it false.
 */
#include "agent/AppDelegate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/DownloadCheck.h"
#include "foundation/KXRVersions.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/DistributedNotificationListener.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/Format.h"
#include "platform/values/PropertyList.h"
#include "platform/workspace/Workspace.h"
#include "platform/xpc/Interface.h"
#include "update/HttpTransfer.h"

namespace telvo::agent {
namespace {

// Seconds until the next check after a failure. armTimer cancels the daily timer, so this one-hour
// retry replaces it until the next check re-arms the daily interval.
constexpr double kRetryAfterFailure = 3600;
// Seconds the agent waits after telling of a successful install before it exits with status 1.
constexpr double kExitAfterInstall = 5;

// Accepts every connection. It wraps the connection, copies the owner's version and build into it
// and starts it at once; the owner's list is appended to later, on the main queue.
struct ListenerBridge : xpc::ListenerDelegate {
    AppDelegate* owner;
    std::weak_ptr<bool> alive;
    ListenerBridge(AppDelegate* o, std::weak_ptr<bool> a) : owner(o), alive(std::move(a)) {}
    bool shouldAcceptNewConnection(xpc::Listener&, const xpc::ConnectionPtr& newConnection) override {
        auto wrapper = std::make_shared<TVSAgentXPCConnection>();
        wrapper->connection = newConnection;
        wrapper->delegate = owner;
        wrapper->version = owner->version;
        wrapper->build = owner->build;
        // The list of connections lives on the main queue.
        std::weak_ptr<bool> a = alive;
        AppDelegate* o = owner;
        // If the delegate is gone by the time this runs, the wrapper is not kept in the list but
        // still serves its client.
        dispatch::Queue::main()->async([a, o, wrapper] {
            auto living = a.lock();
            if (living && *living) o->connections.push_back(wrapper);
        });
        wrapper->start();
        return true;
    }
};

// True when the name has a last dot that is not its first character and a bundle-kind suffix. E.g.
// "Tools.app" is a package, while ".app" and "Tools" are not; walkApplications does not descend
// into packages.
bool hasPackageExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = name.substr(dot + 1);
    return ext == "app" || ext == "bundle" || ext == "pkg" || ext == "framework" || ext == "plugin";
}

// Collects, depth-first in sorted name order, the paths of entries whose name starts with the
// product prefix. It descends only into plain directories (lstat means symlinks are not followed)
// and stops below depth 16, so 17 levels counting the start are read. Hidden entries are skipped;
// an unreadable folder adds nothing.
void walkApplications(const std::string& folder, int depth, std::vector<std::string>& found) {
    if (depth > 16) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        // A match is recorded whether it is a file, folder or package; currentAppLocation decides
        // from its Info.plist whether it is the application.
        if (name.rfind("Telvo Server", 0) == 0) found.push_back(path);
        struct stat st;
        if (!hasPackageExtension(name) && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            walkApplications(path, depth + 1, found);
    }
}

}  // namespace

// Must be called on a wrapper owned by a shared_ptr: weak_from_this is empty otherwise, and the
// end handlers would then do nothing.
void TVSAgentXPCConnection::start() {
    auto interface = std::make_shared<xpc::Interface>("AgentProtocol");
    const float version = this->version;
    const int build = this->build;
    // version: replies with a two-element array: the version widened to double, then the build.
    interface->add({"version:", {}, true, [version, build](const ValueArray&, const xpc::Reply& reply) {
                        reply(Value(ValueArray{Value(double(version)), Value(build)}));
                    }});
    connection->setExportedInterface(interface);
    // The agent never calls its clients.
    connection->setRemoteObjectInterface(std::make_shared<xpc::Interface>("AgentClientProtocol"));
    std::weak_ptr<TVSAgentXPCConnection> weak = weak_from_this();
    // Both handlers log on the connection's queue and defer the rest to the main queue, where
    // connections is kept. The first of the two to run clears its own handler, drops the
    // connection and tells the delegate. The second finds connection null and returns, so
    // removeConnection is called at most once per wrapper.
    auto ended = [weak](const char* line, bool interrupted) {
        SystemLog("%s", line);
        dispatch::Queue::main()->async([weak, interrupted] {
            auto self = weak.lock();
            if (!self || !self->connection) return;
            if (interrupted) self->connection->setInterruptionHandler(nullptr);
            else self->connection->setInvalidationHandler(nullptr);
            self->connection.reset();
            if (self->delegate) self->delegate->removeConnection(self);
        });
    };
    connection->setInterruptionHandler([ended] { ended("interruptionHandler", true); });
    connection->setInvalidationHandler([ended] { ended("invalidationHandler", false); });
    connection->resume();
}

// exitProcess defaults to ending the process through the main loop and may be replaced before
// launch.
AppDelegate::AppDelegate() : alive_(std::make_shared<bool>(true)) {
    exitProcess = [](int status) { dispatch::MainLoop::exitProcess(status); };
}

// The flag is cleared first so already queued blocks do nothing; then the timer, request listener,
// XPC listener and connections are shut. Each connection's delegate is cleared so its end handler
// cannot call back into this object.
AppDelegate::~AppDelegate() {
    *alive_ = false;
    if (updateTimer) updateTimer->cancel();
    requests_.reset();
    if (listener) listener->invalidate();
    for (auto& c : connections) {
        c->delegate = nullptr;
        if (c->connection) c->connection->invalidate();
    }
    // The shared engine is left alone if some other delegate has been set on it since.
    if (engine && engine->delegate == this) engine->delegate = nullptr;
}

// Lazily takes the shared engine unless one was set. It may return null, and every caller checks
// for that.
update::UpdateCheckerCore* AppDelegate::checker() {
    if (!engine) engine = update::UpdateCheckerCore::sharedUpdateChecker();
    return engine;
}

void AppDelegate::applicationDidFinishLaunching() {
    SystemLog("Loading telvo server agent");
    SystemLog("Telvo Server Agent version %.2f (%d)", double(version), build);
    // Without the mountainLion() capability nothing else starts: no listener, no update checks and
    // no version answers.
    if (!KXRVersions::sharedVersions().mountainLion()) return;

    connections.clear();
    listener = xpc::Listener::create(settings.serviceName);
    listenerDelegate_ = std::make_shared<ListenerBridge>(this, alive_);
    listener->setDelegate(listenerDelegate_);
    // A listener that fails to resume is only logged; update checks still go ahead.
    if (ErrorPtr error = listener->resume()) SystemLog("Agent service not started: %@", error->description());

    update::UpdateCheckerCore* core = checker();
    if (core) {
        core->delegate = this;
        core->feed = settings.feed;
        core->appName = "Telvo Server";
        core->downloadOwner = kDownloadOwner;
        core->userInitiated = false;
        core->currentVersion = version;
        core->currentVersionBuild = build;
        core->preferencesDomain = "com.kestro.TelvoServer";
        core->installMode = 0;
    }
    if (!settings.caFile.empty()) update::setCAFile(settings.caFile);
    // Downloads an earlier run left (refused, cut short by an exit, or installed) are of no use;
    // the control application's, named alike, are not the agent's to remove.
    if (core) {
        // Uses the fixed owner mark, so downloads left by any agent version are found; the count
        // is logged only when something was removed.
        const int removed = update::UpdateCheckerCore::removeLeftDownloads(core->appName, core->downloadOwner);
        if (removed > 0) SystemLog("Removed %d earlier update downloads", removed);
    }

    notify::DistributedNotificationCenter::defaultCenter().postNotification(kAvailable);
    std::weak_ptr<bool> alive = alive_;
    requests_ = std::make_unique<notify::DistributedNotificationListener>(
        [this, alive](const notify::DistributedNotification& n) {
            if (n.name != kVersionRequest) return;
            dispatch::Queue::main()->async([this, alive] {
                auto living = alive.lock();
                if (living && *living) versionRequest();
            });
        },
        notify::DistributedNotificationListener::History::None);
    // One answer is posted at start without waiting for a request.
    versionRequest();

    // The first check runs after updateDelay (an hour by default); that check then arms the timer
    // for the next one.
    dispatch::Queue::main()->after(updateDelay, [this, alive] {
        auto living = alive.lock();
        if (living && *living) checkForUpdates();
    });
}

// Only one timer exists at a time. Cancelling the old one means a failure's retry replaces the
// daily schedule rather than adding to it.
void AppDelegate::armTimer(double seconds) {
    if (updateTimer) updateTimer->cancel();
    updateTimer = dispatch::Source::createTimer(dispatch::Queue::main());
    std::weak_ptr<bool> alive = alive_;
    updateTimer->setEventHandler([this, alive] {
        auto living = alive.lock();
        if (living && *living) checkForUpdates();
    });
    updateTimer->scheduleAfter(seconds);
    updateTimer->resume();
}

void AppDelegate::checkForUpdates() {
    // The timer is re-armed before the check, so a check whose result never arrives still has a
    // next one.
    armTimer(updateInterval);
    if (auto* core = checker()) core->checkForUpdates();
}

void AppDelegate::versionRequest() {
    // Posts {version, build}; the float version widens to double, so 3.03f is sent as about
    // 3.0299999.
    Value info{ValueDictionary{}};
    info.set("version", double(version));
    info.set("build", build);
    notify::DistributedNotificationCenter::defaultCenter().postNotification(kVersionResponse, info);
}

void AppDelegate::showUpdateNotification() {
    // Shows 0 when there is no engine; %.2f rounds, e.g. 3.04f prints as 3.04.
    const float version = checker() ? checker()->newVersion : 0;
    notifications_.setDelegate(this);
    notifications_.deliver("An Telvo Server update is available",
                           format("Telvo Server %.2f is now available. Click to update.", double(version)));
}

void AppDelegate::updateCheckerUpdatesAvailable(update::UpdateCheckerCore* core) {
    SystemLog("Update available %ld %ld", long(core->newVersionBuild), long(core->currentVersionBuild));
    // An update whose feed info has a "manual" key is only announced. Any other is downloaded and,
    // once complete, installed without asking.
    if (core->updateInfo.has("manual")) showUpdateNotification();
    else core->downloadUpdate();
}

void AppDelegate::updateCheckerNoUpdatesAvailable(update::UpdateCheckerCore* core) {
    SystemLog("No Updates %ld %ld", long(core->newVersionBuild), long(core->currentVersionBuild));
}

void AppDelegate::updateCheckerDownloadComplete(update::UpdateCheckerCore* core) {
    // An empty payload path means nothing installable came out of the download, so it is removed
    // and the user is told instead.
    const std::string path = core->payloadPath();
    if (!path.empty()) {
        installFromPath(path);
        return;
    }
    core->removeDownload();
    showUpdateNotification();
}

void AppDelegate::updateCheckerFailedWithError(update::UpdateCheckerCore*, ErrorPtr) {
    armTimer(kRetryAfterFailure);
}

void AppDelegate::installFromPath(const std::string& path) {
    // The offered build is what the download must match (0 without an engine). Every refusal below
    // and the failed-install path remove the download and fall back to telling the user.
    const int64_t offered = checker() ? checker()->newVersionBuild : 0;
    // Nothing of the download runs before it proved to be the maker's build that was offered.
    ErrorPtr why;
    if (!checkDownloadedApplication(path, offered, build, &why)) {
        SystemLog("Refusing the update at %@: %@", path, why ? why->message : "");
        discardDownload();
        showUpdateNotification();
        return;
    }
    // Without a factory no installer is made, and the update is refused like one whose plug-in
    // does not load.
    installer = installerFactory ? installerFactory(path, offered) : nullptr;
    if (!installer) {
        SystemLog("No setup plug-in could be loaded from %@", path);
        discardDownload();
        showUpdateNotification();
        return;
    }
    if (!installer->isHelperInstalled(path)) {
        SystemLog("helper not installed");
        discardDownload();
        showUpdateNotification();
        return;
    }
    installer->setExcludeAgent(true);
    std::weak_ptr<bool> alive = alive_;
    // The reply may come on any queue, so it is moved to the main queue. A value of -1 means
    // failure and any other value success. On success the installer is kept, the user is told, and
    // the process exits with status 1 after kExitAfterInstall seconds.
    installer->xpcInstallFromPath(path, [this, alive](long value) {
        dispatch::Queue::main()->async([this, alive, value] {
            auto living = alive.lock();
            if (!living || !*living) return;
            if (value == -1) {
                SystemLog("installation failed");
                if (installer) installer->destroy();
                discardDownload();
                showUpdateNotification();
                return;
            }
            SystemLog("installation successfull. Restarting self");
            auto* core = checker();
            notifications_.setDelegate(this);
            notifications_.deliver("Telvo Server has been updated",
                                   format("Telvo Server %.2f (%ld) is now installed.", double(core ? core->newVersion : 0),
                                          long(core ? core->newVersionBuild : 0)));
            dispatch::Queue::main()->after(kExitAfterInstall, [this, alive] {
                auto l = alive.lock();
                if (l && *l) exitProcess(1);
            });
        });
    });
}

void AppDelegate::discardDownload() {
    if (auto* core = checker()) core->removeDownload();
}

// Among the walked candidates, only those with the application's bundle identifier count, and the
// highest CFBundleVersion wins. On a tie, a path ending in the exact application name wins: two
// copies at 270 pick the exactly named one, while 271 beats both. Starting at -1 lets a copy with
// a missing version (read as 0) still be found.
std::string AppDelegate::currentAppLocation() {
    std::vector<std::string> candidates;
    walkApplications(fs::resolve("/Applications"), 0, candidates);
    std::string best;
    int64_t bestVersion = -1;
    for (const auto& path : candidates) {
        Value info = plist::readFile(path + "/Contents/Info.plist");
        if (info["CFBundleIdentifier"].stringValue() != "com.kestro.telvoserver") continue;
        const int64_t version = info["CFBundleVersion"].intValue();
        // 17 is the length of the exact-name suffix, counting the leading slash.
        const bool exactName = path.size() >= 17 && path.compare(path.size() - 17, 17, "/Telvo Server.app") == 0;
        if (version > bestVersion || (version == bestVersion && exactName)) {
            bestVersion = version;
            best = path;
        }
    }
    return best;
}

bool AppDelegate::userNotificationCenterShouldPresentNotification(UserNotificationCenter&, const std::string&) {
    return true;
}

void AppDelegate::userNotificationCenterDidActivateNotification(UserNotificationCenter&, const std::string&) {
    std::string location = currentAppLocation();
    // With no match, the bare bundle name is handed to the launcher.
    if (location.empty()) location = "Telvo Server.app";
    ErrorPtr error;
    if (workspace::launchApplication(location, 0, &error)) return;
    SystemLog("Could not start %@ (%@); opening %@", location, error ? error->message : "", settings.productPage);
    // The product page is opened only when launching fails; the logged error text may be empty.
    workspace::openURL(settings.productPage);
}

void AppDelegate::removeConnection(const std::shared_ptr<TVSAgentXPCConnection>& connection) {
    // Removes by pointer identity; a connection not in the list leaves it unchanged.
    connections.erase(std::remove(connections.begin(), connections.end(), connection), connections.end());
}

}  // namespace telvo::agent
