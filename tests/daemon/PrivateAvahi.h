#pragma once
// A private D-Bus system bus and an avahi-daemon restricted to the loopback interface, for the
// tests of DNS-SD publication: nothing is multicast beyond this machine. The process's
// DBUS_SYSTEM_BUS_ADDRESS points at the private bus from prepare() to stop(). The bus and
// Avahi start and stop on their own, so that tests can have Avahi come late or restart. The
// D-Bus library keeps the first system bus address a process uses, so the bus has one address
// for the whole process (a folder named by the process id).
#include <sys/types.h>

#include <chrono>
#include <string>

namespace telvo::testing {

class PrivateAvahi {
public:
    ~PrivateAvahi() { stop(); }
    // The bus and Avahi; answers false with the reason when either daemon cannot be started.
    bool start(std::string* error);
    // Names the bus (the folder, DBUS_SYSTEM_BUS_ADDRESS) without starting anything.
    void prepare();
    bool startBus(std::string* error);
    // Answers once Avahi answers on the bus.
    bool startAvahi(std::string* error);
    void stopAvahi();
    // Avahi leaves with the bus.
    void stopBus();
    void stop();
    const std::string& busAddress() const { return busAddress_; }
    // Runs a shell command with the private bus in its environment, cut off at `limit`; answers
    // its output (its exit status in `status`, -1 when it did not exit in time).
    std::string run(const std::string& command, int* status = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // avahi-browse's resolved line ("=;lo;IPv4;<name>;_telvoserver._tcp;local;...") for the
    // instance `name` of `type`, asked until it shows or `seconds` have passed; "" then. A browse
    // that does not end in its time is cut off and asked again; a test fails when every try was.
    std::string browse(const std::string& name, double seconds, const std::string& type = "_telvoserver._tcp") const;
    // The browsing command (given the type) and its time limit, for a test of browse() itself.
    void setBrowser(const std::string& command, std::chrono::milliseconds limit);

private:
    std::string folder_;
    std::string busAddress_;
    std::string previousAddress_;
    bool hadPrevious_ = false;
    pid_t bus_ = -1;
    pid_t avahi_ = -1;
    std::string browser_ = "avahi-browse -rpt";
    std::chrono::milliseconds browseLimit_ = std::chrono::seconds(30);
};

}  // namespace telvo::testing
