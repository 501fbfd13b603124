// One install or uninstall through the privileged helper.
#include "setup/SetupBundleInstaller.h"

#include <cstdio>
#include <cstdlib>
#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "helper/HelperMessage.h"
#include "helper/InstalledApplication.h"
#include "helper/LegacySetupLists.h"
#include "helper/ToolRun.h"
#include "helper/ToolTable.h"
#include "platform/codesign/ElfSection.h"
#include "platform/fs/Root.h"
#include "platform/launchd/ServiceManagement.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::setup {

namespace {

constexpr const char* kHelperOperation = "processCommand:reply:";

#define INSTALLER_LOG(text) installerLog(__func__, __LINE__, (text))

std::optional<long long> embeddedHelperVersion(const std::string& program) {
    ErrorPtr error;
    Value info = codesign::readEmbeddedPropertyListFromFile(program, codesign::kInfoSectionName, &error);
    if (!info.isDictionary()) return std::nullopt;
    return helper::bundleVersion(info);
}

std::string dropComponents(std::string path, int count) {
    while (count-- > 0) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) return {};
        path.erase(slash);
    }
    return path;
}

// The home folder as the components (and the helper) name it: a program started by launchd
// gets the passwd entry's folder as HOME, which is a host path when the file-system root is
// not "/".
std::string homeFolder() {
    const std::string home = fs::expandTilde("~");
    std::string logical;
    if (fs::root() != "/" && fs::logicalPath(home, logical)) return logical;
    return home;
}

void runLaunchctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{helper::hostTool("/bin/launchctl")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    helper::spawnAndWait(argv);
}

}  // namespace

void installerLog(const char* function, int line, const std::string& text) {
    SystemLog("%@", text);
    DDLog::log(true, 31, DDLogFlagInfo, 0, __FILE__, function, line, std::any(), "%@", text);
}

SetupBundleInstaller::SetupBundleInstaller()
    : queue(dispatch::Queue::createSerial("installerqueue")),
      xpcQueue(dispatch::Queue::createSerial("installerxpcqueue")) {
    state_->owner = this;
    auto manager = std::make_shared<DDLogFileManagerDefault>(fs::expandTilde(kLogFolder));
    manager->setMaximumNumberOfLogFiles(7);
    fileLogger = std::make_shared<DDFileLogger>(manager);
    fileLogger->setRollingFrequency(315360000);
    fileLogger->setMaximumFileSize(10485760);
    DDLog::addLogger(fileLogger);
}

SetupBundleInstaller::~SetupBundleInstaller() {
    {
        // A "finish" answered after this point is cancelled.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->owner = nullptr;
        state_->replied = true;
    }
    // An installer dropped without destroy() does not keep its authorization.
    destroy();
    if (connection_) {
        connection_->setInterruptionHandler(nullptr);
        connection_->setInvalidationHandler(nullptr);
    }
}

bool SetupBundleInstaller::isHelperInstalled(const std::string& path) {
    Value job = launchd::SMJobCopyDictionary(launchd::kSMDomainSystemLaunchd, kHelperLabel);
    if (!job.isDictionary()) return false;
    const Value& arguments = job["ProgramArguments"];
    if (!arguments.isArray() || arguments.array().empty() || !arguments.array()[0].isString()) return false;
    std::optional<long long> installed = embeddedHelperVersion(arguments.array()[0].string());
    std::optional<long long> offered =
        embeddedHelperVersion(path + "/Contents/Library/LaunchServices/" + std::string(kHelperLabel));
    return installed && offered && *installed == *offered;
}

bool SetupBundleInstaller::authorizeHelper(const char* right) {
    using namespace authorization;
    AuthorizationRights rights{right};
    if (auth) {
        AuthorizationFree(auth, kAuthorizationFlagDefaults);
        auth = nullptr;
    }
    OSStatus status = AuthorizationCreate(&rights, kAuthorizationFlagsAskUser, &auth);
    if (status != errAuthorizationSuccess) {
        char line[96];
        std::snprintf(line, sizeof line, "Failed to create AuthorizationRef. Error code: %ld", long(status));
        INSTALLER_LOG(line);
        return false;
    }
    return true;
}

bool SetupBundleInstaller::startHelper() {
    ErrorPtr error;
    bool blessed = launchd::SMJobBless(launchd::kSMDomainSystemLaunchd, kHelperLabel, auth, &error);
    // Not looked at by the callers: a refused blessing shows up as a failed connection. Logged.
    if (!blessed) SystemLog("SMJobBless: %@", error ? error->message : std::string("failed"));
    return blessed;
}

std::optional<Bytes> SetupBundleInstaller::encryptDictionary(const helper::HelperCommand& command) const {
    return helper::encodeHelperMessage(command);
}

std::string SetupBundleInstaller::currentAppLocation() const {
    // The helper finds the same place for an update (of root's applications only).
    return helper::installedApplicationPath(false);
}

void SetupBundleInstaller::loadAgent() { runLaunchctl({"load", "-w", "-S", "Aqua", kAgentJobFile}); }

void SetupBundleInstaller::unloadAgent() {
    if (fs::exists(kAgentJobFile)) runLaunchctl({"unload", "-S", "Aqua", kAgentJobFile});
}

std::vector<helper::HelperCommand> SetupBundleInstaller::installList(const std::string& application, bool& copied) {
    std::vector<helper::HelperCommand> list = helper::legacyInstallList(bundle);
    for (auto& c : list) {
        if (c.command() != "config") continue;
        const std::string log = c.text("log");
        c.set("log", Value(log.rfind("~/", 0) == 0 ? homeFolder() + log.substr(1) : log));
    }
    copied = false;
    installLocation = currentAppLocation();
    if (currentLocation && currentLocation->rfind("/Applications", 0) == 0) return list;
    INSTALLER_LOG("install path " + installLocation);
    INSTALLER_LOG("current app path " + currentLocation.value_or("(null)"));
    // The copy replaces the one in place in one step; the installed application is root's,
    // since others run it too. No "chmod": the application's seal covers the mode of every
    // file in it, so the copy keeps them (its folders and programs are 755 already).
    list.push_back(helper::HelperCommand::make("copy", {{"file", Value(application)},
                                                        {"dest", Value(installLocation)},
                                                        {"chown", Value("root")}}));
    copied = true;
    return list;
}

std::vector<helper::HelperCommand> SetupBundleInstaller::uninstallList() {
    std::vector<helper::HelperCommand> list = helper::legacyUninstallList();
    // What a first install placed for polkit.
    for (const char* placed : {authorization::kPolicyInstallPath, authorization::kTrampolinePath})
        list.push_back(helper::HelperCommand::make("remove", {{"file", Value(placed)}}));
    installLocation = currentAppLocation();
    // Into the user's Trash (".Trash"), and only what is there.
    if (fs::exists(installLocation))
        list.push_back(helper::HelperCommand::make(
            "trash", {{"file", Value(installLocation)}, {"dest", Value(homeFolder() + "/.Trash")}}));
    return list;
}

void SetupBundleInstaller::replyNow(const Reply& reply, long value) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->replied) return;
        state_->replied = true;
    }
    if (reply) reply(value);
}

void SetupBundleInstaller::queueReply(const Reply& reply, long value) {
    std::shared_ptr<State> state = state_;
    queue->async([state, reply, value] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->replied) return;
            state->replied = true;
        }
        if (reply) reply(value);
    });
}

bool SetupBundleInstaller::sendCommands(const helper::HelperCommand& finish, std::function<void()> finished,
                                        const Reply& reply, const char* finalizeLine) {
    connection_ = xpc::Connection::connectToService(kHelperLabel, xpc::Connection::kPrivileged);
    if (!connection_) {
        queueReply(reply, -1);
        return false;
    }
    std::weak_ptr<xpc::Connection> weak = connection_;
    std::shared_ptr<State> state = state_;
    dispatch::QueuePtr replies = queue;
    // An interrupted connection would connect to whatever helper answers next: it ends there,
    // before any call queued behind the interruption is sent.
    connection_->setReconnectsAfterInterruption(false);
    // The helper as this plug-in sees it: its one operation, the encrypted command and a reply.
    auto helperInterface = std::make_shared<xpc::Interface>("HelperToolProtocol");
    helperInterface->add({kHelperOperation, {xpc::ArgType::Data}, true, nullptr});
    connection_->setRemoteObjectInterface(helperInterface);
    auto failed = [state, replies, reply](bool) {
        replies->async([state, reply] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->replied) return;
                state->replied = true;
            }
            if (reply) reply(-1);
        });
    };
    connection_->setInterruptionHandler([failed] { failed(true); });
    connection_->setInvalidationHandler([failed] { failed(false); });
    connection_->resume();
    while (!commands.empty()) {
        helper::HelperCommand command = commands.front();
        commands.erase(commands.begin());
        std::optional<Bytes> message = encryptDictionary(command);
        if (!message) continue;
        connection_->call(kHelperOperation, {Value(*message)}, [](const Value&) {});
    }
    if (finalizeLine) INSTALLER_LOG(finalizeLine);
    std::optional<Bytes> message = encryptDictionary(finish);
    if (!message) {
        queueReply(reply, -1);
        return false;
    }
    connection_->call(kHelperOperation, {Value(*message)}, [weak, replies, state, reply, finished](const Value& answer) {
        if (auto c = weak.lock()) {
            c->setInterruptionHandler([] {});
            c->setInvalidationHandler([] {});
        }
        // Only the empty text says the list ran; a count of failed steps, or anything else, fails.
        bool ran = answer.isString() && answer.string().empty();
        replies->async([state, reply, finished, ran, answer] {
            if (!ran) {
                installerLog(__func__, __LINE__, "The helper reported failed steps: " + answer.stringValue());
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->replied) return;
                state->replied = true;
            }
            if (!ran) {
                if (reply) reply(-1);
                return;
            }
            finished();
        });
    });
    return true;
}

void SetupBundleInstaller::xpcInstallFromPath(const std::string& path, Reply reply) {
    INSTALLER_LOG("Starting XPC Install");
    bundle = path + "/Contents/Resources/SetupBundle.bundle";
    const bool installed = isHelperInstalled(path);
    if (!installed) INSTALLER_LOG("installing helper");
    // The helper runs an install for the application only with an administrator's consent,
    // which it finds kept for this process: asked here, once (the blessing uses the same).
    // The agent's update asks nobody: the helper then runs only the update to a newer build.
    if (!installed || !excludeAgent) {
        if (!authorizeHelper()) {
            INSTALLER_LOG("auth error");
            replyNow(reply, -1);
            return;
        }
    }
    if (!installed) startHelper();
    bool copied = false;
    commands = installList(dropComponents(bundle, 3), copied);
    INSTALLER_LOG("Running install commands");
    std::shared_ptr<State> state = state_;
    auto finished = [state, reply, copied] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            SetupBundleInstaller* self = state->owner;
            if (state->replied || !self) return;
            INSTALLER_LOG("Installation finished");
            if (!self->excludeAgent) {
                INSTALLER_LOG("Reloading launch agent");
                self->unloadAgent();
                self->loadAgent();
            }
            INSTALLER_LOG("Sending install reply");
            state->replied = true;
        }
        if (reply) reply(copied ? 2 : 1);
    };
    helper::HelperCommand finish = helper::HelperCommand::make("finish", {{"reply", Value(true)}});
    sendCommands(finish, finished, reply, "Running finalize command");
}

void SetupBundleInstaller::xpcUninstallWithBundle(const std::string& path, Reply reply) {
    INSTALLER_LOG("Starting XPC Uninstall");
    bundle = path + "/Contents/Resources/SetupBundle.bundle";
    unloadAgent();
    // The right to remove, not the one to install: the helper asks about this process for the
    // right the uninstall list needs, and the launcher's bless and remove take it too.
    if (!authorizeHelper(authorization::kRightUninstall)) {
        SystemLog("auth error");
        // Nothing was removed: the agent runs again.
        loadAgent();
        replyNow(reply, -1);
        return;
    }
    // The system instance notes the right for this process now, while our polkit actions are
    // there: the list takes them away before the helper's job is removed.
    authorization::OSStatus noted =
        launchd::askSystemInstanceForRight(authorization::kRightUninstall, false);
    if (noted != authorization::errAuthorizationSuccess)
        SystemLog("the system instance did not note the right: %@", authorization::statusMessage(noted));
    if (!isHelperInstalled(path)) startHelper();
    commands = uninstallList();
    std::shared_ptr<State> state = state_;
    auto finished = [state, reply] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            SetupBundleInstaller* self = state->owner;
            if (state->replied || !self) return;
            // The helper's job goes with its program, before the reply.
            ErrorPtr error;
            if (!launchd::SMJobRemove(launchd::kSMDomainSystemLaunchd, kHelperLabel, self->auth, true, &error))
                SystemLog("SMJobRemove: %@", error ? error->message : std::string("failed"));
            state->replied = true;
        }
        if (reply) reply(1);
    };
    // A failed uninstall leaves the agent running. Called once the reply was claimed: the
    // owner is looked up again, it may be gone by now.
    Reply failedOrDone = [state, reply](long value) {
        if (value == -1) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->owner) state->owner->loadAgent();
        }
        if (reply) reply(value);
    };
    helper::HelperCommand finish =
        helper::HelperCommand::make("finish", {{"reply", Value(true)}, {"cleanup", Value(true)}});
    sendCommands(finish, finished, failedOrDone, nullptr);
}

void SetupBundleInstaller::destroy() {
    if (auth) authorization::AuthorizationFree(auth, authorization::kAuthorizationFlagDefaults);
    auth = nullptr;
}

}  // namespace telvo::setup
