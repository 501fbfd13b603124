#include "helper/HelperService.h"

#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "foundation/logging/LogFolder.h"
#include "helper/BuildRecord.h"
#include "helper/FileTree.h"
#include "helper/LegacySetupLists.h"
#include "helper/HelperController.h"
#include "helper/HelperMessage.h"
#include "helper/HelperStaging.h"
#include "helper/HelperTrash.h"
#include "platform/authorization/Authorization.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::helper {

namespace {

// Which steps a session may run: decided at its first message, once.
enum class Route { Undecided, Consent, Update };

bool sameStep(const HelperCommand& a, const HelperCommand& b) {
    for (const char* key : {"command", "file", "dest", "chown", "chmod"})
        if (a.has(key) != b.has(key) || a.text(key) != b.text(key)) return false;
    if (a.command() == "sleep" && a.dictionary()["time"].doubleValue() != b.dictionary()["time"].doubleValue()) return false;
    return true;
}

}  // namespace

struct HelperService::Session {
    std::weak_ptr<xpc::Connection> connection;
    std::atomic<Route> route{Route::Undecided};
    // The update route's steps, held until "finish" (main queue only).
    std::vector<HelperCommand> held;
    bool updateRefused = false;
    xpc::PeerCredentials peer;
    PeerUser user;
    std::atomic<int> failures{0};
    std::atomic<bool> ended{false};
    std::shared_ptr<DDFileLogger> logger;  // under the service's mutex
    std::unique_ptr<HelperStaging> staging;  // main queue only
    std::string who() const { return user.name + " (" + peer.description() + ")"; }
};

bool HelperService::askedConsent(const xpc::PeerCredentials& caller, std::string& why) {
    using namespace authorization;
    // Never asks: the caller asked its administrator before it sent anything; the agent's
    // unattended update asks nobody and takes the update route.
    const OSStatus status = AuthorizationCheckCaller(caller, kSMRightBlessPrivilegedHelper, kAuthorizationFlagExtendRights);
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
    session->staging = std::make_unique<HelperStaging>(settings_.applicationRequirement);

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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = current_;
        current_ = session;
        controller_.connection = connection;
    }
    connection->resume();
    if (previous) {
        end(previous);
        if (auto old = previous->connection.lock()) old->invalidate();
    }
    return true;
}

void HelperService::drop(const SessionPtr& session) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_ == session) {
            current_.reset();
            controller_.connection.reset();
        }
    }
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
    if (session->route == Route::Undecided) {
        // The messages of one connection arrive in order on its queue: this is its first.
        std::string answer;
        const bool consented = settings_.consent && settings_.consent(session->peer, answer);
        session->route = consented ? Route::Consent : Route::Update;
        if (consented)
            SystemLog("An administrator consented for %s: its installation steps run", session->who());
        else
            SystemLog("No administrator's consent for %s (%s): only an update to a newer build of the maker's "
                      "application runs",
                      session->who(), answer);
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
    bool answer = command.has("reply");
    auto sendReply = [&] {
        if (!answer) {
            reply.withhold();
            return;
        }
        int failures = session->failures;
        reply(Value(failures == 0 ? std::string() : std::to_string(failures)));
    };
    if (session->route == Route::Update && name != "config" && name != "refused") {
        if (name == "finish") {
            if (command.has("cleanup")) {
                refuse(session, "\"finish\" with \"cleanup\" needs an administrator's consent");
                session->updateRefused = true;
            }
            runUpdate(session);
            sendReply();
            removeLogger(session);
            return;
        }
        if (permitsUnasked(command, session->user, why)) {
            session->held.push_back(command);
        } else {
            refuse(session, why + " (without an administrator's consent)");
            session->updateRefused = true;
        }
        sendReply();
        return;
    }
    bool allowed = name == "config" || name == "refused" || permits(command, session->user, why);
    if (allowed && name == "copy") {
        std::string staged;
        if (!session->staging->stagedSource(command.text("file"), staged, why)) {
            allowed = false;
        } else {
            command.set("file", Value(staged));
            if (isApplicationsCopyTarget(command.text("dest")) && !makeFolders("/Applications", why)) allowed = false;
        }
    }
    if (!allowed) {
        refuse(session, why);
        sendReply();
    } else if (name == "trash") {
        DDLogInfo("%@", command.dictionary());
        std::string target;
        if (trashForUser(command.text("file"), session->user, target, why)) {
            DDLogInfo("trash path %@ -  %@", command.text("file"), target);
            if (!why.empty()) SystemLog("%s", why);
        } else {
            refuse(session, why);
        }
        sendReply();
    } else if (name != "refused") {
        const int before = controller_.failureCount();
        // The reply is the connection's: given below, with its failures counted.
        controller_.processMessage(command, nullptr, [session] { return session->ended.load(); });
        session->failures += controller_.failureCount() - before;
        if (name == "finish" && session->failures == 0 && session->staging->build() >= 0) {
            std::string failure;
            if (!BuildRecord::raise(session->staging->build(), failure)) SystemLog("%s", failure);
        }
        sendReply();
    } else {
        sendReply();
    }
    if (name == "finish") removeLogger(session);
}

bool HelperService::checkUpdate(const SessionPtr& session, std::vector<HelperCommand>& steps, std::string& why) {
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
    // Exactly the install list of that application, with at most its own copy into
    // "/Applications" besides.
    std::vector<HelperCommand> expected = legacyInstallList(application + "/Contents/Resources/SetupBundle.bundle");
    expected.erase(expected.begin());  // "config", taken when it came
    std::vector<HelperCommand> rest;
    int applicationCopies = 0;
    for (const HelperCommand& step : steps) {
        if (step.command() == "copy" && isApplicationsCopyTarget(step.text("dest"))) {
            if (step.text("file") != application || ++applicationCopies > 1) {
                why = "an update copies only its own application into /Applications, once";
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
    // Root's own copy, checked: every copy reads from it.
    for (HelperCommand& step : steps) {
        if (step.command() != "copy") continue;
        std::string staged;
        if (!session->staging->stagedSource(step.text("file"), staged, why)) return false;
        step.set("file", Value(staged));
    }
    const long build = session->staging->build();
    const long installed = HelperStaging::installedBuild();
    const long highest = BuildRecord::highest();
    if (installed < 0) {
        why = "nothing is installed that an update could replace";
        return false;
    }
    if (build <= installed) {
        why = "build " + std::to_string(build) + " is not newer than the installed build " + std::to_string(installed);
        return false;
    }
    if (build < highest) {
        why = "build " + std::to_string(build) + " is older than build " + std::to_string(highest) + ", installed before";
        return false;
    }
    return true;
}

void HelperService::runUpdate(const SessionPtr& session) {
    std::vector<HelperCommand> steps = std::move(session->held);
    session->held.clear();
    if (steps.empty() && !session->updateRefused) return;
    std::string why;
    if (session->updateRefused) why = "a step was refused";
    else if (!checkUpdate(session, steps, why)) session->failures++;
    if (!why.empty()) {
        SystemLog("Nothing of the update of %s ran: %s", session->who(), why);
        DDLogInfo("Nothing of the update ran: %@", why);
        return;
    }
    DDLogInfo("Updating to build %@ without an administrator: the installation of the maker's signed build",
              std::to_string(session->staging->build()));
    const int before = controller_.failureCount();
    for (const HelperCommand& step : steps) {
        if (session->ended) return;
        if (step.command() == "copy" && isApplicationsCopyTarget(step.text("dest")) && !makeFolders("/Applications", why)) {
            refuse(session, why);
            continue;
        }
        controller_.processMessage(step, nullptr, [session] { return session->ended.load(); });
    }
    const int failed = controller_.failureCount() - before;
    session->failures += failed;
    if (failed == 0 && !BuildRecord::raise(session->staging->build(), why)) SystemLog("%s", why);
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
