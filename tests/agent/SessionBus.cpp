/*
 * Sets up a private session bus for one test, with a Python notification server on it that logs
 * each shown notification to notifications.log in the folder. The constructor starts the bus first
 * and starts the server only if the bus reported no failure. stop kills the server before stopping
 * the bus, and the destructor calls it. invoke goes through the server's test interface, while
 * forgeClick sends the ActionInvoked signal straight from dbus-send.
 */
#include "SessionBus.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support/ReadyScript.h"
#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::agent::test {

SessionBus::SessionBus(const std::string& folder, const std::string& socket)
    : bus_(testing::PrivateBus::Type::Session, folder, socket), log_(folder + "/notifications.log"),
      failure_(bus_.failure()) {
    // With a failed bus the server is never started, so serverPid_ stays -1 and stop only stops
    // the bus.
    if (!failure_.empty()) return;
    const testing::ReadyScript started =
        testing::startReadyScript(std::string(TELVO_SOURCE_DIR) + "/tests/agent/data/notification_server.py", log_);
    // The pid is kept even when the server is not ready, so stop can still kill and reap a started
    // process.
    serverPid_ = started.pid;
    if (!started.ready) failure_ = "the notification server did not start (python3-dbus, python3-gi)";
}

SessionBus::~SessionBus() { stop(); }

void SessionBus::stop() {
    if (serverPid_ > 0) {
        telvo::testing::signalChild(serverPid_, SIGKILL);
        waitpid(serverPid_, nullptr, 0);
        // Resetting to -1 makes a later stop, such as the destructor's after an explicit one, skip
        // the kill and the wait.
        serverPid_ = -1;
    }
    bus_.stop();
}

std::vector<std::string> SessionBus::shown() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool SessionBus::invoke(unsigned id, const std::string& action) const {
    const std::string command = "/usr/bin/dbus-send --session --print-reply --dest=org.freedesktop.Notifications "
                                "/org/freedesktop/Notifications org.telvo.TestControl.Invoke uint32:" +
                                std::to_string(id) + " string:" + action + " >/dev/null 2>&1";
    return telvo::testing::runShell(command) == 0;
}

bool SessionBus::forgeClick(unsigned id, const std::string& action) const {
    const std::string command = "/usr/bin/dbus-send --session --type=signal /org/freedesktop/Notifications "
                                "org.freedesktop.Notifications.ActionInvoked uint32:" +
                                std::to_string(id) + " string:" + action + " >/dev/null 2>&1";
    return telvo::testing::runShell(command) == 0;
}

}  // namespace telvo::agent::test
