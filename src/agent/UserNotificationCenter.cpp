/*
 * Shows desktop notifications through the freedesktop Notifications service on the D-Bus session
 * bus and reports clicks on them to a delegate. A private bus connection is opened lazily when a
 * notification is delivered; libdbus watch callbacks turn its readable socket into dispatch read
 * sources on the main queue. Each Notify call carries its title to the reply handler, which
 * records the server's id for it, the title and the replying sender. The signal filter accepts
 * ActionInvoked only from that sender for a recorded id, and forwards the title to the delegate on
 * the main queue. A dead connection is detected before each send and torn down together with every
 * recorded id.
 */
#include "agent/UserNotificationCenter.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/dispatch/Queue.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::agent {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// "unix:path=<path>" when the path is a socket of the user; else empty.
std::string busSocketAddress(const std::string& path, uid_t user) {
    // lstat means a symlink to a socket is refused too; the accepted path is escaped as a D-Bus
    // address value.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != user) return {};
    char* escaped = dbus_address_escape_value(path.c_str());
    if (!escaped) return {};
    std::string address = std::string("unix:path=") + escaped;
    dbus_free(escaped);
    return address;
}

// Adapts filter to libdbus's filter signature; filter returns one of the DBusHandlerResult values
// as an int.
DBusHandlerResult filterMessage(DBusConnection* connection, DBusMessage* message, void* self) {
    return DBusHandlerResult(UserNotificationCenter::filter(connection, message, self));
}

}  // namespace

// alive_ lets blocks queued on the main queue notice that the center was destroyed.
UserNotificationCenter::UserNotificationCenter() : alive_(std::make_shared<bool>(true)) {}

UserNotificationCenter::~UserNotificationCenter() {
    *alive_ = false;
    dropConnection();
}

std::string UserNotificationCenter::sessionBusAddress() {
    // Tried in this order: the environment's address as given, then XDG_RUNTIME_DIR/bus checked
    // against the effective uid, then the systemd runtime path for the real uid. E.g. uid 1000
    // gives /run/user/1000/bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    std::string address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        address = busSocketAddress(std::string(runtime) + "/bus", geteuid());
    // The login's runtime folder where systemd makes it, for an agent started without the
    // login's environment.
    const uid_t uid = getuid();
    if (address.empty()) address = busSocketAddress(fs::resolve("/run/user/" + std::to_string(uid) + "/bus"), uid);
    return address;
}

// With no connection this only clears the watch list and the recorded notifications.
void UserNotificationCenter::dropConnection() {
    for (auto& w : watches_)
        if (w.source) w.source->cancel();
    watches_.clear();
    if (connection_) {
        dbus_connection_remove_filter(connection_, filterMessage, this);
        dbus_connection_set_watch_functions(connection_, nullptr, nullptr, nullptr, nullptr, nullptr);
        // A private libdbus connection has to be closed before its last reference is dropped.
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
    }
    // The next server numbers its notifications afresh: an old id is no click of ours there.
    ids_.clear();
    titles_.clear();
    server_.clear();
}

bool UserNotificationCenter::connectionAlive() {
    if (!connection_) return false;
    // The bus may have gone since the read source last ran: one look without waiting reads its
    // end, and what it brought is handled before anything is sent.
    if (dbus_connection_get_is_connected(connection_)) dbus_connection_read_write(connection_, 0);
    dispatchAll();
    // A disconnect seen after that read means the bus is gone. Everything is dropped, and connect
    // opens a new connection.
    if (dbus_connection_get_is_connected(connection_)) return true;
    dropConnection();
    return false;
}

// Returns true when a usable connection exists afterwards. A new connection is private, so closing
// it affects no other user of the bus. It is registered on the bus, kept from ending the process
// on disconnect, subscribed to ActionInvoked, given the filter, and tied to the main queue through
// the watch functions.
bool UserNotificationCenter::connect() {
    if (connectionAlive()) return true;
    // Read afresh each time: a session bus that comes back may listen elsewhere.
    const std::string address = sessionBusAddress();
    if (address.empty()) {
        SystemLog("No session bus for notifications: no address");
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    // A connection that opens but cannot register is closed and freed, and register's error text
    // is logged.
    if (connection && !dbus_bus_register(connection, &error)) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        connection = nullptr;
    }
    if (!connection) {
        SystemLog("No session bus for notifications: %s", error.message ? error.message : "unknown error");
        dbus_error_free(&error);
        return false;
    }
    connection_ = connection;
    dbus_connection_set_exit_on_disconnect(connection_, false);
    dbus_bus_add_match(connection_, "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked'",
                       &error);
    // A failed match only loses clicks; notifications can still be sent.
    if (dbus_error_is_set(&error)) {
        SystemLog("Cannot watch notification clicks: %s", error.message);
        dbus_error_free(&error);
    }
    dbus_connection_add_filter(connection_, filterMessage, this, nullptr);
    dbus_connection_set_watch_functions(connection_, addWatch, removeWatch, toggleWatch, this, nullptr);
    return true;
}

// Returning true tells libdbus the watch is taken. The source is resumed only if libdbus marks the
// watch enabled. On each readable event libdbus reads the socket, then every queued message is
// dispatched.
unsigned UserNotificationCenter::addWatch(DBusWatch* watch, void* context) {
    auto* self = static_cast<UserNotificationCenter*>(context);
    if (!(dbus_watch_get_flags(watch) & DBUS_WATCH_READABLE)) return true;  // writes are flushed at once
    Watch w{watch, dispatch::Source::createRead(dbus_watch_get_unix_fd(watch), dispatch::Queue::main())};
    std::weak_ptr<bool> alive = self->alive_;
    w.source->setEventHandler([self, watch, alive] {
        auto living = alive.lock();
        if (!living || !*living) return;
        dbus_watch_handle(watch, DBUS_WATCH_READABLE);
        self->dispatchAll();
    });
    if (dbus_watch_get_enabled(watch)) w.source->resume();
    self->watches_.push_back(std::move(w));
    return true;
}

void UserNotificationCenter::removeWatch(DBusWatch* watch, void* context) {
    auto* self = static_cast<UserNotificationCenter*>(context);
    // Watches are matched by the libdbus pointer; an unknown watch is ignored.
    auto it = std::find_if(self->watches_.begin(), self->watches_.end(), [&](const Watch& w) { return w.watch == watch; });
    if (it == self->watches_.end()) return;
    it->source->cancel();
    self->watches_.erase(it);
}

// Rebuilds the entry from scratch: a disabled watch ends with no source, and an enabled one with a
// new resumed source.
void UserNotificationCenter::toggleWatch(DBusWatch* watch, void* context) {
    removeWatch(watch, context);
    if (dbus_watch_get_enabled(watch)) addWatch(watch, context);
}

// Each dispatch runs the filter or a reply handler for one queued message; the loop stops when
// none remain.
void UserNotificationCenter::dispatchAll() {
    if (!connection_) return;
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

// Returns false when the delegate declines, when no connection can be made, or when a send fails
// on a connection that still looks alive. E.g. the bus restarts: the first send fails,
// connectionAlive drops the old connection, and the second pass connects afresh and sends.
bool UserNotificationCenter::deliver(const std::string& title, const std::string& text) {
    if (delegate_ && !delegate_->userNotificationCenterShouldPresentNotification(*this, title)) {
        SystemLog("Notification not presented: %@", title);
        return false;
    }
    // A connection that turns out dead while sending is made again once; no more for one
    // notification, so that a bus that keeps failing costs two attempts and no loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connect()) break;
        if (send(title, text)) return true;
        if (connectionAlive()) break;
    }
    SystemLog("Notification not shown (no session bus): %@", title);
    return false;
}

// Builds Notify with app name, replaces_id 0, an empty icon, summary, body, actions ["default",
// "Open"], no hints and timeout -1. Under the notification spec, "default" is the action a click
// on the notification invokes, and it is the action filter looks for.
bool UserNotificationCenter::send(const std::string& title, const std::string& text) {
    DBusMessage* message = dbus_message_new_method_call(kService, kPath, kInterface, "Notify");
    if (!message) return false;
    const char* appName = "Telvo Server";
    dbus_uint32_t replaces = 0;
    const char* icon = "";
    const char* summary = title.c_str();
    const char* body = text.c_str();
    dbus_int32_t timeout = -1;
    DBusMessageIter args, actions, hints;
    dbus_message_iter_init_append(message, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &appName);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &replaces);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &icon);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &summary);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &body);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &actions);
    const char* action = "default";
    const char* label = "Open";
    dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &action);
    dbus_message_iter_append_basic(&actions, DBUS_TYPE_STRING, &label);
    dbus_message_iter_close_container(&args, &actions);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &hints);
    dbus_message_iter_close_container(&args, &hints);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_INT32, &timeout);

    DBusPendingCall* pending = nullptr;
    // The reply timeout is 25000 ms. A send also counts as failed when libdbus gives back no
    // pending call, which it does for a closed connection.
    bool sent = dbus_connection_send_with_reply(connection_, message, &pending, 25000) && pending;
    dbus_message_unref(message);
    if (!sent) return false;
    // The title travels with the pending reply, so that a click can say which one it was.
    auto* context = new std::pair<UserNotificationCenter*, std::string>(this, title);
    dbus_pending_call_set_notify(
        pending, replyArrived, context, [](void* p) { delete static_cast<std::pair<UserNotificationCenter*, std::string>*>(p); });
    dbus_connection_flush(connection_);
    // A bus that went while the message was written never had it.
    const bool written = dbus_connection_get_is_connected(connection_);
    // Cancelling keeps replyArrived from recording an id for a message that never went out; this
    // function's own reference is released either way.
    if (!written) dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    return written;
}

// An error reply is only logged. A normal reply's uint32 is the server's id for the notification.
// The sender is the server's unique bus name, and each later reply overwrites it.
void UserNotificationCenter::replyArrived(DBusPendingCall* pending, void* context) {
    auto* c = static_cast<std::pair<UserNotificationCenter*, std::string>*>(context);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    if (!reply) return;
    dbus_uint32_t id = 0;
    DBusError error;
    dbus_error_init(&error);
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        SystemLog("Notification not shown (%s): %@", dbus_message_get_error_name(reply), c->second);
    } else if (dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID)) {
        c->first->ids_.insert(id);
        c->first->titles_[id] = c->second;
        if (const char* sender = dbus_message_get_sender(reply)) c->first->server_ = sender;
    }
    dbus_error_free(&error);
    dbus_message_unref(reply);
}

// Every path returns NOT_YET_HANDLED, so other handlers, libdbus's own among them, still see each
// message.
int UserNotificationCenter::filter(DBusConnection*, DBusMessage* message, void* context) {
    auto* self = static_cast<UserNotificationCenter*>(context);
    // libdbus's own word that the bus went (the connection is let go at the next notification).
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        SystemLog("The session bus for notifications is gone");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (!dbus_message_is_signal(message, kInterface, "ActionInvoked")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // Only the server that numbered our notifications tells of a click on one.
    const char* sender = dbus_message_get_sender(message);
    if (!sender || self->server_.empty() || self->server_ != sender) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_uint32_t id = 0;
    const char* action = nullptr;
    DBusError error;
    dbus_error_init(&error);
    if (dbus_message_get_args(message, &error, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &action, DBUS_TYPE_INVALID) &&
        action && std::string(action) == "default" && self->ids_.count(id)) {
        const std::string title = self->titles_[id];
        std::weak_ptr<bool> alive = self->alive_;
        // The delegate runs later on the main queue with a copy of the title, outside libdbus's
        // dispatch and never after destruction.
        dispatch::Queue::main()->async([alive, self, title] {
            auto living = alive.lock();
            if (living && *living && self->delegate_)
                self->delegate_->userNotificationCenterDidActivateNotification(*self, title);
        });
    }
    dbus_error_free(&error);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace telvo::agent
