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
#include <mutex>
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
    bool session();
    void handle(DBusMessage* message);
    // Also called at the start of each connection: logind's owner as first seen on it.
    void ownerChanged(const std::string& newOwner);
    // Posts the did-wake of a sleep whose wake can no longer be announced.
    void wakeUnannounced();
    std::string nameOwner();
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
    bool matchFailureLogged = false;
    // A will-sleep was posted and its did-wake not yet.
    bool asleep = false;
};

void LogindSleepWatcher::Thread::run() {
    double retry = owner.settings_.firstRetrySeconds;
    while (!stopping) {
        std::string failure;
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
        const bool followed = session();
        owner.connected_ = false;
        // A lock of a bus that went is of no use; a new one is taken on the next connection.
        releaseInhibitor();
        logindOwner.clear();
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
        bus = nullptr;
        if (stopping) break;
        if (followed) {
            SystemLog("The system bus connection was lost: connecting again");
            busMissingLogged = true;
            retry = owner.settings_.firstRetrySeconds;
        }
        if (waitForStop(retry)) break;
        if (!followed) retry = std::min(retry * 2, owner.settings_.longestRetrySeconds);
    }
    releaseInhibitor();
}

bool LogindSleepWatcher::Thread::waitForStop(double seconds) {
    pollfd p{wakeFd, POLLIN, 0};
    int ms = int(std::min(seconds, 3600.0) * 1000);
    while (!stopping) {
        int n = ::poll(&p, 1, ms);
        if (n >= 0 || errno != EINTR) break;
    }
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

// False when logind could not be followed on this connection at all.
bool LogindSleepWatcher::Thread::session() {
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
            if (!matchFailureLogged) SystemLog("Cannot follow logind on the system bus: %@", errorText(error));
            matchFailureLogged = true;
            dbus_error_free(&error);
            return false;
        }
    }
    matchFailureLogged = false;
    ownerChanged(nameOwner());

    int fd = -1;
    dbus_connection_get_unix_fd(bus, &fd);
    while (!stopping) {
        while (DBusMessage* message = dbus_connection_pop_message(bus)) {
            handle(message);
            dbus_message_unref(message);
        }
        if (!dbus_connection_get_is_connected(bus)) break;
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (stopping) break;
        if (!dbus_connection_read_write(bus, 0)) break;
    }
    return true;
}

void LogindSleepWatcher::Thread::handle(DBusMessage* message) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL) return;
    const char* sender = dbus_message_get_sender(message);
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        // Only the bus itself tells who owns a name.
        if (!sender || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) return;
        const char *name = nullptr, *previous = nullptr, *next = nullptr;
        if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &previous,
                                   DBUS_TYPE_STRING, &next, DBUS_TYPE_INVALID))
            return;
        if (std::strcmp(name, kLogind) == 0) ownerChanged(next);
        return;
    }
    if (!dbus_message_is_signal(message, kManager, "PrepareForSleep")) return;
    // Any client of the system bus may send this signal: believed only from logind.
    if (!sender || logindOwner.empty() || logindOwner != sender) return;
    if (!dbus_message_has_path(message, kLogindPath)) return;
    dbus_bool_t start = false;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) return;
    if (start) {
        asleep = true;
        deliverWillSleep();
    } else {
        asleep = false;
        if (inhibitor < 0) takeInhibitor();
        deliverDidWake();
    }
}

void LogindSleepWatcher::Thread::ownerChanged(const std::string& newOwner) {
    if (!newOwner.empty() && newOwner == logindOwner) return;
    // A lock taken from an earlier logind is void.
    releaseInhibitor();
    logindOwner = newOwner;
    if (logindOwner.empty()) {
        if (!logindMissingLogged) SystemLog("logind is not on the system bus: sleep and wake are not followed until it is");
        logindMissingLogged = true;
        wakeUnannounced();
        return;
    }
    if (logindMissingLogged) SystemLog("logind is on the system bus: sleep and wake are followed");
    logindMissingLogged = false;
    takeInhibitor();
    wakeUnannounced();
}

void LogindSleepWatcher::Thread::wakeUnannounced() {
    if (!asleep) return;
    // The PrepareForSleep(false) of the sleep announced would have come from the logind that
    // went or on the connection that was lost: it will not come. This thread runs again, so
    // the machine is awake.
    asleep = false;
    SystemLog("The wake after the last sleep was not announced (logind or the system bus went): posting it now");
    deliverDidWake();
}

std::string LogindSleepWatcher::Thread::nameOwner() {
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                     "GetNameOwner");
    if (!call) return {};
    const char* name = kLogind;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, owner.settings_.callTimeoutMs, &error);
    dbus_message_unref(call);
    std::string result;
    const char* unique = nullptr;
    if (reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID) && unique)
        result = unique;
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
