#include "platform/workspace/logind/LogindSleepWatcher.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/systemlog/SystemLog.h"
#include "platform/workspace/SleepNotifications.h"

namespace telvo::workspace {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kStandardAddress = "unix:path=/run/dbus/system_bus_socket";

std::string systemBusAddress() {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address && *address ? address : kStandardAddress;
}

std::string errorText(const DBusError& error) {
    return error.message ? error.message : (error.name ? error.name : "unknown error");
}

std::mutex gSharedMutex;
std::unique_ptr<LogindSleepWatcher> gShared;

}  // namespace

struct LogindSleepWatcher::Thread {
    explicit Thread(LogindSleepWatcher& owner) : owner(owner) {}

    void run();
    bool waitForStop(double seconds);
    DBusConnection* connect(std::string* failure);
    // How a connection's session ended: logind never followed on it (the matches, the owner
    // lookup or the first reading of PreparingForSleep failed), followed until the connection
    // was lost (or the watcher stopped), or followed until a call to the bus or logind failed.
    enum class Ending { neverFollowed, lost, failedCall };
    Ending session();
    // False when a call to the bus or to logind failed: the connection is then made again.
    bool handle(DBusMessage* message);
    // Also called at the start of each connection: logind's owner as first seen on it.
    bool ownerChanged(const std::string& newOwner);
    // logind's owner (empty when the name has none), or nothing when the lookup failed.
    std::optional<std::string> nameOwner();
    // logind's PreparingForSleep property, or nothing when it could not be read.
    std::optional<bool> preparingForSleep();
    void followFailed(const std::string& why);
    void takeInhibitor();
    void releaseInhibitor();
    void deliverWillSleep();
    void deliverDidWake();
    dispatch::QueuePtr deliveryQueue() const {
        return owner.settings_.deliveryQueue ? owner.settings_.deliveryQueue : dispatch::Queue::main();
    }

    LogindSleepWatcher& owner;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    // Only the bus thread touches these.
    DBusConnection* bus = nullptr;
    std::string logindOwner;
    int inhibitor = -1;
    bool busMissingLogged = false;
    bool logindMissingLogged = false;
    bool followFailureLogged = false;
    // A will-sleep was posted and its did-wake not yet. Its PrepareForSleep(false) may be lost
    // with the bus or with logind: the wake is then owed until logind is asked again.
    bool asleep = false;
};

void LogindSleepWatcher::Thread::run() {
    double retry = owner.settings_.firstRetrySeconds;
    while (!stopping) {
        std::string failure;
        ++owner.connectionAttempts_;
        bus = connect(&failure);
        if (!bus) {
            if (!busMissingLogged)
                SystemLog("No system bus at %@ (%@): sleep and wake are not followed until it is there",
                          systemBusAddress(), failure);
            busMissingLogged = true;
            if (waitForStop(retry)) break;
            retry = std::min(retry * 2, owner.settings_.longestRetrySeconds);
            continue;
        }
        if (busMissingLogged) SystemLog("Connected to the system bus: sleep and wake are followed again");
        busMissingLogged = false;
        owner.connected_ = true;
        const Ending ending = session();
        owner.connected_ = false;
        // A lock of a bus that went is of no use; a new one is taken on the next connection.
        releaseInhibitor();
        logindOwner.clear();
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        bus = nullptr;
        if (stopping) break;
        if (ending == Ending::lost) {
            SystemLog("The system bus connection was lost: connecting again");
            busMissingLogged = true;
        }
        // Only failed connections in a row lengthen the wait: after a session that followed
        // logind, however long and however it ended, the next attempt comes after the first delay.
        if (ending != Ending::neverFollowed) retry = owner.settings_.firstRetrySeconds;
        if (waitForStop(retry)) break;
        if (ending == Ending::neverFollowed) retry = std::min(retry * 2, owner.settings_.longestRetrySeconds);
    }
    releaseInhibitor();
}

bool LogindSleepWatcher::Thread::waitForStop(double seconds) {
    // Measured on the process clock (virtual in tests): a block queued after the delay wakes the
    // thread through a descriptor of its own, which that block keeps open until it has run or
    // been dropped.
    struct Alarm {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~Alarm() {
            if (fd >= 0) ::close(fd);
        }
    };
    auto alarm = std::make_shared<Alarm>();
    if (alarm->fd < 0) return stopping;
    dispatch::Queue::global()->after(seconds, [alarm] {
        const uint64_t one = 1;
        if (::write(alarm->fd, &one, sizeof one) < 0) {
            // Already woken: the counter only grows.
        }
    });
    owner.retryWait_ = seconds;
    pollfd p[2] = {{wakeFd, POLLIN, 0}, {alarm->fd, POLLIN, 0}};
    while (!stopping) {
        const int n = ::poll(p, 2, -1);
        if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    owner.retryWait_ = 0;
    return stopping;
}

DBusConnection* LogindSleepWatcher::Thread::connect(std::string* failure) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(systemBusAddress().c_str(), &error);
    if (!connection) {
        *failure = errorText(error);
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, false);
    if (!dbus_bus_register(connection, &error)) {
        *failure = errorText(error);
        dbus_error_free(&error);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

LogindSleepWatcher::Thread::Ending LogindSleepWatcher::Thread::session() {
    DBusError error;
    dbus_error_init(&error);
    // The matches first, then the owner: logind appearing in between is not missed.
    const std::string sleepRule = std::string("type='signal',sender='") + kLogind + "',path='" + kLogindPath +
                                  "',interface='" + kManager + "',member='PrepareForSleep'";
    const std::string ownerRule = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
                                  DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + kLogind + "'";
    for (const std::string& rule : {sleepRule, ownerRule}) {
        dbus_bus_add_match(bus, rule.c_str(), &error);
        if (dbus_error_is_set(&error)) {
            followFailed(errorText(error));
            dbus_error_free(&error);
            return Ending::neverFollowed;
        }
    }
    const std::optional<std::string> first = nameOwner();
    if (!first || !ownerChanged(*first)) return Ending::neverFollowed;
    followFailureLogged = false;

    int fd = -1;
    dbus_connection_get_unix_fd(bus, &fd);
    while (!stopping) {
        while (DBusMessage* message = dbus_connection_pop_message(bus)) {
            const bool handled = handle(message);
            dbus_message_unref(message);
            if (!handled) return Ending::failedCall;
        }
        if (!dbus_connection_get_is_connected(bus)) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (stopping) break;
        if (!dbus_connection_read_write(bus, 0)) break;
    }
    return Ending::lost;
}

bool LogindSleepWatcher::Thread::handle(DBusMessage* message) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return true;
    const char* sender = dbus_message_get_sender(message);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        // Only the bus itself tells who owns a name.
        if (!sender || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) return true;
        const char *name = nullptr, *previous = nullptr, *next = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &previous,
                                   DBUS_TYPE_STRING, &next, DBUS_TYPE_INVALID))
            return true;
        return std::strcmp(name, kLogind) != 0 || ownerChanged(next);
    }
    if (!dbus_message_is_signal(message, kManager, "PrepareForSleep")) return true;
    // Any client of the system bus may send this signal: believed only from logind.
    if (!sender || logindOwner.empty() || logindOwner != sender) return true;
    if (!dbus_message_has_path(message, kLogindPath)) return true;
    dbus_bool_t start = false;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) return true;
    if (start) {
        // A sleep already announced is announced once.
        if (asleep) return true;
        asleep = true;
        deliverWillSleep();
    } else {
        if (inhibitor < 0) takeInhibitor();
        // A wake posted already (at a reconnect) or of a sleep never announced is not posted.
        if (!std::exchange(asleep, false)) return true;
        deliverDidWake();
    }
    return true;
}

bool LogindSleepWatcher::Thread::ownerChanged(const std::string& newOwner) {
    if (!newOwner.empty() && newOwner == logindOwner) return true;
    // A lock taken from an earlier logind is void.
    releaseInhibitor();
    logindOwner = newOwner;
    if (logindOwner.empty()) {
        // A wake owed stays owed: the machine may be on its way to sleep, which goes on without
        // logind. The logind that comes next is asked.
        if (!logindMissingLogged) SystemLog("logind is not on the system bus: sleep and wake are not followed until it is");
        logindMissingLogged = true;
        return true;
    }
    if (logindMissingLogged) SystemLog("logind is on the system bus: sleep and wake are followed");
    logindMissingLogged = false;
    const std::optional<bool> preparing = preparingForSleep();
    if (!preparing) return false;
    // While logind prepares for sleep, a new lock would only hold the sleep up: it is taken,
    // and an owed wake posted, at its PrepareForSleep(false).
    if (*preparing) return true;
    takeInhibitor();
    if (asleep) {
        // The PrepareForSleep(false) of the sleep announced came from the logind that went or
        // on the connection that was lost, and logind is no longer preparing: the machine woke.
        asleep = false;
        SystemLog("The wake after the last sleep was not announced (logind or the system bus went): posting it now");
        deliverDidWake();
    }
    return true;
}

void LogindSleepWatcher::Thread::followFailed(const std::string& why) {
    if (!followFailureLogged) SystemLog("Cannot follow logind on the system bus: %@", why);
    followFailureLogged = true;
}

std::optional<std::string> LogindSleepWatcher::Thread::nameOwner() {
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                     "GetNameOwner");
    if (!call) return std::nullopt;
    const char* name = kLogind;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, owner.settings_.callTimeoutMs, &error);
    dbus_message_unref(call);
    std::optional<std::string> result;
    const char* unique = nullptr;
    if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) && unique)
        result = unique;
    else if (dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER))
        result = std::string();
    else
        followFailed("cannot look up logind's owner: " +
                     (dbus_error_is_set(&error) ? errorText(error) : std::string("no answer")));
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&error);
    return result;
}

std::optional<bool> LogindSleepWatcher::Thread::preparingForSleep() {
    DBusMessage* call = dbus_message_new_method_call(kLogind, kLogindPath, DBUS_INTERFACE_PROPERTIES, "Get");
    if (!call) return std::nullopt;
    const char* interface = kManager;
    const char* property = "PreparingForSleep";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, owner.settings_.callTimeoutMs, &error);
    dbus_message_unref(call);
    std::optional<bool> result;
    DBusMessageIter it, value;
    if (reply && dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &value);
        if (dbus_message_iter_get_arg_type(&value) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t preparing = false;
            dbus_message_iter_get_basic(&value, &preparing);
            result = bool(preparing);
        }
    }
    if (!result)
        followFailed("cannot read whether logind prepares for sleep: " +
                     (dbus_error_is_set(&error) ? errorText(error) : std::string("no boolean in the answer")));
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&error);
    return result;
}

void LogindSleepWatcher::Thread::takeInhibitor() {
    if (inhibitor >= 0 || logindOwner.empty()) return;
    DBusMessage* call = dbus_message_new_method_call(kLogind, kLogindPath, kManager, "Inhibit");
    if (!call) return;
    const char* what = "sleep";
    const char* who = owner.settings_.who.c_str();
    const char* why = owner.settings_.why.c_str();
    const char* mode = "delay";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                             DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, owner.settings_.callTimeoutMs, &error);
    dbus_message_unref(call);
    int fd = -1;
    if (reply && !dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) fd = -1;
    if (reply) dbus_message_unref(reply);
    if (fd < 0) {
        SystemLog("logind gave no sleep delay lock (%@): the machine may sleep before the port mappings are withdrawn",
                  dbus_error_is_set(&error) ? errorText(error) : std::string("no descriptor"));
        dbus_error_free(&error);
        return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    inhibitor = fd;
    owner.holdsInhibitor_ = true;
}

void LogindSleepWatcher::Thread::releaseInhibitor() {
    if (inhibitor < 0) return;
    ::close(inhibitor);
    inhibitor = -1;
    owner.holdsInhibitor_ = false;
}

void LogindSleepWatcher::Thread::deliverWillSleep() {
    // The lock goes with the post: it is closed once every observer's hold is dropped.
    const int fd = std::exchange(inhibitor, -1);
    owner.holdsInhibitor_ = false;
    deliveryQueue()->async([fd] {
        postWillSleep(fd < 0 ? std::function<void()>() : std::function<void()>([fd] { ::close(fd); }));
    });
}

void LogindSleepWatcher::Thread::deliverDidWake() {
    deliveryQueue()->async([] { postDidWake(); });
}

LogindSleepWatcher& LogindSleepWatcher::shared() {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    if (!gShared) gShared = std::make_unique<LogindSleepWatcher>();
    return *gShared;
}

void LogindSleepWatcher::resetForTesting() {
    std::unique_ptr<LogindSleepWatcher> old;
    {
        std::lock_guard<std::mutex> lock(gSharedMutex);
        old = std::move(gShared);
    }
}

LogindSleepWatcher::LogindSleepWatcher() : LogindSleepWatcher(Settings{}) {}

LogindSleepWatcher::LogindSleepWatcher(Settings settings) : settings_(std::move(settings)) {}

LogindSleepWatcher::~LogindSleepWatcher() { stop(); }

void LogindSleepWatcher::start() {
    if (thread_) return;
    dbus_threads_init_default();
    thread_ = std::make_unique<Thread>(*this);
    thread_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Thread* t = thread_.get();
    t->thread = std::thread([t] { t->run(); });
}

void LogindSleepWatcher::stop() {
    if (!thread_) return;
    thread_->stopping = true;
    const uint64_t one = 1;
    if (::write(thread_->wakeFd, &one, sizeof one) < 0) {
        // The flag alone ends the thread at its next wake-up.
    }
    if (thread_->thread.joinable()) thread_->thread.join();
    ::close(thread_->wakeFd);
    thread_.reset();
}

}  // namespace telvo::workspace
