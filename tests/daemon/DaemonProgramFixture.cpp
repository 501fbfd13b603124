/*
 * These helpers run the daemon binary as a child process on the test's private root. SetUp writes
 * preferences with a free port. spawn forks and execs the program with the test's environment,
 * start polls the log until this run's listening line appears, and stop signals the child and
 * reaps it. Every log query reopens and rereads the whole log file, so counts taken before and
 * after a start tell runs apart. TearDown kills any daemon still running.
 */
#include "DaemonProgramFixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "FreePort.h"
#include "daemon/Controller.h"
#include "daemon/TVSKeychain.h"
#include "daemon/TVSPreferences.h"
#include "platform/values/PropertyList.h"
#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::testing {

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The next search begins one character past each match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

bool writeDaemonPreferences(uint16_t port) {
    fs::createDirectories("/Library/Preferences");
    ValueDictionary prefs{{"port", Value(int(port))}, {"bonjour enabled", Value(0)}};
    return plist::writeFile(Value(prefs), TVSPreferences::kPath);
}

pid_t spawnDaemon(const std::string& root, const std::vector<std::pair<std::string, std::string>>& environment) {
    const pid_t pid = fork();
    if (pid == 0) {
        // These setenv calls run in the child only, after the fork.
        setenv("TELVO_ROOT", root.c_str(), 1);
        // The network the daemon sees: none, so that nothing is asked of a router; no system
        // bus. A test's own environment may name either.
        setenv("TELVO_NETSTATE_FILE", "/nonexistent", 1);
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // The test's variables are applied after the defaults, so they can override
        // TELVO_NETSTATE_FILE or restore a bus address.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execl(kDaemonProgram, kDaemonProgram, nullptr);
        // If exec fails, the child ends with _exit rather than exit, so it runs none of the
        // parent's atexit handlers and flushes no copied stdio buffers. stop then reports 127.
        _exit(127);
    }
    return pid;
}

int stopDaemon(pid_t pid, int signal) {
    if (pid <= 0) return -1;
    telvo::testing::signalChild(pid, signal);
    int status = 0;
    if (!waitChild(pid, status, std::chrono::seconds(60), "the daemon program, sent signal " + std::to_string(signal)))
        return -1;
    // For example, exit(0) gives 0, and a death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void DaemonProgramFixture::SetUp() {
    DaemonFixture::SetUp();
    // freePort gives 0 when it found no port.
    port_ = freePort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(writeDaemonPreferences(port_));
}

void DaemonProgramFixture::TearDown() {
    // stop returns -1 at once when no daemon was started or it was already stopped.
    stop(SIGKILL);
    DaemonFixture::TearDown();
}

void DaemonProgramFixture::spawn() {
    ASSERT_TRUE(std::filesystem::exists(kDaemonProgram)) << kDaemonProgram;
    pid_ = spawnDaemon(root_, environment_);
    ASSERT_GT(pid_, 0);
}

void DaemonProgramFixture::start() {
    const std::string ready = "Waiting for connections on port " + std::to_string(port_) + ".";
    // A restart appends to the same log, so only an increase over this count means this run is
    // listening.
    const int before = logCount(ready);
    spawn();
    // A failed ASSERT inside spawn returns from spawn only, so start checks the pid itself.
    if (pid_ <= 0) return;
    // The limit is 3000 polls of 20 ms, about 60 s.
    for (int i = 0; i < 3000 && logCount(ready) == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(logCount(ready), before) << logText();
}

int DaemonProgramFixture::stop(int signal) {
    const int status = stopDaemon(pid_, signal);
    // The pid is cleared so that a later stop, such as TearDown's, does not signal a child already
    // reaped.
    pid_ = -1;
    return status;
}

std::string DaemonProgramFixture::logText() const {
    std::ifstream in(host(Controller::kLogPath));
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool DaemonProgramFixture::logHas(const std::string& message) const {
    // The ": " prefix and the newline make the message match a whole log message, not just part of
    // a longer one.
    return logText().find(": " + message + "\n") != std::string::npos;
}

int DaemonProgramFixture::logCount(const std::string& message) const {
    return static_cast<int>(occurrences(logText(), ": " + message + "\n"));
}

bool DaemonProgramFixture::waitForLog(const std::string& message, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!logHas(message)) {
        // The log is checked at least once, even when `seconds` is 0.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string DaemonProgramFixture::sqlite(const std::string& database, const std::string& sql) const {
    return commandOutput("sqlite3 -cmd '.timeout 30000' '" + host(database) + "' \"" + sql + "\" 2>&1");
}

std::string DaemonProgramFixture::passcode() {
    // Both singletons are reset, so the passcode is read from the keychain file as the daemon last
    // wrote it, not from a cached copy.
    TVSKeychain::resetForTesting();
    TVSPreferences::resetForTesting();
    return TVSPreferences::sharedPreferences().passcode().value_or("");
}

void DaemonProgramFixture::logIn(testclient::ProtocolClient& client, const std::string& device, bool remembered) {
    // A remembered device logs in with no passcode, given as nullopt.
    const std::optional<std::string> code = remembered ? std::nullopt : std::optional<std::string>(passcode());
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", port_, &error)) << error;
    // "0" is the reply for an accepted log-in.
    ASSERT_EQ(client.logIn(device, code, false, &error), "0") << error;
}

}  // namespace telvo::testing
