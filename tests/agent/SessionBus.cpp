#include "SessionBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ReadyScript.h"

namespace telvo::agent::test {
namespace {

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

SessionBus::SessionBus(const std::string& folder) : log_(folder + "/notifications.log") {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
        failure_ = "dbus-daemon is missing";
        return;
    }
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    // Each start listens under a new name in the folder: a bus started again has a new address.
    const std::string config = folder + "/session.conf";
    {
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << folder
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    const std::string command =
        "/usr/bin/dbus-daemon --config-file='" + config + "' --fork --print-address=1 --print-pid=1";
    FILE* bus = popen(command.c_str(), "r");
    if (!bus) {
        failure_ = "dbus-daemon did not start";
        return;
    }
    char line[512];
    if (fgets(line, sizeof line, bus)) address_ = line;
    if (fgets(line, sizeof line, bus)) busPid_ = std::atoi(line);
    pclose(bus);
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    if (address_.empty() || busPid_ <= 0) {
        failure_ = "dbus-daemon gave no address";
        return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    const testing::ReadyScript started =
        testing::startReadyScript(std::string(TELVO_SOURCE_DIR) + "/tests/agent/data/notification_server.py", log_);
    serverPid_ = started.pid;
    if (!started.ready) failure_ = "the notification server did not start (python3-dbus, python3-gi)";
}

SessionBus::~SessionBus() {
    stop();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void SessionBus::stop() {
    if (serverPid_ > 0) {
        kill(serverPid_, SIGKILL);
        waitpid(serverPid_, nullptr, 0);
        serverPid_ = -1;
    }
    if (busPid_ > 0) {
        kill(busPid_, SIGTERM);
        // The bus forked away from us: its end is watched, not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended(busPid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        busPid_ = -1;
    }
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
    return std::system(command.c_str()) == 0;
}

bool SessionBus::forgeClick(unsigned id, const std::string& action) const {
    const std::string command = "/usr/bin/dbus-send --session --type=signal /org/freedesktop/Notifications "
                                "org.freedesktop.Notifications.ActionInvoked uint32:" +
                                std::to_string(id) + " string:" + action + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace telvo::agent::test
