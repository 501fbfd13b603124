/*
 * Runs a private dbus-daemon for tests from a config file written into its folder, then exports
 * its address in the system or session bus variable. The constructor writes the config and calls
 * start(), and it records a failure reason instead of throwing. start() forks the daemon and reads
 * back its address and pid. stop() signals that pid and polls /proc until it is gone. pid_ is
 * shared by start() and stop(): it is positive only while a daemon from the last successful start
 * is believed to run.
 */
#include "support/PrivateBus.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/CommandOutput.h"
#include "support/SignalChild.h"

namespace telvo::testing {
namespace {

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    // A missing stat file means the pid no longer exists, so it counts as ended.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The command name in parentheses may itself hold ')', so the last one is searched. In "42
    // (dbus-daemon) S 1 ..." the state letter sits two characters after it, here 'S'.
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

PrivateBus::PrivateBus(Type type, const std::string& folder, const std::string& socket)
    : type_(type), folder_(folder), socket_(socket),
      config_(folder + (type == Type::System ? "/system-bus.conf" : "/session-bus.conf")) {
    // Returning early leaves pid_ at -1, so the destructor's stop() does nothing.
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
        failure_ = "dbus-daemon is missing";
        return;
    }
    std::error_code made;
    std::filesystem::create_directories(folder_, made);
    if (!socket_.empty()) std::filesystem::create_directories(std::filesystem::path(socket_).parent_path(), made);
    {
        std::ofstream out(config_);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>"
            << (type_ == Type::System ? "system" : "session") << "</type>\n  <listen>"
            << (socket_.empty() ? "unix:dir=" + folder_ : "unix:path=" + socket_)
            << "</listen>\n  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
               "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
        if (!out) {
            failure_ = "cannot write " + config_;
            return;
        }
    }
    if (!socket_.empty()) {
        address_ = "unix:path=" + socket_;
        // With a fixed socket the address is known before the daemon runs, so clients see it even
        // if start() fails.
        setenv(variable(), address_.c_str(), 1);
    }
    if (!start()) failure_ = "the private " + std::string(type_ == Type::System ? "system" : "session") +
                             " bus did not start";
}

PrivateBus::~PrivateBus() {
    stop();
    unsetenv(variable());
}

const char* PrivateBus::variable() const {
    return type_ == Type::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

bool PrivateBus::start() {
    if (pid_ > 0) return true;
    // A socket file left by an earlier run would keep a restarted daemon from binding the same
    // path.
    if (!socket_.empty()) unlink(socket_.c_str());
    // With --fork the address and the pid are printed once the bus listens.
    const std::string printed =
        commandOutput("/usr/bin/dbus-daemon --config-file='" + config_ + "' --fork --print-address=1 --print-pid=1",
                      std::chrono::seconds(60));
    // The daemon prints the address line, then the pid line. "unix:path=/s\n812\n" gives the
    // address "unix:path=/s" and pid 812, because atoi stops at the newline.
    const size_t lineEnd = printed.find('\n');
    std::string address = printed.substr(0, lineEnd);
    if (lineEnd != std::string::npos) pid_ = std::atoi(printed.c_str() + lineEnd + 1);
    if (address.empty() || pid_ <= 0) {
        // Resetting to -1 keeps a later start() from taking a half-read pid as a running bus.
        pid_ = -1;
        return false;
    }
    // A socket given keeps its plain address; a fresh name is only known now.
    if (socket_.empty()) {
        address_ = address;
        setenv(variable(), address_.c_str(), 1);
    }
    return true;
}

void PrivateBus::stop(bool abruptly) {
    if (pid_ <= 0) return;
    // SIGKILL gives the daemon no chance to notify its clients. SIGTERM lets it shut down in
    // order.
    telvo::testing::signalProcess(pid_, abruptly ? SIGKILL : SIGTERM);
    // The bus forked away from us: its end is watched, not waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended(pid_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cleared even when the 30 s wait runs out, so a later start() launches a new daemon.
    pid_ = -1;
}

}  // namespace telvo::testing
