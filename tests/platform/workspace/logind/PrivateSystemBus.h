#pragma once
// A private system bus (support/PrivateBus on a socket in the test's folder) and the stand-in
// logind of data/fake_logind.py on it, for the sleep and wake tests. DBUS_SYSTEM_BUS_ADDRESS
// names the bus while the object lives; the bus can be stopped and started again at the same
// address.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/PrivateBus.h"

namespace telvo::workspace::test {

class PrivateSystemBus {
public:
    explicit PrivateSystemBus(const std::string& folder);
    ~PrivateSystemBus();
    // Empty when the bus runs; else why it does not.
    const std::string& failure() const { return bus_.failure(); }
    const std::string& address() const { return bus_.address(); }

    bool startBus();
    // Abruptly: killed, telling its clients nothing (no NameOwnerChanged of those it drops).
    void stopBus(bool abruptly = false);
    // Starts the stand-in logind; empty, or why it did not start.
    std::string startLogind();
    void stopLogind();

    // The stand-in's lines so far ("inhibit 1 sleep delay who|why", "signal true", "released 1").
    std::vector<std::string> events() const;
    bool hasEvent(const std::string& line) const;
    // Emits PrepareForSleep(start) from logind; false when the call failed.
    bool emit(bool start) const;
    // Sends PrepareForSleep(start) from a client that is not logind.
    bool forge(bool start) const;
    // Asks the stand-in whether lock n was released (its descriptor closed everywhere).
    bool released(unsigned n) const;

private:
    testing::PrivateBus bus_;
    std::string log_;
    pid_t logindPid_ = -1;
};

}  // namespace telvo::workspace::test
