#pragma once
// User notifications through the desktop's notification server (org.freedesktop.Notifications
// on the session bus, by libdbus): each notification carries the "default" action, and a click
// on one of ours (ActionInvoked with our id) reaches the delegate on the main queue, which is
// also asked before each delivery whether the notification is to be shown. The bus
// connection is served by a read source on the main queue. The session bus may come later than
// the agent, drop, or come back at another address: a connection that failed or dropped is made
// again at the next notification, the bus's address read afresh each time. Without a session
// bus or a notification server the notification is logged and dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/UserNotificationCenterDelegate.h"
#include "platform/dispatch/Source.h"

struct DBusConnection;
struct DBusMessage;
struct DBusPendingCall;
struct DBusWatch;

namespace telvo::agent {

class UserNotificationCenter {
public:
    UserNotificationCenter();
    ~UserNotificationCenter();
    UserNotificationCenter(const UserNotificationCenter&) = delete;
    UserNotificationCenter& operator=(const UserNotificationCenter&) = delete;

    // Not owned; it must outlive the centre or be replaced before it goes. Without one every
    // notification is shown and a click goes nowhere.
    void setDelegate(UserNotificationCenterDelegate* delegate) { delegate_ = delegate; }
    UserNotificationCenterDelegate* delegate() const { return delegate_; }
    // Shows a notification; false (logged) when the delegate does not want it shown or there is
    // no bus to show it on. A connection found dropped is made again once for the notification.
    bool deliver(const std::string& title, const std::string& text);
    // The ids the server gave our notifications so far on the current connection (a server met
    // again after the bus came back numbers afresh).
    const std::set<uint32_t>& deliveredIds() const { return ids_; }

    // The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the login's "$XDG_RUNTIME_DIR/bus",
    // else "/run/user/<real uid>/bus" (under the file-system root), each only when it is a socket
    // of this user; empty when there is none.
    static std::string sessionBusAddress();

    // The bus filter (answers a DBusHandlerResult); for the connection only.
    static int filter(DBusConnection* connection, DBusMessage* message, void* self);

private:
    bool connect();
    // Whether the connection is still up; a connection that is not is let go.
    bool connectionAlive();
    void dropConnection();
    // Hands one Notify to the connection; false when it could not be sent.
    bool send(const std::string& title, const std::string& text);
    static unsigned addWatch(DBusWatch* watch, void* self);
    static void removeWatch(DBusWatch* watch, void* self);
    static void toggleWatch(DBusWatch* watch, void* self);
    static void replyArrived(DBusPendingCall* pending, void* self);
    void dispatchAll();

    DBusConnection* connection_ = nullptr;
    // The notification server's unique name on the current connection, from its first answer:
    // only its ActionInvoked signals are clicks.
    std::string server_;
    UserNotificationCenterDelegate* delegate_ = nullptr;
    std::set<uint32_t> ids_;
    std::map<uint32_t, std::string> titles_;
    struct Watch {
        DBusWatch* watch;
        dispatch::SourcePtr source;
    };
    std::vector<Watch> watches_;
    std::shared_ptr<bool> alive_;
};

}  // namespace telvo::agent
