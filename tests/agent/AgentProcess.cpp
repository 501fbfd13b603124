/*
 * Starts the agent program as a child process, with an environment built around a private root and
 * stdout and stderr going to a log file, and stops it with SIGTERM. The constructor makes the
 * folders, the environment strings and argv before fork, so the child only duplicates descriptors
 * and execs. stop and the destructor signal and reap the child at most once, because pid_ goes
 * back to -1 after the wait.
 */
#include "AgentProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "HttpsTestServer.h"
#include "support/SignalChild.h"
#include "support/TimeLimit.h"

extern char** environ;

namespace telvo::agent::test {

AgentProcess::AgentProcess(const std::string& program, const std::string& root,
                           const std::vector<std::pair<std::string, std::string>>& environment, Environment base)
    : log_(root + "/agent.log") {
    // Host paths: the test may have pointed the file-system root at `root` already.
    ::mkdir((root + "/home").c_str(), 0700);
    ::mkdir((root + "/tmp").c_str(), 0700);
    // These three always win: an inherited variable of the same name is dropped below.
    std::vector<std::pair<std::string, std::string>> set = {
        {"TELVO_ROOT", root}, {"HOME", root + "/home"}, {"TMPDIR", root + "/tmp"}};
    set.insert(set.end(), environment.begin(), environment.end());
    // Everything the child needs is made here: the parent has threads, the child may only exec.
    std::vector<std::string> entries;
    // With kEmpty the loop never runs, so the child gets only the variables in set.
    for (char** e = environ; base == Environment::kTests && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // The inherited session bus address is always dropped, so the agent finds a bus only when
        // `environment` supplies one.
        bool replaced = name == "DBUS_SESSION_BUS_ADDRESS";
        for (const auto& [key, value] : set) replaced = replaced || name == key;
        if (!replaced) entries.push_back(entry);
    }
    for (const auto& [key, value] : set) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    // envp points into the buffers of entries, which must stay alive and unchanged until execve in
    // the child.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>("TelvoServerAgent"), nullptr};
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // When the log cannot be opened no child starts; pid_ stays -1 and stop answers -1.
    if (fd < 0) return;
    pid_ = ::fork();
    // The child writes both output streams to the log. O_CLOEXEC closes the original descriptor at
    // exec, and a failed exec ends the child with 127.
    if (pid_ == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(fd);
}

AgentProcess::~AgentProcess() { stop(); }

std::string AgentProcess::log() const { return update::test::readText(log_); }

int AgentProcess::stop() {
    // A process that was never started or is already stopped answers -1, so the destructor after
    // an explicit stop does nothing.
    if (pid_ <= 0) return -1;
    telvo::testing::signalChild(pid_, SIGTERM);
    int status = 0;
    telvo::testing::waitChild(pid_, status, std::chrono::seconds(60), "the agent program, sent SIGTERM");
    pid_ = -1;
    return status;
}

}  // namespace telvo::agent::test
