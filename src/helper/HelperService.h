#pragma once
// The privileged helper's service: the listener on its Mach service, the caller check of each
// connecting process, and the handling of the admitted connection's messages.
//
// A signed caller names the product, not who acts through it (its user owns the process), so
// a signature authorises nothing by itself. A session's steps are held until "finish" and the
// list is judged whole: an install (or update) and an uninstall need different rights
// (ListRight.h) and a list that mixes them runs nothing. The helper asks polkit, without
// asking anyone, whether an administrator consented to that right for the pinned caller
// process (the caller obtained it beforehand, one prompt kept five minutes); with consent the
// steps the policy allows run. Without it only the update route runs: exactly the install list
// of an application that root staged and checked as the maker's, of a build newer than the
// installed one and no older than root's record (BuildRecord), copying the application only
// onto the installed one; else nothing of them runs and the reply counts the refusal.
// Once checked, a list runs to its end whatever becomes of its connection, and when a step
// failed the jobs it unloaded are loaded again. Each message is decrypted, decoded strictly
// and checked against the policy on the connection's queue, before anything is kept: a
// message with a key its step does not use, a value longer than a path, or more than
// kMostListMessages messages not yet run refuse the whole session and end it (nothing of it
// runs). What passes is queued on the main queue in arrival order, where "config" opens the
// caller's log in its turn and the steps are held.
// Lists run one at a time, in the order they reached their "finish" (WaitingLine): each user
// has at most one list waiting behind the one that runs, counted at every "finish" whatever
// connection sent it; a "finish" beyond that refuses its session whole and ends it. The helper
// holds one connection of each user, the latest; a newer one of the same user replaces it, in
// one order with the arrival of each "finish" (under one lock): the older session's lists that
// reached their "finish" run in their turn and it is let go after them, its messages that never
// reached one are dropped (the system log says so). A list logs into its own caller's log only,
// while it runs. "reply" answers "" when no step of the connection failed, else the count of
// failed steps; a message without "reply" is never answered, nor is one that was refused before
// it could run.
// A list is refused when nothing of it ran (a refused step, polkit's no without a passing
// update, steps that mix or sleep too long): a user with kMostRefusedLists refused lists within
// kRefusedListsWindow seconds has its further lists refused at once, polkit not asked, until
// the oldest of them is that old (UserAttempts), so that a user's refused lists cost root
// little; other users are not touched. What root refused or did not run for a user is logged
// at most once a minute per user and kind of line (RefusalLog); what root did (a consent, a
// step run, an install, a removal) is always logged whole.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include "helper/CallerCheck.h"
#include "helper/HelperCommand.h"
#include "helper/HelperPolicy.h"
#include "helper/ListRight.h"
#include "helper/RefusalLog.h"
#include "helper/UserAttempts.h"
#include "helper/WaitingLine.h"
#include <functional>
#include <map>
#include <vector>
#include "platform/Error.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Listener.h"

namespace telvo {
class DDFileLogger;
}

namespace telvo::helper {

class HelperController;
class HelperStaging;

class HelperService : public xpc::ListenerDelegate, public std::enable_shared_from_this<HelperService> {
public:
    static constexpr const char* kLabel = "com.kestro.telvoserver.installerhelper";
    struct Settings {
        std::string label = kLabel;
        CallerRules rules = makerCallerRules();
        // What the application a caller installs from must meet.
        std::string applicationRequirement = makerCallerRules().requirements.back();
        // Whether an administrator consented to `right` for the caller now (never asking
        // anyone): polkit about the pinned process. Tests give another answer.
        std::function<bool(const xpc::PeerCredentials&, const std::string& right, std::string& why)> consent =
            askedConsent;
        // A user's lines of one kind about what root refused are logged at most once in this
        // many seconds.
        double refusalInterval = RefusalLog::kInterval;
        // The seconds within which a user's refused lists count (0: they are never refused at once).
        double refusedListsWindow = kRefusedListsWindow;

        // The defaults, with the helper's own settings file applied (HelperSettingsFile).
        static Settings installed();
    };
    static constexpr int kMostRefusedLists = 3;
    static constexpr double kRefusedListsWindow = 60;
    // polkit's answer about the pinned caller, for the right a list needs (ListRight.h).
    static bool askedConsent(const xpc::PeerCredentials& caller, const std::string& right, std::string& why);

    HelperService(HelperController& controller, Settings settings);
    ~HelperService() override;

    // Makes the listener, becomes its delegate and resumes it.
    ErrorPtr start();
    bool shouldAcceptNewConnection(xpc::Listener& listener, const xpc::ConnectionPtr& connection) override;
    // It holds one connection per user, the newest it took: a user's older connections still
    // waiting for their check are closed unchecked once a newer one is taken.
    bool keepsNewestConnectionOfEachUser() const override { return true; }

    // The one operation of "InstallerProtocol".
    static constexpr const char* kOperation = "processCommand:reply:";
    // The messages a session may have sent that have not run yet ("config" and "finish"
    // included): the longest list the system sends, the update's, has 19.
    static constexpr int kMostListMessages = 32;

    // Test seams, called on the main queue: when a list's caller log has been made current,
    // before any of the list's lines is logged (a test ends the session there); when a list that
    // ran has left the line, before its reply is sent (a test overruns its session there).
    enum class Seam { LoggerRegistered, ListLeftLine };
    static void setSeamForTesting(Seam seam, std::function<void()> action);

private:
    struct Session;
    struct Received;
    using SessionPtr = std::shared_ptr<Session>;
    void receive(const SessionPtr& session, const ValueArray& arguments, const xpc::Reply& reply);
    // Whether the session's messages are passed over now (it was replaced or has ended); the
    // first one of a replaced session is logged.
    bool passedOver(const SessionPtr& session);
    void run(const SessionPtr& session, const Received& received, const xpc::Reply& reply);
    void drop(const SessionPtr& session);
    void end(const SessionPtr& session);
    // The session refused whole and ended (too many messages, a key no step uses, a list
    // beyond the line).
    void overrun(const SessionPtr& session, const std::string& why);
    // "config": the caller's log is opened and kept for the session's list, not made current.
    bool openLogger(const SessionPtr& session, const std::string& folder, std::string& why);
    // At a list's run: its caller's log becomes the helper's current one, and the lines kept
    // for it (refusals of its steps as they came) are written first.
    // Lines kept for a list without a log of its own are dropped there, never carried into the
    // next list's.
    void registerLogger(const SessionPtr& session);
    // At a list's end, and a session's: its caller's log let go, and what it kept dropped.
    void removeLogger(const SessionPtr& session);
    // A line for the caller's log of the session's list (kept until that list runs).
    void logForCaller(const SessionPtr& session, const std::string& line);
    // Removes a caller's logger and waits until its descriptors are closed (main queue).
    void letGoOf(const std::shared_ptr<DDFileLogger>& logger);
    // A step refused: counted in the reply, told to the caller's log, a line (RefusalLog).
    void refuse(const SessionPtr& session, const std::string& why);
    // The list judged and nothing of it run: counted against its user (refusedLists_), told to
    // the caller's log, and `line` in the system log (RefusalLog). `counted` when the reply
    // already counts why (its refused steps).
    void refuseList(const SessionPtr& session, const std::string& why, const std::string& line, bool counted = false);
    // At "finish": the held steps judged as a whole (the right they need, consent or the
    // update route), then all run, or none of them.
    void runList(const SessionPtr& session);
    bool checkUpdate(const SessionPtr& session, std::vector<HelperCommand>& steps, std::string& why);
    // Whether the update route may install `build`: newer than the installed one, not below
    // root's record.
    static bool updatableBuild(long build, std::string& why);
    // Root's own checked copy made the source of every copy, each taken before anything runs.
    bool stageSources(const SessionPtr& session, std::vector<HelperCommand>& steps, std::string& why);
    // Runs every step whatever becomes of the connection (an uninstall's "touch" only touches
    // what is there); the count of failed steps.
    int runChecked(const SessionPtr& session, const std::vector<HelperCommand>& steps, ListKind kind);
    // After a list that installed: the build record raised when the list put the staged
    // build's daemon and agent in place.
    void raiseBuildRecord(const SessionPtr& session, const std::vector<HelperCommand>& steps);
    // After a list ran: the daemon's job, when loaded without a process, is loaded again.
    void keepDaemonRunning(const SessionPtr& session);
    // After a run: a session a newer connection replaced meanwhile ends now.
    void letGo(const SessionPtr& session);

    // The connection the controller names: the latest of those held (under mutex_).
    void nameHeldConnection();

    HelperController& controller_;
    Settings settings_;
    std::mutex mutex_;
    std::map<uid_t, SessionPtr> held_;  // the latest admitted session of each user (under mutex_)
    WaitingLine line_;                  // under mutex_
    uint64_t sessions_ = 0;             // sessions made (under mutex_)
    RefusalLog refusals_;
    UserAttempts refusedLists_;  // the users' lists of which nothing ran
};

}  // namespace telvo::helper
