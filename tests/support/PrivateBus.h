#pragma once
// A private dbus-daemon for one test, of the system or the session type, whose policy lets
// every client own any name, send to any and hear every broadcast. The environment variable of
// its type (DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS) names it from the moment its
// address is known until the object goes; stop() leaves it there, as after a bus that dropped.
// Given a socket path it listens there, and a bus started again is found at the same address;
// without one it listens under a fresh name in its folder, and each start has a new address.
#include <sys/types.h>

#include <string>

namespace telvo::testing {

class PrivateBus {
public:
    enum class Type { System, Session };

    // Makes the folder (and the socket's) when missing and starts the bus; failure() says why
    // it does not run.
    PrivateBus(Type type, const std::string& folder, const std::string& socket = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when the bus started; else why it did not.
    const std::string& failure() const { return failure_; }
    // The address of the last start ("unix:path=..." at once when a socket was given).
    const std::string& address() const { return address_; }
    // The variable that names this type's bus.
    const char* variable() const;

    // Starts the bus (true when it already runs).
    bool start();
    // Ends the bus (killed at once when `abruptly`, so that it tells its clients nothing) and
    // waits until it is gone.
    void stop(bool abruptly = false);

private:
    Type type_;
    std::string folder_;
    std::string socket_;
    std::string config_;
    std::string address_;
    std::string failure_;
    pid_t pid_ = -1;
};

}  // namespace telvo::testing
