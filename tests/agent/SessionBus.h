#pragma once
// A private session bus (support/PrivateBus, listening under a fresh name in the given folder,
// or on the socket given) with the recording notification server on it, for one test.
// DBUS_SESSION_BUS_ADDRESS points at it from its start until it is destroyed.
#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/PrivateBus.h"

namespace telvo::agent::test {

class SessionBus {
public:
    // Makes the folder when missing.
    explicit SessionBus(const std::string& folder, const std::string& socket = {});
    ~SessionBus();
    const std::string& failure() const { return failure_; }
    const std::string& address() const { return bus_.address(); }
    // Ends the server and the bus and waits until the bus is gone; the address stays in the
    // environment, as after a session bus that dropped.
    void stop();
    // The notifications shown so far: "<id>\t<app>\t<summary>\t<body>\t<actions>".
    std::vector<std::string> shown() const;
    // Clicks a notification's action.
    bool invoke(unsigned id, const std::string& action) const;
    // Sends an ActionInvoked signal from another client of the bus, not from the server.
    bool forgeClick(unsigned id, const std::string& action) const;

private:
    testing::PrivateBus bus_;
    std::string log_;
    std::string failure_;
    pid_t serverPid_ = -1;
};

// Keeps an environment variable away while it lives (a test that starts with no session bus
// unsets DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR) and puts it back after.
class WithoutVariable {
public:
    explicit WithoutVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = std::make_unique<std::string>(value);
        unsetenv(name);
    }
    ~WithoutVariable() {
        if (saved_) setenv(name_, saved_->c_str(), 1);
        else unsetenv(name_);
    }
    WithoutVariable(const WithoutVariable&) = delete;
    WithoutVariable& operator=(const WithoutVariable&) = delete;

private:
    const char* name_;
    std::unique_ptr<std::string> saved_;
};

}  // namespace telvo::agent::test
