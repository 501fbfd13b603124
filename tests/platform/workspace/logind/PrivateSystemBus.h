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
    // From now on the running bus refuses its clients the method `member` of `interface` at
    // `destination` (by default its own, as GetNameOwner, AddMatch; logind's property reading
    // is "Get" of org.freedesktop.DBus.Properties at org.freedesktop.login1), or none when
    // `member` is empty; false when the bus did not take the change.
    bool refuse(const std::string& member, const std::string& destination = "org.freedesktop.DBus",
                const std::string& interface = "org.freedesktop.DBus");
    // Starts the stand-in logind, preparing for sleep or not (PrepareForSleep(true) sent by an
    // earlier one, whose (false) did not come); empty, or why it did not start.
    std::string startLogind(bool preparing = false);
    void stopLogind();

    // The stand-in's lines so far ("inhibit 1 sleep delay who|why", "signal true", "released 1",
    // "preparing false").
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
    std::string config_;  // written by bus_
    std::string log_;
    pid_t logindPid_ = -1;
};

}  // namespace telvo::workspace::test
