#include "helper/HelperService.h"

#include <algorithm>
#include <utility>
#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "foundation/logging/LogFolder.h"
#include "helper/BuildRecord.h"
#include "platform/fs/FileTree.h"
#include "helper/LegacySetupLists.h"
#include "helper/HelperController.h"
#include "helper/HelperMessage.h"
#include "helper/HelperStaging.h"
#include "helper/HelperTrash.h"
#include "helper/InstalledApplication.h"
#include "helper/LaunchedJob.h"
#include "helper/ListRight.h"
#include "platform/authorization/Authorization.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::helper {
using namespace fs;  // the descriptor-based file operations

namespace {

bool sameStep(const HelperCommand& a, const HelperCommand& b) {
    for (const char* key : {"command", "file", "dest", "chown", "chmod"})
        if (a.has(key) != b.has(key) || a.text(key) != b.text(key)) return false;
    if (a.command() == "sleep" && a.dictionary()["time"].doubleValue() != b.dictionary()["time"].doubleValue()) return false;
    return true;
}

}  // namespace

struct HelperService::Session {
    std::weak_ptr<xpc::Connection> connection;
    // The steps, held until "finish" (main queue only): the list is judged whole.
    std::vector<HelperCommand> held;
    bool listRefused = false;
    xpc::PeerCredentials peer;
    PeerUser user;
    std::atomic<int> failures{0};
    std::atomic<bool> ended{false};
    // Under the service's mutex: its list is judged or runs (from "finish" on); a newer
    // connection came meanwhile (this one is let go once the list ended).
    bool running = false;
    bool replaced = false;
    std::shared_ptr<DDFileLogger> logger;  // under the service's mutex
    std::unique_ptr<HelperStaging> staging;  // main queue only
    std::string who() const { return user.name + " (" + peer.description() + ")"; }
};

bool HelperService::askedConsent(const xpc::PeerCredentials& caller, const std::string& right, std::string& why) {
    using namespace authorization;
    // Never asks: the caller asked its administrator before it sent anything; the agent's
    // unattended update asks nobody and takes the update route.
    const OSStatus status = AuthorizationCheckCaller(caller, right, kAuthorizationFlagExtendRights);
    why = statusMessage(status);
    return status == errAuthorizationSuccess;
}

HelperService::HelperService(HelperController& controller, Settings settings)
    : controller_(controller), settings_(std::move(settings)) {}

HelperService::~HelperService() = default;

ErrorPtr HelperService::start() {
    controller_.setLogger([](const std::string& line) { DDLogInfo("%@", line); });
    controller_.listener = xpc::Listener::create(settings_.label);
    controller_.listener->setDelegate(shared_from_this());
    return controller_.listener->resume();
}

bool HelperService::shouldAcceptNewConnection(xpc::Listener&, const xpc::ConnectionPtr& connection) {
    const xpc::PeerCredentials peer = connection->peerCredentials();
    std::string why;
    if (!checkCaller(peer, settings_.rules, why)) {
        SystemLog("Refused the connection of %s: %s", peer.description(), why);
        return false;
    }
    auto session = std::make_shared<Session>();
    session->connection = connection;
    session->peer = peer;
    if (!lookUpPeerUser(peer.uid, session->user, why)) {
        SystemLog("Refused the connection of %s: %s", peer.description(), why);
        return false;
    }
    session->staging = std::make_unique<HelperStaging>(settings_.applicationRequirement, session->user.uid);

    std::weak_ptr<HelperService> weak = weak_from_this();
    auto interface = std::make_shared<xpc::Interface>("InstallerProtocol");
    interface->add({kOperation, {xpc::ArgType::Data}, true,
                    [weak, session](const ValueArray& arguments, const xpc::Reply& reply) {
                        if (auto self = weak.lock()) self->receive(session, arguments, reply);
                        else reply.withhold();
                    }});
    connection->setExportedInterface(interface);
    // The helper never calls its client.
    connection->setRemoteObjectInterface(std::make_shared<xpc::Interface>("InstallerClientProtocol"));
    // Each handler drops only its own connection, never a newer one.
    auto dropThis = [weak, session] {
        if (auto self = weak.lock()) self->drop(session);
    };
    connection->setInterruptionHandler(dropThis);
    connection->setInvalidationHandler(dropThis);

    SessionPtr previous;
    bool previousRuns = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = current_;
        current_ = session;
        controller_.connection = connection;
        // Checked steps run to their end whoever connects: the older session is let go
        // once they ended, and this one's messages wait their turn on the main queue.
        // Decided here, under the lock that "finish" takes too: a list either runs already
        // (and runs on) or never will.
        if (previous) {
            previous->replaced = true;
            previousRuns = previous->running;
        }
    }
    connection->resume();
    if (previousRuns) {
        SystemLog("%s connected while the checked steps of %s run: its messages wait until they have ended",
                  session->who(), previous->who());
    } else if (previous) {
        // Steps not yet checked, or none: the newer session replaces the older one.
        if (!previous->ended && !previous->held.empty())
            SystemLog("%s connected: the waiting steps of %s are dropped", session->who(), previous->who());
        end(previous);
        if (auto old = previous->connection.lock()) old->invalidate();
    }
    return true;
}

void HelperService::letGo(const SessionPtr& session) {
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session->running = false;
        replaced = session->replaced;
    }
    if (!replaced) return;
    end(session);
    if (auto old = session->connection.lock()) old->invalidate();
}

void HelperService::drop(const SessionPtr& session) {
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ == session) {
            current_.reset();
            controller_.connection.reset();
        }
        running = session->running;
    }
    if (running && !session->ended)
        SystemLog("The connection of %s ended while its checked steps run: they run to their end", session->who());
    end(session);
}

void HelperService::end(const SessionPtr& session) {
    if (session->ended.exchange(true)) return;
    removeLogger(session);
    // The staged copy goes once the messages queued before the end have been passed over.
    dispatch::Queue::main()->async([session] {
        if (session->staging) session->staging->remove();
    });
}

void HelperService::refuse(const SessionPtr& session, const std::string& why) {
    session->failures++;
    SystemLog("Refused a step of %s: %s", session->who(), why);
    DDLogInfo("Refused: %@", why);
}

bool HelperService::openLogger(const SessionPtr& session, const std::string& folderPath, std::string& why) {
    LogFolderPtr folder = LogFolder::open(folderPath, session->user.home, session->user.uid, session->user.gid, why);
    if (!folder) return false;
    auto manager = std::make_shared<DDLogFileManagerDefault>(folder);
    manager->setMaximumNumberOfLogFiles(7);
    auto logger = std::make_shared<DDFileLogger>(manager);
    logger->setRollingFrequency(315360000);
    logger->setMaximumFileSize(10485760);
    std::shared_ptr<DDFileLogger> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->ended) return true;
        previous = controller_.fileLogger;
        controller_.fileLogger = logger;
        session->logger = logger;
    }
    if (previous) DDLog::removeLogger(previous);
    DDLog::addLogger(logger);
    return true;
}

void HelperService::removeLogger(const SessionPtr& session) {
    std::shared_ptr<DDFileLogger> logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logger = std::move(session->logger);
        session->logger.reset();
        if (!logger || controller_.fileLogger != logger) return;
        controller_.fileLogger.reset();
    }
    DDLog::removeLogger(logger);
}

void HelperService::receive(const SessionPtr& session, const ValueArray& arguments, const xpc::Reply& reply) {
    if (session->ended) {
        reply.withhold();
        return;
    }
    std::string why;
    std::optional<HelperCommand> command =
        arguments.empty() ? std::nullopt : HelperController::decrypt(arguments[0].bytes(), why);
    if (arguments.empty()) why = "the message carries no data";
    if (!command) {
        SystemLog("Refused a message of %s: %s", session->who(), why);
        reply.withhold();
        return;
    }
    bool configured = true;
    if (command->command() == "config") {
        if (!permits(*command, session->user, why) || !openLogger(session, command->text("log"), why)) {
            refuse(session, why);
            configured = false;
        }
    }
    std::weak_ptr<HelperService> weak = weak_from_this();
    HelperCommand queued = *command;
    if (!configured) queued = HelperCommand::make("refused", {});
    if (command->has("reply")) queued.set("reply", Value(true));
    dispatch::Queue::main()->async([weak, session, queued, reply] {
        if (auto self = weak.lock()) self->run(session, queued, reply);
        else reply.withhold();
    });
}

void HelperService::run(const SessionPtr& session, HelperCommand command, const xpc::Reply& reply) {
    if (session->ended) {
        reply.withhold();
        return;
    }
    const std::string name = command.command();
    std::string why;
    auto sendReply = [&] {
        if (!command.has("reply")) {
            reply.withhold();
            return;
        }
        int failures = session->failures;
        reply(Value(failures == 0 ? std::string() : std::to_string(failures)));
    };
    if (name == "config" || name == "refused") {
        // "config" ran when it came; a refused one was counted then.
        sendReply();
        return;
    }
    if (name != "finish") {
        if (permits(command, session->user, why)) {
            session->held.push_back(command);
        } else {
            refuse(session, why);
            session->listRefused = true;
        }
        sendReply();
        return;
    }
    session->held.push_back(command);
    if (!runList(session)) {
        // Dropped for a newer connection before its list was judged: nothing ran, nothing to say.
        reply.withhold();
        letGo(session);
        return;
    }
    sendReply();
    removeLogger(session);
    letGo(session);
}

bool HelperService::checkUpdate(const SessionPtr& session, std::vector<HelperCommand>& steps, std::string& why) {
    for (const HelperCommand& step : steps) {
        if (!permitsUnasked(step, session->user, why)) return false;
    }
    // One application is the source of every copy.
    std::string application;
    for (const HelperCommand& step : steps) {
        if (step.command() != "copy") continue;
        const std::string from = outermostApplication(step.text("file"));
        if (application.empty()) application = from;
        if (from != application) {
            why = "the copies come from more than one application";
            return false;
        }
    }
    if (application.empty()) {
        why = "an update copies a new build, and these steps copy nothing";
        return false;
    }
    // Exactly the install list of that application, with at most its own copy onto the
    // installed application besides.
    std::vector<HelperCommand> expected = legacyInstallList(application + "/Contents/Resources/SetupBundle.bundle");
    expected.erase(expected.begin());  // "config", taken when it came
    std::vector<HelperCommand> rest;
    int applicationCopies = 0;
    const std::string installed = installedApplicationPath(true);
    for (const HelperCommand& step : steps) {
        if (step.command() == "copy" && isApplicationsCopyTarget(step.text("dest"))) {
            if (step.text("file") != application || ++applicationCopies > 1) {
                why = "an update copies only its own application into /Applications, once";
                return false;
            }
            if (step.text("dest") != installed) {
                why = "an update copies the application only onto the installed one, " + installed + ", not to " +
                      step.text("dest");
                return false;
            }
            continue;
        }
        rest.push_back(step);
    }
    bool same = rest.size() == expected.size();
    for (size_t i = 0; same && i < rest.size(); ++i) same = sameStep(rest[i], expected[i]);
    if (!same) {
        why = "the steps are not the install list of " + application;
        return false;
    }
    if (!stageSources(session, steps, why)) return false;
    const long build = session->staging->build();
    const long installedBuild = HelperStaging::installedBuild();
    const long highest = BuildRecord::highest();
    if (installedBuild < 0) {
        why = "nothing is installed that an update could replace";
        return false;
    }
    if (build <= installedBuild) {
        why = "build " + std::to_string(build) + " is not newer than the installed build " + std::to_string(installedBuild);
        return false;
    }
    if (build < highest) {
        why = "build " + std::to_string(build) + " is older than build " + std::to_string(highest) + ", installed before";
        return false;
    }
    return true;
}

bool HelperService::stageSources(const SessionPtr& session, std::vector<HelperCommand>& steps, std::string& why) {
    // Root's own checked copy is the source of every copy, each taken before anything runs.
    for (HelperCommand& step : steps) {
        if (step.command() != "copy") continue;
        std::string staged;
        if (!session->staging->stagedSource(step.text("file"), staged, why)) return false;
        step.set("file", Value(staged));
    }
    return true;
}

bool HelperService::runList(const SessionPtr& session) {
    std::vector<HelperCommand> steps = std::move(session->held);
    session->held.clear();
    const bool refused = std::exchange(session->listRefused, false);
    std::string why;
    {
        // From its "finish" on, a list is judged and run whole: a newer connection waits.
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->ended || session->replaced) return false;
        session->running = true;
    }
    if (refused) {
        SystemLog("Nothing of the steps of %s ran: a step was refused", session->who());
        DDLogInfo("Nothing ran: a step was refused");
        return true;
    }
    // A checked list runs to its end while others wait: how long it may sleep is bounded as
    // one step's sleep is.
    double sleeping = 0;
    for (const HelperCommand& step : steps)
        if (step.command() == "sleep") sleeping += step.dictionary()["time"].doubleValue();
    if (sleeping > kLongestSleep) {
        refuse(session, "the steps of one list wait at most " + std::to_string(int(kLongestSleep)) + " seconds in all");
        SystemLog("Nothing of the steps of %s ran", session->who());
        return true;
    }
    const ListKind kind = listKind(steps);
    if (kind == ListKind::Mixed) {
        refuse(session, "the list both installs and removes, which no one consent covers");
        SystemLog("Nothing of the steps of %s ran", session->who());
        return true;
    }
    std::string answer;
    const bool consented = settings_.consent && settings_.consent(session->peer, rightFor(kind), answer);
    bool checked = false;
    if (consented) {
        SystemLog("An administrator consented to %s for %s: its steps run", describe(kind), session->who());
        checked = stageSources(session, steps, why);
    } else if (kind == ListKind::Install) {
        SystemLog("No administrator's consent to %s for %s (%s): only an update to a newer build of the maker's "
                  "application runs",
                  describe(kind), session->who(), answer);
        // The update route runs the install list alone; "finish" is no step of it.
        steps.pop_back();
        checked = checkUpdate(session, steps, why);
        if (checked)
            DDLogInfo("Updating to build %@ without an administrator: the installation of the maker's signed build",
                      std::to_string(session->staging->build()));
        else
            session->failures++;
        if (!checked) {
            SystemLog("Nothing of the update of %s ran: %s", session->who(), why);
            DDLogInfo("Nothing of the update ran: %@", why);
            return true;
        }
    } else {
        refuse(session, "no administrator consented to " + std::string(describe(kind)) + " (" + answer + ")");
        SystemLog("Nothing of the steps of %s ran", session->who());
        return true;
    }
    if (!checked) {
        refuse(session, why);
        SystemLog("Nothing of the steps of %s ran", session->who());
        return true;
    }
    const int failed = runChecked(session, steps);
    if (failed == 0 && kind == ListKind::Install) raiseBuildRecord(session, steps);
    return true;
}

void HelperService::raiseBuildRecord(const SessionPtr& session, const std::vector<HelperCommand>& steps) {
    // Only a list that put the staged build's daemon and agent in place installed that build:
    // a later list of the session, or one that copied a job file alone, raises nothing.
    const long build = session->staging->build();
    if (build < 0 || !BuildRecord::installedBy(steps, session->staging->stagedApplication())) return;
    std::string why;
    if (!BuildRecord::raise(build, why)) SystemLog("%s", why);
}

int HelperService::runChecked(const SessionPtr& session, const std::vector<HelperCommand>& steps) {
    std::string why;
    // Jobs this list unloaded and has not loaded again, in order.
    std::vector<std::string> unloaded;
    int failedSteps = 0;
    for (const HelperCommand& step : steps) {
        // Whatever becomes of the caller's connection: a list cut short would leave the jobs
        // it unloaded so.
        const std::string name = step.command();
        const int stepBefore = controller_.failureCount();
        if (name == "copy" && isApplicationsCopyTarget(step.text("dest")) && !makeFolders("/Applications", why)) {
            refuse(session, why);  // counted there
            ++failedSteps;
            continue;
        }
        if (name == "trash") {
            DDLogInfo("%@", step.dictionary());
            std::string target;
            if (trashForUser(step.text("file"), session->user, target, why)) {
                DDLogInfo("trash path %@ -  %@", step.text("file"), target);
                if (!why.empty()) SystemLog("%s", why);
            } else {
                refuse(session, why);  // counted there
                ++failedSteps;
            }
            continue;
        }
        controller_.processMessage(step, nullptr);
        const bool ok = controller_.failureCount() == stepBefore;
        if (!ok) {
            ++failedSteps;
            session->failures += controller_.failureCount() - stepBefore;
            SystemLog("Step \"%s\" of %s failed; the list goes on to its end", name, session->who());
        }
        const std::string file = step.text("file");
        if (name == "unload-d" && ok) {
            if (std::find(unloaded.begin(), unloaded.end(), file) == unloaded.end()) unloaded.push_back(file);
        } else if (name == "load-d" && ok) {
            unloaded.erase(std::remove(unloaded.begin(), unloaded.end(), file), unloaded.end());
        }
    }
    if (failedSteps > 0) {
        for (const std::string& job : unloaded) {
            if (!fs::exists(job)) continue;
            SystemLog("A step of %s failed: loading %s again", session->who(), job);
            if (!controller_.loadDaemon(job)) SystemLog("%s could not be loaded again", job);
        }
    }
    SystemLog("The steps of %s ended: %d of %d failed", session->who(), failedSteps, int(steps.size()));
    keepDaemonRunning(session);
    return failedSteps;
}

void HelperService::keepDaemonRunning(const SessionPtr& session) {
    // Whatever the list did ("kill" under any right, a failed load): a daemon whose job is loaded
    // runs when the list ends, not only once something connects to its service.
    if (!launchedJobLoaded(kDaemonJobLabel) || launchedJobRuns(kDaemonJobLabel)) return;
    const std::string job = kDaemonJobFile;
    SystemLog("The steps of %s left %s loaded without its process: loading %s again", session->who(), kDaemonJobLabel, job);
    if (!controller_.unloadDaemon(job) || !controller_.loadDaemon(job) || !launchedJobRuns(kDaemonJobLabel))
        SystemLog("%s could not be started again", kDaemonJobLabel);
}

}  // namespace telvo::helper

namespace telvo::helper {

void HelperController::start() {
    auto service = std::make_shared<HelperService>(*this, HelperService::Settings());
    if (ErrorPtr error = service->start()) {
        SystemLog("The helper cannot listen on %s: %s", HelperService::kLabel, error->description());
        dispatch::MainLoop::exitProcess(1);
    }
    // The service lives as long as the program.
    static std::shared_ptr<HelperService> keep = service;
    dispatch::MainLoop::runForever();
}

}  // namespace telvo::helper
