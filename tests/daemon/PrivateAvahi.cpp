/*
 * Runs a private dbus-daemon and avahi-daemon as forked children, each writing its output to a log
 * in a per-process folder under /tmp, and runs shell commands against that bus. prepare() comes
 * first; both start functions call it. It names the folder, points DBUS_SYSTEM_BUS_ADDRESS at the
 * bus, and keeps any earlier value so stop() can restore it. startBus() writes a bus config and
 * waits for the socket to appear; startAvahi() waits until an avahi-browse through the bus
 * succeeds. finish() ends a child with SIGTERM, then SIGKILL, and sets its pid to -1 so that later
 * stops do nothing.
 */
#include "PrivateAvahi.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::testing {

namespace {

// Answers -1 when fork fails. The child sends stdout and stderr to the log, clears the signal mask
// it inherited so that finish()'s SIGTERM is not blocked, and exits with 127 when exec fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& logFile) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* log = std::fopen(logFile.c_str(), "w");
        if (log) {
            dup2(fileno(log), 1);
            dup2(fileno(log), 2);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// waitpid with WNOHANG answers 0 only while the child still runs. When the child has ended, this
// call reaps it, and later calls answer -1, so those are false too.
bool alive(pid_t pid) { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// Polls 100 times at 20 ms, so a child gets about 2 s to leave on SIGTERM before SIGKILL. Either
// way it is reaped before pid becomes -1.
void finish(pid_t& pid) {
    if (pid <= 0) return;
    telvo::testing::signalChild(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        telvo::testing::signalChild(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void PrivateAvahi::prepare() {
    // Runs once until stop() clears folder_. The path depends only on the process id, so a restart
    // in the same process gets the same bus address.
    if (!folder_.empty()) return;
    folder_ = "/tmp/telvo-avahi-" + std::to_string(getpid());
    std::error_code ignored;
    // Clears what an earlier object in this process may have left at the same path.
    std::filesystem::remove_all(folder_, ignored);
    mkdir(folder_.c_str(), 0700);
    busAddress_ = "unix:path=" + folder_ + "/system_bus_socket";
    if (const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadPrevious_ = true;
        previousAddress_ = previous;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);
}

bool PrivateAvahi::start(std::string* error) { return startBus(error) && startAvahi(error); }

bool PrivateAvahi::startBus(std::string* error) {
    prepare();
    const std::string socket = folder_ + "/system_bus_socket";
    std::ofstream(folder_ + "/bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                            "<busconfig><type>system</type><listen>" + busAddress_ + "</listen>"
                                            "<auth>EXTERNAL</auth>"
                                            "<policy context=\"default\"><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                            "<allow receive_sender=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    // A stale socket would pass the existence check below before the new daemon listens.
    std::filesystem::remove(socket);
    bus_ = spawn({"dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork", "--nopidfile"}, folder_ + "/bus.log");
    // Waits up to 500 × 20 ms = 10 s, and stops early when the bus process has already died.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
        if (!alive(bus_)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::filesystem::exists(socket)) {
        if (error) *error = "dbus-daemon did not start: " + readAll(folder_ + "/bus.log");
        finish(bus_);
        return false;
    }
    return true;
}

bool PrivateAvahi::startAvahi(std::string* error) {
    prepare();
    std::ofstream(folder_ + "/avahi.conf") << "[server]\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\n"
                                              "enable-dbus=yes\nratelimit-burst=1000\n"
                                              "[wide-area]\nenable-wide-area=no\n[publish]\npublish-workstation=no\n"
                                              "publish-hinfo=no\n[reflector]\n[rlimits]\n";
    std::vector<std::string> avahi{"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title",
                                   "-f", folder_ + "/avahi.conf"};
    if (geteuid() == 0) {
        // Its pid file and socket live at fixed paths under /run/avahi-daemon, where a second
        // avahi-daemon on the machine (another test's, run at the same time) finds the first
        // and refuses to start: each gets a folder of its own in a mount namespace.
        avahi.insert(avahi.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     "mkdir -p /run/avahi-daemon && mount -t tmpfs -o mode=0755 telvo-avahi "
                                     "/run/avahi-daemon && exec \"$0\" \"$@\""});
    }
    avahi_ = spawn(avahi, folder_ + "/avahi.log");
    // Running once it answers on the bus; each try is time-limited, as a browse can hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each probe may take up to 20 s within the 60 s deadline. run() sets status to -1 for a probe
    // that was cut off, so only a real exit 0 counts as started.
    while (alive(avahi_) && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        run("avahi-browse -pt _telvo-probe._tcp >/dev/null 2>&1", &status, std::chrono::seconds(20));
        if (status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    if (error) *error = "avahi-daemon did not start: " + readAll(folder_ + "/avahi.log");
    finish(avahi_);
    return false;
}

void PrivateAvahi::stopAvahi() { finish(avahi_); }

void PrivateAvahi::stopBus() {
    finish(bus_);
    // Avahi ends when it loses the bus; it is ended here when it has not yet.
    finish(avahi_);
}

// Avahi is ended before the bus. The environment is restored only when prepare() changed it, which
// busAddress_ marks.
void PrivateAvahi::stop() {
    finish(avahi_);
    finish(bus_);
    if (!busAddress_.empty()) {
        if (hadPrevious_)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        busAddress_.clear();
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

void PrivateAvahi::setBrowser(const std::string& command, std::chrono::milliseconds limit) {
    browser_ = command;
    browseLimit_ = limit;
}

// Each pass runs the browser once and scans its output for the resolved line of this name and
// type.
std::string PrivateAvahi::browse(const std::string& name, double seconds, const std::string& type) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // avahi-browse -r never ends when a service is withdrawn while it resolves it: such a run is
    // cut off and asked again, past the deadline too (it told nothing), a few times at most.
    constexpr int kCutOffsAllowed = 3;
    int cutOffs = 0;
    std::string lastCut;
    for (;;) {
        const std::string command = browser_ + " " + type + " 2>/dev/null";
        CommandRun listed = runCommand("DBUS_SYSTEM_BUS_ADDRESS='" + busAddress_ + "' " + command, browseLimit_);
        const std::string& out = listed.output;
        // Splits on newlines. A last line without a trailing newline is still checked before the
        // loop breaks.
        for (size_t start = 0; start < out.size();) {
            size_t end = out.find('\n', start);
            std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // "=;<interface>;<protocol>;<name>;<type>;..."
            if (line.rfind("=;", 0) == 0 && line.find(";" + name + ";" + type + ";") != std::string::npos) return line;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        // A cut-off run is retried at once without checking the deadline. cutOffs counts all
        // cut-offs in this call, not only consecutive ones, so the third fails the test and
        // answers "".
        if (listed.cutOff) {
            lastCut = listed.why;
            if (++cutOffs < kCutOffsAllowed) continue;
            ADD_FAILURE() << "every browse was cut off (" << cutOffs << " times), the last: " << lastCut;
            return "";
        }
        // The deadline is checked only after a full try, so seconds = 0 still browses once.
        // Otherwise it asks again every 100 ms.
        if (std::chrono::steady_clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string PrivateAvahi::run(const std::string& command, int* status, std::chrono::milliseconds limit) const {
    CommandRun ran = runCommand("DBUS_SYSTEM_BUS_ADDRESS='" + busAddress_ + "' " + command, limit);
    // Gives -1 both when the command was cut off and when a signal ended it (WIFEXITED false).
    // Otherwise it gives the exit code.
    if (status) *status = !ran.cutOff && WIFEXITED(ran.status) ? WEXITSTATUS(ran.status) : -1;
    return ran.output;
}

}  // namespace telvo::testing
