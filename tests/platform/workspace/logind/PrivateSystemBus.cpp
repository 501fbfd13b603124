#include "PrivateSystemBus.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/CommandOutput.h"
#include "support/ReadyScript.h"
#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::workspace::test {
namespace {

const std::string kData = TELVO_TEST_DATA_DIR;

// Gives the shell command's exit code, or -1 when it did not exit normally (for example, killed by
// a signal).
int run(const std::string& command) {
    int status = telvo::testing::runShell(command);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::string& folder)
    : bus_(testing::PrivateBus::Type::System, folder, folder + "/system_bus_socket"),
      config_(folder + "/system-bus.conf"),
      log_(folder + "/logind.log") {}

PrivateSystemBus::~PrivateSystemBus() { stopLogind(); }

bool PrivateSystemBus::startBus() { return bus_.start(); }

void PrivateSystemBus::stopBus(bool abruptly) { bus_.stop(abruptly); }

// With an empty member, every earlier refusal is removed and none is added, so nothing stays
// refused.
bool PrivateSystemBus::refuse(const std::string& member, const std::string& destination, const std::string& interface) {
    const std::string marker = "<!-- refused -->";
    std::string config, line;
    {
        std::ifstream in(config_);
        // A missing or unreadable configuration leaves everything unchanged and reports false.
        if (!in) return false;
        while (std::getline(in, line)) {
            // Dropping the lines marked by earlier calls means only the latest refusal is ever in
            // force.
            if (line.find(marker) != std::string::npos) continue;
            // Later rules of a policy win over earlier ones.
            if (!member.empty() && line.find("</policy>") != std::string::npos)
                config += "    <deny send_destination=\"" + destination + "\" send_interface=\"" + interface +
                          "\" send_member=\"" + member + "\"/>" + marker + "\n";
            // The deny rule goes in just before each line that closes a policy, so every policy in
            // the file ends with it.
            config += line + "\n";
        }
    }
    {
        std::ofstream out(config_);
        out << config;
        // The whole file is rewritten from the rebuilt text; a failed write reports false before
        // any reload is asked for.
        if (!out) return false;
    }
    // Answered once the bus has read its configuration again.
    return run("/usr/bin/dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.ReloadConfig >/dev/null") == 0;
}

std::string PrivateSystemBus::startLogind(bool preparing) {
    if (logindPid_ > 0) return {};
    // This file is written before the script is started, so it is in place from the script's first
    // moment.
    std::ofstream(log_ + ".preparing") << (preparing ? "true" : "false") << "\n";
    const testing::ReadyScript started = testing::startReadyScript(kData + "/fake_logind.py", log_);
    // The pid is kept even when the script never became ready, so stopLogind() still kills and
    // reaps it.
    logindPid_ = started.pid;
    if (!started.ready) return "the stand-in logind did not start (python3-dbus, python3-gi)";
    return {};
}

void PrivateSystemBus::stopLogind() {
    if (logindPid_ <= 0) return;
    telvo::testing::signalChild(logindPid_, SIGKILL);
    waitpid(logindPid_, nullptr, 0);
    logindPid_ = -1;
}

// Reads the whole log on every call; a log that does not exist yet gives an empty list.
std::vector<std::string> PrivateSystemBus::events() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Only a whole line that matches exactly counts, not a part of one.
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

// The script runs as a process of its own with --forge, so the signal comes from a client other
// than the one owning logind's name.
bool PrivateSystemBus::forge(bool start) const {
    return run("/usr/bin/python3 '" + kData + "/fake_logind.py' --forge " + (start ? "true" : "false")) == 0;
}

bool PrivateSystemBus::released(unsigned n) const {
    const std::string all = telvo::testing::commandOutput(
        "/usr/bin/dbus-send --system --print-reply=literal --dest=org.freedesktop.login1 "
        "/org/freedesktop/login1 org.telvo.TestControl.Released uint32:" +
        std::to_string(n));
    // A failed call prints no "true", so it reads as not released.
    return all.find("true") != std::string::npos;
}

}  // namespace telvo::workspace::test
