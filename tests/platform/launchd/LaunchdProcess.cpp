// Starting and stopping launcher instances and running launchctl for tests.
#include "platform/launchd/LaunchdProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "platform/launchd/Paths.h"
#include "platform/values/PropertyList.h"
#include "support/ReachableByUsers.h"
#include "support/SignalChild.h"
#include "support/TimeLimit.h"

namespace telvo::testing {

// Polls the predicate every 20 ms and returns false once a check fails after the deadline has
// passed. The seconds are cut to whole milliseconds, so 0.0004 gives a deadline of now, yet the
// predicate still gets one call.
bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, not an
// error, which probeStarts reads as no records.
std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Who to become in a forked child, looked up before the fork (after it, in a process with
// threads, only plain system calls are safe).
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // Stays false when the uid has no passwd entry; become then refuses, and the child exits with
    // 126.
    bool known = false;
};

// Root needs no lookup and keeps gid 0 with no supplementary groups. Any other uid takes its
// primary gid and group list from the passwd database.
Identity identityOf(uid_t uid) {
    Identity id;
    id.uid = uid;
    if (uid == 0) {
        id.known = true;
        return id;
    }
    passwd* pw = getpwuid(uid);
    if (!pw) return id;
    id.gid = pw->pw_gid;
    int count = 64;
    id.groups.resize(size_t(count));
    // getgrouplist returns -1 when 64 slots are too few and stores the needed count, so one retry
    // with that size follows. The final resize trims to the count actually written.
    if (getgrouplist(pw->pw_name, pw->pw_gid, id.groups.data(), &count) < 0) {
        id.groups.resize(size_t(count));
        getgrouplist(pw->pw_name, pw->pw_gid, id.groups.data(), &count);
    }
    id.groups.resize(size_t(count));
    id.known = true;
    return id;
}

// In the forked child.
bool become(const Identity& id) {
    // Groups and gid are set before the uid, because once setuid drops root the process can no
    // longer change them. For uid 0 the child keeps the identity it inherited.
    if (!id.known) return false;
    if (id.uid == 0) return true;
    return setgroups(id.groups.size(), id.groups.data()) == 0 && setgid(id.gid) == 0 && setuid(id.uid) == 0;
}

// Gives the null-terminated array that execve wants. The pointers borrow each string's buffer, so
// the strings must stay alive and unchanged until execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

LaunchdProcess::LaunchdProcess(std::string root, uid_t uid, std::vector<std::string> extraArgs,
                               std::vector<std::string> extraEnv)
    : root_(std::move(root)), uid_(uid), args_(std::move(extraArgs)), env_(std::move(extraEnv)) {}

LaunchdProcess::~LaunchdProcess() { stop(); }

bool LaunchdProcess::start() {
    // Each start gets its own log, numbered by runs_. For example, uid 501 on its second start
    // writes root_/launchd-501-2.log.
    logPath_ = root_ + "/launchd-" + std::to_string(uid_) + "-" + std::to_string(++runs_) + ".log";
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A user instance runs a copy the user can reach: the build may lie where only root enters.
    std::string why;
    const std::string program = uid_ == 0 ? std::string(kLaunchdProgram) : reachableCopy(kLaunchdProgram, &why);
    // A reason from either reachableCopy or whyUnreachable goes to the log and fails the start
    // without forking. It becomes a test failure only if even that write fails.
    if (why.empty() && uid_ != 0) why = whyUnreachable(program, uid_);
    if (!why.empty()) {
        why += "\n";
        if (::write(log, why.data(), why.size()) < 0) ADD_FAILURE() << why;
        ::close(log);
        return false;
    }
    std::vector<std::string> argv{program, uid_ == 0 ? "--system" : "--user"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    // The child's environment is built from scratch. Only the root, a fixed PATH, any sanitizer
    // options set for the tests, and then extraEnv reach it.
    std::vector<std::string> env{"TELVO_ROOT=" + root_, "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    env.insert(env.end(), env_.begin(), env_.end());
    auto av = pointers(argv);
    auto ev = pointers(env);
    Identity id = identityOf(uid_);
    // Built before the fork, so the child only has to call write.
    const std::string noExec = "cannot run " + program + "\n";
    pid_ = fork();
    // In the child, stdout and stderr go to the log. Exit 126 means the change of identity failed,
    // and 127 means execve failed.
    if (pid_ == 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (!become(id)) _exit(126);
        execve(program.c_str(), av.data(), ev.data());
        if (::write(2, noExec.data(), noExec.size()) < 0) _exit(127);
        _exit(127);
    }
    ::close(log);
    if (pid_ < 0) return false;
    std::string socket = root_ + (uid_ == 0 ? std::string(launchd::kSystemControlSocket) : launchd::userControlSocket(uid_));
    // The instance counts as ready once launchctl list, run as the same uid, succeeds. If the
    // child exits first, it is reaped and pid_ cleared, which ends the wait but makes the && pid_
    // > 0 test return false.
    return waitUntil([&] {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return launchctl(root_, {"list"}, uid_).status == 0;
    }) && pid_ > 0;
}

int LaunchdProcess::stop(double seconds) {
    if (pid_ <= 0) return -1;
    telvo::testing::signalChild(pid_, SIGTERM);
    int st = 0;
    const bool ended = telvo::testing::waitChild(pid_, st, std::chrono::milliseconds(int64_t(seconds * 1000)),
                                                 "launchd (uid " + std::to_string(uid_) + "), sent SIGTERM");
    // Cleared whether or not the child ended, so the destructor's call returns -1 at once. -1 also
    // covers a timeout or a death by signal.
    pid_ = -1;
    return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

CommandResult launchctl(const std::string& root, const std::vector<std::string>& args, uid_t uid) {
    CommandResult result;
    // As a user, a copy the user can reach: the build may lie where only root enters.
    std::string why;
    const std::string program = uid == 0 ? std::string(kLaunchctlProgram) : reachableCopy(kLaunchctlProgram, &why);
    if (why.empty() && uid != 0) why = whyUnreachable(program, uid);
    // A reason the program cannot be reached is returned as output, and the status keeps
    // CommandResult's default.
    if (!why.empty()) {
        result.output = why + "\n";
        return result;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"TELVO_ROOT=" + root, "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    auto av = pointers(argv);
    auto ev = pointers(env);
    int pipeFds[2];
    // With O_CLOEXEC, the program keeps only the copies that dup2 places on stdout and stderr.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    Identity id = identityOf(uid);
    const std::string noExec = "cannot run " + program + "\n";
    pid_t pid = fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        if (!become(id)) _exit(126);
        execve(program.c_str(), av.data(), ev.data());
        if (::write(2, noExec.data(), noExec.size()) < 0) _exit(127);
        _exit(127);
    }
    ::close(pipeFds[1]);
    std::string named = "launchctl";
    for (const auto& a : args) named += " " + a;
    telvo::testing::CommandRun run = telvo::testing::finishChild(pid, pipeFds[0], std::chrono::seconds(60), named);
    result.output = std::move(run.output);
    // A run cut off at the 60 s limit, or ended by a signal, reports -1.
    result.status = !run.cutOff && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    return result;
}

void writeJob(const std::string& root, const std::string& path, const Value& job, uid_t owner, mode_t mode) {
    std::string host = root + path;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::ofstream(host, std::ios::trunc) << plist::serialize(job);
    // A non-root owner also gets the group whose number equals its uid. Failures are recorded with
    // EXPECT and do not abort the test.
    EXPECT_EQ(::chown(host.c_str(), owner, owner == 0 ? 0 : gid_t(owner)), 0) << host;
    EXPECT_EQ(::chmod(host.c_str(), mode), 0) << host;
}

std::vector<ProbeStart> probeStarts(const std::string& hostFile) {
    std::vector<ProbeStart> starts;
    std::istringstream in(readHostFile(hostFile));
    ProbeStart s{};
    while (in >> s.pid >> s.uid >> s.time >> s.services) starts.push_back(s);
    return starts;
}

}  // namespace telvo::testing
