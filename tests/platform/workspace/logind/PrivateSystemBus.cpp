#include "PrivateSystemBus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/ReadyScript.h"

namespace telvo::workspace::test {
namespace {

const std::string kData = TELVO_TEST_DATA_DIR;

int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::string& folder)
    : folder_(folder), socket_(folder + "/system_bus_socket"), address_("unix:path=" + socket_),
      log_(folder + "/logind.log") {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
        failure_ = "dbus-daemon is missing";
        return;
    }
    std::ifstream in(kData + "/system-bus.conf.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    for (size_t at; (at = config.find("@SOCKET@")) != std::string::npos;) config.replace(at, 8, socket_);
    std::ofstream(folder_ + "/system-bus.conf") << config;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    if (!startBus()) failure_ = "the private system bus did not start";
}

PrivateSystemBus::~PrivateSystemBus() {
    stopLogind();
    stopBus();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

bool PrivateSystemBus::startBus() {
    if (busPid_ > 0) return true;
    unlink(socket_.c_str());
    FILE* bus = popen(("/usr/bin/dbus-daemon --config-file='" + folder_ + "/system-bus.conf' --fork --print-pid=1").c_str(),
                      "r");
    if (!bus) return false;
    char line[64];
    if (fgets(line, sizeof line, bus)) busPid_ = std::atoi(line);
    pclose(bus);
    return busPid_ > 0;
}

void PrivateSystemBus::stopBus() {
    if (busPid_ <= 0) return;
    kill(busPid_, SIGTERM);
    // Not our child (it forked): wait until it is gone.
    for (int i = 0; i < 1000 && kill(busPid_, 0) == 0; ++i) usleep(10000);
    busPid_ = -1;
}

std::string PrivateSystemBus::startLogind() {
    if (logindPid_ > 0) return {};
    const testing::ReadyScript started = testing::startReadyScript(kData + "/fake_logind.py", log_);
    logindPid_ = started.pid;
    if (!started.ready) return "the stand-in logind did not start (python3-dbus, python3-gi)";
    return {};
}

void PrivateSystemBus::stopLogind() {
    if (logindPid_ <= 0) return;
    kill(logindPid_, SIGKILL);
    waitpid(logindPid_, nullptr, 0);
    logindPid_ = -1;
}

std::vector<std::string> PrivateSystemBus::events() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool PrivateSystemBus::hasEvent(const std::string& line) const {
    for (const auto& l : events())
        if (l == line) return true;
    return false;
}

bool PrivateSystemBus::emit(bool start) const {
    return run(std::string("/usr/bin/dbus-send --system --print-reply --dest=org.freedesktop.login1 "
                           "/org/freedesktop/login1 org.telvo.TestControl.Emit boolean:") +
               (start ? "true" : "false") + " >/dev/null") == 0;
}

bool PrivateSystemBus::forge(bool start) const {
    return run("/usr/bin/python3 '" + kData + "/fake_logind.py' --forge " + (start ? "true" : "false")) == 0;
}

bool PrivateSystemBus::released(unsigned n) const {
    FILE* p = popen(("/usr/bin/dbus-send --system --print-reply=literal --dest=org.freedesktop.login1 "
                     "/org/freedesktop/login1 org.telvo.TestControl.Released uint32:" +
                     std::to_string(n))
                        .c_str(),
                    "r");
    if (!p) return false;
    char line[128] = {};
    std::string all;
    while (fgets(line, sizeof line, p)) all += line;
    pclose(p);
    return all.find("true") != std::string::npos;
}

}  // namespace telvo::workspace::test
