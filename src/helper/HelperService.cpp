#include "helper/HelperService.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "foundation/logging/LogFolder.h"
#include "helper/BuildRecord.h"
#include "helper/CallerLogFolder.h"
#include "platform/fs/FileTree.h"
#include "helper/LegacySetupLists.h"
#include "helper/HelperController.h"
#include "helper/HelperMessage.h"
#include "helper/HelperStaging.h"
#include "helper/HelperTrash.h"
#include "helper/InstalledApplication.h"
#include "helper/LaunchedJob.h"
#include "helper/ListRight.h"
#include "helper/HelperSettingsFile.h"
#include "helper/UserAttempts.h"
#include "helper/WaitingLine.h"
#include "platform/authorization/Authorization.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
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

// The keys each step uses ("command" and "reply" aside); a message with any other key is no
// step of a list the system sends.
bool usesOnlyItsKeys(const HelperCommand& c, std::string& why) {
    static const std::map<std::string, std::set<std::string>> uses = {
        {"config", {"log"}},
        {"quarantine", {"file"}},
        {"system", {"system"}},
        {"touch", {"file"}},
        {"remove", {"file"}},
        {"unload-d", {"file"}},
        {"mkdir", {"file", "chown", "chmod"}},
        {"copy", {"file", "dest", "chown", "chmod"}},
        {"kill", {"file"}},
        {"sleep", {"time"}},
        {"load-d", {"file"}},
        {"move", {"file", "dest", "chown", "chmod"}},
        {"trash", {"file", "dest"}},
        {"finish", {"cleanup", "launchd"}},
    };
    const std::string name = c.command();
    auto step = uses.find(name);
    for (const auto& [key, value] : c.dictionary().dictionary()) {
        if (key == "command" || key == "reply") continue;
        if (step == uses.end() || !step->second.count(key)) {
            why = "the message \"" + name.substr(0, 64) + "\" carries the key \"" + key.substr(0, 64) + "\", which it does not use";
            return false;
        }
        if (value.isString() && value.string().size() > kLongestValue) {
            why = "the value of \"" + key + "\" is longer than " + std::to_string(kLongestValue) + " bytes";
            return false;
        }
    }
    if (name.size() > kLongestValue) {
        why = "the command name is longer than " + std::to_string(kLongestValue) + " bytes";
        return false;
    }
    return true;
}

}  // namespace

struct HelperService::Session {
    std::weak_ptr<xpc::Connection> connection;
    // The steps, held until "finish" (main queue only): the list is judged whole.
    std::vector<HelperCommand> held;
    bool listRefused = false;
    int listMessages = 0;  // main queue only: the messages of the list being held
    xpc::PeerCredentials peer;
    PeerUser user;
    std::atomic<int> failures{0};
    std::atomic<bool> ended{false};
    // Under the service's mutex. A list whose "finish" was received is finished: it runs, and
    // a newer connection waits for it. `open` counts the messages received since the last
    // "finish", `waiting` those of finished lists that have not run yet.
    int open = 0;
    int waiting = 0;
    int finished = 0;
    bool running = false;     // a list is judged or runs now
    bool firstInLine = false; // the list that runs has not left the line yet
    bool replaced = false;    // a newer connection came: let go once the finished lists ran
    bool overrun = false;     // refused whole: nothing more of it runs
    bool lateLogged = false;  // a message after the newer connection was logged
    std::atomic<bool> undecodedLogged{false};  // an undecodable message was logged
    std::shared_ptr<DDFileLogger> logger;  // under the service's mutex
    // Lines for the caller's log that came before its list ran (main queue only, bounded).
    std::vector<std::string> callerLines;
    std::unique_ptr<HelperStaging> staging;  // main queue only
    uint64_t id = 0;
    std::string who() const { return user.name + " (" + peer.description() + ")"; }
};

// A message as it was checked on its connection's queue: the command, or why it is refused.
struct HelperService::Received {
    HelperCommand command;
    std::string name;
    std::string refusal;
    bool reply = false;
    bool undecoded = false;  // not even a dictionary: no answer
};

bool HelperService::askedConsent(const xpc::PeerCredentials& caller, const std::string& right, std::string& why) {
    using namespace authorization;
    // Never asks: the caller asked its administrator before it sent anything; the agent's
    // unattended update asks nobody and takes the update route.
    const OSStatus status = AuthorizationCheckCaller(caller, right, kAuthorizationFlagExtendRights);
    why = statusMessage(status);
    return status == errAuthorizationSuccess;
}

namespace {

std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
std::map<HelperService::Seam, std::function<void()>>& seams() {
    static std::map<HelperService::Seam, std::function<void()>> all;
    return all;
}
void runSeam(HelperService::Seam seam) {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(seamMutex());
        auto found = seams().find(seam);
        if (found == seams().end()) return;
        action = found->second;
    }
    if (action) action();
}

}  // namespace

void HelperService::setSeamForTesting(Seam seam, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(seamMutex());
    if (action) seams()[seam] = std::move(action);
    else seams().erase(seam);
}

HelperService::Settings HelperService::Settings::installed() {
    Settings settings;
    const HelperSettingsFile file = HelperSettingsFile::read();
    if (file.refusalLogInterval) settings.refusalInterval = *file.refusalLogInterval;
    if (file.refusedListsWindow) settings.refusedListsWindow = *file.refusedListsWindow;
    return settings;
}

HelperService::HelperService(HelperController& controller, Settings settings)
    : controller_(controller),
      settings_(std::move(settings)),
      refusals_(nullptr, settings_.refusalInterval),
      refusedLists_(kMostRefusedLists, settings_.refusedListsWindow) {}

HelperService::~HelperService() = default;

ErrorPtr HelperService::start() {
    controller_.setLogger([](const std::string& line) { DDLogInfo("%@", line); });
    controller_.listener = xpc::Listener::create(settings_.label);
    controller_.listener->setDelegate(shared_from_this());
    return controller_.listener->resume();
}

void HelperService::nameHeldConnection() {
    xpc::ConnectionPtr named;
    uint64_t latest = 0;
    for (const auto& [uid, held] : held_) {
        if (held->id < latest) continue;
        if (xpc::ConnectionPtr connection = held->connection.lock()) {
            latest = held->id;
            named = std::move(connection);
        }
    }
    controller_.connection.store(std::move(named));
}

bool HelperService::shouldAcceptNewConnection(xpc::Listener&, const xpc::ConnectionPtr& connection) {
    const xpc::PeerCredentials peer = connection->peerCredentials();
    std::string why;
    bool admitted = false;
    {
        // Before anything else is looked at: a connection of a user whose list waits costs
        // nothing more.
        std::lock_guard<std::mutex> lock(mutex_);
        admitted = line_.admits(peer.uid, why);
    }
    if (!admitted) {
        refusals_.refused(peer.uid, RefusalLog::Kind::Connection, "Refused the connection of " + peer.description() + ": " + why);
        return false;
    }
    if (!checkCaller(peer, settings_.rules, why)) {
        refusals_.refused(peer.uid, RefusalLog::Kind::Connection, "Refused the connection of " + peer.description() + ": " + why);
        return false;
    }
    auto session = std::make_shared<Session>();
    session->connection = connection;
    session->peer = peer;
    if (!lookUpPeerUser(peer.uid, session->user, why)) {
        refusals_.refused(peer.uid, RefusalLog::Kind::Connection, "Refused the connection of " + peer.description() + ": " + why);
        return false;
    }
    session->staging = std::make_unique<HelperStaging>(settings_.applicationRequirement, session->user.uid);

    SessionPtr previous;
    bool previousWaits = false;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once more under the lock each "finish" takes, so that no list of the user joined the
        // line since.
        admitted = line_.admits(peer.uid, why);
        if (admitted) {
            session->id = ++sessions_;
            SessionPtr& held = held_[peer.uid];
            previous = std::exchange(held, session);
            controller_.connection.store(connection);
            // Decided under the lock that each message's arrival takes too, in one order: every
            // "finish" the user's older session sent before now is in line already, its list runs
            // in its turn; what never reached a "finish" is dropped.
            if (previous) {
                previous->replaced = true;
                previousWaits = previous->finished > 0 || previous->running;
                dropped = previous->overrun || previous->ended ? 0 : previous->open;
            }
        }
    }
    if (!admitted) {
        refusals_.refused(peer.uid, RefusalLog::Kind::Connection, "Refused the connection of " + session->who() + ": " + why);
        return false;
    }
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

    connection->resume();
    if (previous && dropped > 0)
        refusals_.refused(peer.uid, RefusalLog::Kind::Connection,
                          "%s connected: the waiting steps of %s are dropped (%d messages that never reached \"finish\")",
                          session->who(), previous->who(), dropped);
    if (previousWaits) {
        refusals_.refused(peer.uid, RefusalLog::Kind::Connection,
                          "%s connected while the checked steps of %s run: its messages wait until they have ended",
                          session->who(), previous->who());
    } else if (previous) {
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
        replaced = session->replaced && session->finished == 0;
    }
    if (!replaced) return;
    end(session);
    if (auto old = session->connection.lock()) old->invalidate();
}

void HelperService::drop(const SessionPtr& session) {
    bool runs = false;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto held = held_.find(session->user.uid); held != held_.end() && held->second == session) {
            held_.erase(held);
            nameHeldConnection();
        }
        runs = session->running || session->finished > 0;
        if (!session->ended && !session->overrun) dropped = session->open;
    }
    if (runs && !session->ended)
        refusals_.refused(session->user.uid, RefusalLog::Kind::Connection,
                          "The connection of %s ended while its checked steps run: they run to their end", session->who());
    if (dropped > 0)
        refusals_.refused(session->user.uid, RefusalLog::Kind::Connection,
                          "The connection of %s ended: %d of its messages never reached \"finish\" and are dropped",
                          session->who(), dropped);
    end(session);
}

void HelperService::end(const SessionPtr& session) {
    if (session->ended.exchange(true)) return;
    // The logger is made in its "config"'s turn on the main queue, made current there when the
    // list runs and removed there too, in one order: queued under the lock that every message's
    // queueing takes, this comes after each of the session's messages, so a "config" taken
    // before it is undone here and one passed over after it makes nothing. A finished list still
    // logs into its caller's log; its run removes the logger after it.
    std::weak_ptr<HelperService> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mutex_);
    dispatch::Queue::main()->async([weak, session] {
        if (auto self = weak.lock()) {
            bool listWaits = false;
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                listWaits = session->running || session->finished > 0;
            }
            if (!listWaits) {
                self->removeLogger(session);
                // Nothing of it is judged any more: the pinned process is let go now, not when
                // the last reference to the session goes.
                session->peer.pidfd.reset();
            }
        }
        // The staged copy goes once the messages queued before the end have been passed over.
        if (session->staging) session->staging->remove();
    });
}

void HelperService::overrun(const SessionPtr& session, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->overrun) return;
        session->overrun = true;
        session->open = session->waiting = session->finished = 0;
        // A list of it that runs now runs to its end, first in line until it leaves; once it has
        // left, every list of the session behind it goes.
        line_.leaveAll(session->id, session->firstInLine);
    }
    const std::string line = "Refused the session of " + session->who() + " and ended it: " + why + "; nothing of its steps runs";
    refusals_.refused(session->user.uid, RefusalLog::Kind::Session, line);
    end(session);
    if (auto connection = session->connection.lock()) connection->invalidate();
}

void HelperService::refuse(const SessionPtr& session, const std::string& why) {
    session->failures++;
    refusals_.refused(session->user.uid, RefusalLog::Kind::Step, "Refused a step of %s: %s", session->who(), why);
    logForCaller(session, "Refused: " + why);
}

void HelperService::refuseList(const SessionPtr& session, const std::string& why, const std::string& line, bool counted) {
    if (!counted) session->failures++;
    refusedLists_.failed(session->user.uid);
    logForCaller(session, "Nothing ran: " + why);
    refusals_.refused(session->user.uid, RefusalLog::Kind::List, line);
}

void HelperService::logForCaller(const SessionPtr& session, const std::string& line) {
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current = session->logger && controller_.fileLogger == session->logger;
    }
    if (current) DDLogInfo("%@", line);
    else if (session->callerLines.size() < size_t(kMostListMessages)) session->callerLines.push_back(line);
}

bool HelperService::openLogger(const SessionPtr& session, const std::string& folderPath, std::string& why) {
    // Opened by a child within a bound: the caller's home may lie on a file system the caller
    // can slow, and this is the queue every user's lists share.
    LogFolderPtr folder = openCallerLogFolder(folderPath, session->user, why);
    if (!folder) return false;
    auto manager = std::make_shared<DDLogFileManagerDefault>(folder);
    manager->setMaximumNumberOfLogFiles(7);
    auto logger = std::make_shared<DDFileLogger>(manager);
    // Its writes go where the caller controls the file system: the logging queue, and every
    // log call with it, never waits for them.
    logger->setDeliveryBuffer(kCallerLogRecords);
    logger->setRollingFrequency(315360000);
    logger->setMaximumFileSize(10485760);
    // Main queue, as every removal: no logger is kept after its session's end was taken. It is
    // made current only when the session's list runs: until then other users' lists may run,
    // and their lines are theirs.
    std::shared_ptr<DDFileLogger> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->overrun || (session->ended && session->finished == 0 && !session->running)) return true;
        previous = std::exchange(session->logger, logger);
        if (previous && controller_.fileLogger == previous) controller_.fileLogger.reset();
        else previous.reset();  // never current: it goes with its last reference
    }
    if (previous) letGoOf(previous);
    return true;
}

void HelperService::registerLogger(const SessionPtr& session) {
    // The lines kept for this list are its own: written into its log, or dropped with it when
    // it has none, never carried into a later list's.
    const std::vector<std::string> lines = std::exchange(session->callerLines, {});
    std::shared_ptr<DDFileLogger> logger, previous;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logger = session->logger;
        current = controller_.fileLogger == logger;
        if (!current) previous = std::exchange(controller_.fileLogger, logger);
    }
    if (previous) letGoOf(previous);
    if (!logger) return;
    if (!current) {
        DDLog::addLogger(logger);
        runSeam(Seam::LoggerRegistered);
    }
    for (const std::string& line : lines) DDLogInfo("%@", line);
}

void HelperService::removeLogger(const SessionPtr& session) {
    // What the list logged without a log of its own goes with it.
    session->callerLines.clear();
    std::shared_ptr<DDFileLogger> logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logger = std::move(session->logger);
        session->logger.reset();
        if (!logger || controller_.fileLogger != logger) return;
        controller_.fileLogger.reset();
    }
    letGoOf(logger);
}

void HelperService::letGoOf(const std::shared_ptr<DDFileLogger>& logger) {
    DDLog::removeLogger(logger);
    // Its file, folder and watch are closed now, before the next list is judged, not when the
    // logging queues get to it: on a busy machine the loggers of ended sessions would add up
    // across connections. The removal goes through the logging queue and then the logger's
    // own, where closing the file cancels its watch, whose descriptor closes in a block queued
    // there behind it. (Main queue only: neither queue ever waits for it.) The logging queue
    // never waits for a caller's logger; the logger's own queue may wait for the caller's file
    // system, so it is waited for only briefly: a logger that stalls closes in the background.
    DDLog::loggingQueue()->sync([] {});
    if (const dispatch::QueuePtr queue = logger->loggerQueue()) {
        auto closed = std::make_shared<dispatch::Semaphore>(0);
        queue->async([queue, closed] { queue->async([closed] { closed->signal(); }); });
        if (!closed->wait(kLongestLogLetGo))
            SystemLog("A caller's log did not close within %d second(s): its writes stall; it closes once they end",
                      int(kLongestLogLetGo));
    }
}

bool HelperService::passedOver(const SessionPtr& session) {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->ended || session->overrun) return true;
        if (!session->replaced) return false;
        first = !std::exchange(session->lateLogged, true);
    }
    if (first)
        refusals_.refused(session->user.uid, RefusalLog::Kind::Message,
                          "A message of %s came after a newer connection: it and any later ones are dropped unanswered",
                          session->who());
    return true;
}

void HelperService::receive(const SessionPtr& session, const ValueArray& arguments, const xpc::Reply& reply) {
    // A replaced or ended session's messages are all passed over alike, before anything is
    // decrypted: nothing queued, no answer (an empty one would read as "no step failed"), and
    // one system-log line for the session.
    if (passedOver(session)) {
        reply.withhold();
        return;
    }
    // What a message costs root is bounded before anything asks for consent: it is checked
    // here, and only a step the policy allows is kept (a refused one leaves its reason).
    std::string why;
    std::optional<HelperCommand> command =
        arguments.empty() ? std::nullopt : HelperController::decrypt(arguments[0].bytes(), why);
    if (arguments.empty()) why = "the message carries no data";
    Received received;
    bool decoded = true;
    if (!command) {
        // While a list of the session waits for its turn, said once: a flood of them costs the
        // system log nothing more (the list being sent is bounded by its message count).
        bool waits = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waits = session->finished > 0 || session->running;
        }
        if (!waits)
            refusals_.refused(session->user.uid, RefusalLog::Kind::Message, "Refused a message of " + session->who() + ": " + why);
        else if (!session->undecodedLogged.exchange(true))
            refusals_.refused(session->user.uid, RefusalLog::Kind::Message,
                              "Refused a message of %s: %s; its later ones are refused without a line while its list waits",
                              session->who(), why);
        decoded = false;
        received.undecoded = true;
    } else if (!usesOnlyItsKeys(*command, why)) {
        overrun(session, why);
        reply.withhold();
        return;
    } else {
        received.reply = command->has("reply");
        received.name = command->command();
        if (!permits(*command, session->user, why)) {
            received.refusal = why;
        } else {
            received.command = std::move(*command);
        }
    }
    const bool isFinish = decoded && received.name == "finish" && received.refusal.empty();
    std::string tooMany, beyondLine;
    bool late = false;
    bool queued = false;
    int userLists = 0, allLists = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session->ended || session->overrun || session->replaced) {
            // Ended or replaced while it was decrypted: passed over as above.
            late = true;
        } else if (session->open + session->waiting + 1 > kMostListMessages) {
            // Every message counts, an undecryptable one too: a session holds a bounded list.
            tooMany = "more than " + std::to_string(kMostListMessages) + " messages before their \"finish\" was run";
        } else if (isFinish && !line_.admits(session->user.uid, beyondLine)) {
            // Counted at every "finish", whatever connection of the user sent it: a second list
            // waiting refuses the session whole.
        } else {
            ++session->open;
            if (isFinish) {
                session->waiting += std::exchange(session->open, 0);
                ++session->finished;
                // Last in line, in the order the lists reached their "finish".
                line_.join(session->id, session->user.uid);
                userLists = line_.lists(session->user.uid);
                allLists = line_.waiting() + 1;
            }
            // Queued under the lock, so that no newer connection's message is queued before it.
            queued = true;
            std::weak_ptr<HelperService> weak = weak_from_this();
            dispatch::Queue::main()->async([weak, session, received = std::move(received), reply] {
                if (auto self = weak.lock()) self->run(session, received, reply);
                else reply.withhold();
            });
        }
    }
    if (late) passedOver(session);
    if (!tooMany.empty()) overrun(session, tooMany);
    if (!beyondLine.empty()) overrun(session, "a list reached its \"finish\" while " + beyondLine);
    if (!queued) {
        reply.withhold();
        return;
    }
    if (isFinish)
        refusals_.refused(session->user.uid, RefusalLog::Kind::Arrival,
                          "The list of %s reached its \"finish\": it runs in its turn (%d of its user's lists in line, %d in all)",
                          session->who(), userLists, allLists);
}

void HelperService::run(const SessionPtr& session, const Received& received, const xpc::Reply& reply) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An ended session's messages are passed over, but for the lists whose "finish" came.
        if (session->overrun || (session->ended && session->finished == 0)) {
            reply.withhold();
            return;
        }
        // From its "finish" on, a list is judged and run whole: it stays first in line.
        if (!received.undecoded && received.refusal.empty() && received.name == "finish")
            session->running = session->firstInLine = true;
    }
    ++session->listMessages;
    if (received.undecoded) {
        // Counted with its list, never answered.
        reply.withhold();
        return;
    }
    HelperCommand command = received.command;
    const std::string name = command.command();
    std::string why;
    auto sendReply = [&] {
        if (!received.reply) {
            reply.withhold();
            return;
        }
        int failures = session->failures;
        reply(Value(failures == 0 ? std::string() : std::to_string(failures)));
    };
    if (!received.refusal.empty()) {
        refuse(session, received.refusal);
        // A refused "config" leaves the list without a log, nothing more.
        if (received.name != "config") session->listRefused = true;
        sendReply();
        return;
    }
    if (name == "config") {
        // Taken in its turn: the lists before it log into their own callers' logs.
        if (!openLogger(session, command.text("log"), why)) refuse(session, why);
        sendReply();
        return;
    }
    if (name != "finish") {
        session->held.push_back(command);
        sendReply();
        return;
    }
    session->held.push_back(command);
    registerLogger(session);
    runList(session);
    // Only the list that runs has a staged copy: it goes before the next list is judged.
    session->staging = std::make_unique<HelperStaging>(settings_.applicationRequirement, session->user.uid);
    removeLogger(session);
    {
        // Out of the line before its answer, so that the caller's next list finds it gone.
        std::lock_guard<std::mutex> lock(mutex_);
        session->waiting = std::max(0, session->waiting - std::exchange(session->listMessages, 0));
        session->finished = std::max(0, session->finished - 1);
        line_.leave(session->id);
        session->firstInLine = false;
        if (session->ended && session->finished == 0) session->peer.pidfd.reset();
    }
    runSeam(Seam::ListLeftLine);
    sendReply();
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
    if (HelperStaging::installedBuild() < 0) {
        why = "nothing is installed that an update could replace";
        return false;
    }
    // The build is judged from the source's seal before a byte of it is staged, and once more
    // from the staged copy; a refusal after staging counts against the user as a failed one.
    session->staging->setBuildTest(updatableBuild);
    if (!stageSources(session, steps, why)) return false;
    if (!updatableBuild(session->staging->build(), why)) {
        HelperStaging::countFailure(session->user.uid, why);
        return false;
    }
    return true;
}

bool HelperService::updatableBuild(long build, std::string& why) {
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

void HelperService::runList(const SessionPtr& session) {
    std::vector<HelperCommand> steps = std::move(session->held);
    session->held.clear();
    const bool refused = std::exchange(session->listRefused, false);
    std::string why;
    {
        // From its "finish" on, a list is judged and run whole: a newer connection waits.
        std::lock_guard<std::mutex> lock(mutex_);
        session->running = true;
    }
    // A user whose lists were refused too often has this one refused before anything is looked
    // at or anyone asked; it does not count again.
    if (long wait = 0; !refusedLists_.allowed(session->user.uid, wait)) {
        const std::string reason = std::to_string(refusedLists_.most()) + " lists of user " +
                                   std::to_string(session->user.uid) + " were refused within " +
                                   std::to_string(long(refusedLists_.window())) + " seconds: its lists are refused at once for " +
                                   std::to_string(wait) + " more seconds";
        session->failures++;
        logForCaller(session, "Nothing ran: " + reason);
        refusals_.refused(session->user.uid, RefusalLog::Kind::Barred, "Refused the list of %s at once: %s", session->who(),
                          reason);
        return;
    }
    if (refused) {
        refuseList(session, "a step was refused", "Nothing of the steps of " + session->who() + " ran: a step was refused",
                   true);
        return;
    }
    auto nothingRan = [&](const std::string& reason) {
        refuseList(session, reason, "Nothing of the steps of " + session->who() + " ran: " + reason);
    };
    // A checked list runs to its end while others wait: how long it may sleep is bounded as
    // one step's sleep is.
    double sleeping = 0;
    for (const HelperCommand& step : steps)
        if (step.command() == "sleep") sleeping += step.dictionary()["time"].doubleValue();
    if (sleeping > kLongestSleep) {
        nothingRan("the steps of one list wait at most " + std::to_string(int(kLongestSleep)) + " seconds in all");
        return;
    }
    const ListKind kind = listKind(steps);
    if (kind == ListKind::Mixed) {
        nothingRan("the list both installs and removes, which no one consent covers");
        return;
    }
    std::string answer;
    const bool consented = settings_.consent && settings_.consent(session->peer, rightFor(kind), answer);
    if (!consented && answer == authorization::statusMessage(authorization::errAuthorizationTimedOut)) {
        // Whether anyone consented is not known: the list is judged no further.
        nothingRan("polkit gave no answer about " + std::string(describe(kind)) + " in time");
        return;
    }
    if (consented) {
        SystemLog("An administrator consented to %s for %s: its steps run", describe(kind), session->who());
        if (!stageSources(session, steps, why)) {
            refuse(session, why);
            refuseList(session, why, "Nothing of the steps of " + session->who() + " ran: " + why, true);
            return;
        }
    } else if (kind == ListKind::Install) {
        // The update route runs the install list alone; "finish" is no step of it.
        steps.pop_back();
        if (!checkUpdate(session, steps, why)) {
            refuseList(session, why,
                       "No administrator's consent to " + std::string(describe(kind)) + " for " + session->who() + " (" +
                           answer + "), and nothing of it ran as an update to a newer build of the maker's application: " + why);
            return;
        }
        SystemLog("No administrator's consent to %s for %s (%s): it runs as the update to build %ld of the maker's application",
                  describe(kind), session->who(), answer, session->staging->build());
        DDLogInfo("Updating to build %@ without an administrator: the installation of the maker's signed build",
                  std::to_string(session->staging->build()));
    } else {
        nothingRan("no administrator consented to " + std::string(describe(kind)) + " (" + answer + ")");
        return;
    }
    const int failed = runChecked(session, steps, kind);
    if (failed == 0 && kind == ListKind::Install) raiseBuildRecord(session, steps);
}

void HelperService::raiseBuildRecord(const SessionPtr& session, const std::vector<HelperCommand>& steps) {
    // Only a list that put the staged build's daemon and agent in place installed that build:
    // a later list of the session, or one that copied a job file alone, raises nothing.
    const long build = session->staging->build();
    if (build < 0 || !BuildRecord::installedBy(steps, session->staging->stagedApplication())) return;
    std::string why;
    if (!BuildRecord::raise(build, why)) SystemLog("%s", why);
}

int HelperService::runChecked(const SessionPtr& session, const std::vector<HelperCommand>& steps, ListKind kind) {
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
        // Under the uninstall right a "touch" makes nothing: what is not there is skipped.
        controller_.processMessage(step, nullptr, {},
                                   kind == ListKind::Uninstall ? HelperController::Touch::WhatIsThere
                                                               : HelperController::Touch::Makes);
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
    auto service = std::make_shared<HelperService>(*this, HelperService::Settings::installed());
    if (ErrorPtr error = service->start()) {
        SystemLog("The helper cannot listen on %s: %s", HelperService::kLabel, error->description());
        dispatch::MainLoop::exitProcess(1);
    }
    // The service lives as long as the program.
    static std::shared_ptr<HelperService> keep = service;
    dispatch::MainLoop::runForever();
}

}  // namespace telvo::helper
