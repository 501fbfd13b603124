#include "platform/process/RunProgram.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/AdoptOrphans.h"
#include "support/TimeLimit.h"

namespace telvo::process {
namespace {

TEST(RunProgramTest, StatusesTellAnExitASignalAndAProgramThatNeverStarted) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        int exitStatus, exitOrSignalStatus;
    } cases[] = {
        {{"/bin/sh", "-c", "exit 0"}, true, 0, 0},
        {{"/bin/sh", "-c", "exit 3"}, true, 3, 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, true, -1, 128 + 15},
        {{"/nonexistent/program"}, false, -1, -1},
        {{"sh", "-c", "exit 0"}, false, -1, -1},  // no search of PATH
        {{}, false, -1, -1},
    };
    for (const auto& c : cases) {
        const RunResult r = runAndWait(c.argv);
        const std::string name = c.argv.empty() ? "(none)" : c.argv.back();
        EXPECT_EQ(r.started, c.started) << name;
        EXPECT_EQ(r.exitStatus(), c.exitStatus) << name;
        EXPECT_EQ(r.exitOrSignalStatus(), c.exitOrSignalStatus) << name;
    }
}

TEST(RunProgramTest, TheChildGetsOnlyTheGivenEnvironmentAndNoDescriptorButTheStandardThree) {
    // A descriptor this process leaves open across exec, at a number the child would otherwise
    // inherit.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 57), 57);
    ::close(fd);
    ::setenv("TELVO_RUN_PROGRAM_TEST", "leaked", 1);

    const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "ONLY=this"};
    std::string out;
    RunOptions options;
    options.environment = &environment;
    options.output = &out;
    EXPECT_EQ(runAndWait({"/usr/bin/env"}, options).exitStatus(), 0);
    EXPECT_EQ(out, "PATH=/usr/bin:/bin\nONLY=this\n");

    // ls's own listing: the standard three and the folder it reads, never 57; and without a
    // given environment the child has this process's.
    out.clear();
    options.environment = nullptr;
    EXPECT_EQ(runAndWait({"/bin/sh", "-c", "ls /proc/self/fd; echo \"$TELVO_RUN_PROGRAM_TEST\""}, options).exitStatus(), 0);
    EXPECT_EQ(out.find("57"), std::string::npos) << out;
    EXPECT_NE(out.find("leaked\n"), std::string::npos) << out;
    ::close(57);
    ::unsetenv("TELVO_RUN_PROGRAM_TEST");
}

TEST(RunProgramTest, OutputBeyondTheLimitFailsTheRunButIsReadToTheEnd) {
    std::string out;
    RunOptions options;
    options.output = &out;
    options.outputLimit = 4096;
    // More than a pipe holds: the child would block forever if the rest were not read.
    const RunResult r = runAndWait({"/usr/bin/head", "-c", "1000000", "/dev/zero"}, options);
    EXPECT_TRUE(r.started && r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.outputTooLong);
    EXPECT_EQ(r.exitStatus(), -1);
    EXPECT_LE(out.size(), 4096u);

    out.clear();
    options.outputLimit = 10;
    EXPECT_EQ(runAndWait({"/bin/echo", "short"}, options).exitStatus(), 0);
    EXPECT_EQ(out, "short\n");
}


TEST(RunProgramTest, AProgramPastItsTimeLimitIsKilledAndOneWithinItIsNot) {
    RunOptions options;
    options.timeLimit = 0.3;
    const auto began = std::chrono::steady_clock::now();
    RunResult r = runAndWait({"/bin/sleep", "60"}, options);
    EXPECT_TRUE(r.started && r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.exitStatus(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    options.timeLimit = 30;
    r = runAndWait({"/bin/sh", "-c", "exit 3"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus(), 3);
}

// The parent of `pid` as /proc tells it; -1 when it cannot be read.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything but ends at the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int parent = -1;
    return std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? pid_t(parent) : -1;
}

TEST(RunProgramTest, TheTimeLimitCoversOutputThatIsNeverClosed) {
    // What the second case leaves behind comes to this process, to be ended and reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* name;
        std::string script;
        bool childExits;  // the child itself ends; something it started holds the output
    } cases[] = {
        {"a child that keeps its output open and never ends", "echo started; exec /bin/sleep 60", false},
        {"a child whose own child holds the output", "/bin/sleep 60 & echo $!", true},
    };
    for (const auto& c : cases) {
        std::string out;
        RunOptions options;
        options.output = &out;
        options.timeLimit = 1;
        const auto began = std::chrono::steady_clock::now();
        const RunResult r = runAndWait({"/bin/sh", "-c", c.script}, options);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(r.started) << c.name;
        EXPECT_TRUE(r.timedOut) << c.name;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        EXPECT_GE(took, std::chrono::milliseconds(900)) << c.name;
        EXPECT_EQ(r.exitStatus(), -1) << c.name;
        EXPECT_EQ(r.exitOrSignalStatus(), c.childExits ? -1 : 128 + SIGKILL) << c.name;
        EXPECT_EQ(r.exited, c.childExits) << c.name;
        if (!c.childExits) {
            EXPECT_EQ(r.signal, SIGKILL) << c.name;
            EXPECT_EQ(out, "started\n") << c.name;
            continue;
        }
        // The sleep the shell left, killed with its group: now this process's child, reaped here.
        const pid_t left = pid_t(std::atoi(out.c_str()));
        ASSERT_GT(left, 0) << out;
        ASSERT_EQ(parentOf(left), ::getpid()) << "pid " << left;
        ::kill(left, SIGKILL);
        EXPECT_EQ(::waitpid(left, nullptr, 0), left);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);

    // Output read to its end within the limit is the whole of it, and the run is not cut off.
    std::string out;
    RunOptions options;
    options.output = &out;
    options.timeLimit = 30;
    const RunResult r = runAndWait({"/bin/sh", "-c", "echo done; exit 4"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus(), 4);
    EXPECT_EQ(out, "done\n");
}

// The number a run wrote into `path`; 0 when there is none.
pid_t pidIn(const std::string& path) {
    std::ifstream file(path);
    long pid = 0;
    return file >> pid ? pid_t(pid) : 0;
}

// A cut-off ends what the program started as well, whether or not its output is read and
// whether the program itself ended: the grandchild it left (which comes to this process once its
// parent is gone) has been killed by the time the run returns, and the run returns at its limit.
TEST(RunProgramTest, TheCutOffEndsWhatTheProgramStartedToo) {
    telvo::testing::AdoptOrphans adopt;
    ASSERT_TRUE(adopt.adopting());
    char folder[] = "/tmp/telvo-run-program-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/left.pid";
    struct Case {
        const char* name;
        std::string script;
        bool readOutput;
    } cases[] = {
        {"a program that never ends, its output read", "/bin/sleep 600 & echo $! > " + pidFile + "; exec /bin/sleep 600",
         true},
        {"a program that never ends, its output not read",
         "/bin/sleep 600 & echo $! > " + pidFile + "; exec /bin/sleep 600", false},
        {"a program that ended, its output held by what it started", "/bin/sleep 600 & echo $! > " + pidFile, true},
    };
    for (const auto& c : cases) {
        ::unlink(pidFile.c_str());
        std::string out;
        RunOptions options;
        options.output = c.readOutput ? &out : nullptr;
        options.discardOutput = !c.readOutput;
        options.timeLimit = 1;
        const auto began = std::chrono::steady_clock::now();
        const RunResult r = runAndWait({"/bin/sh", "-c", c.script}, options);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << c.name;
        EXPECT_TRUE(r.started && r.timedOut) << c.name;
        const pid_t left = pidIn(pidFile);
        ASSERT_GT(left, 0) << c.name << ": the program wrote no pid";
        int status = -1;
        EXPECT_TRUE(telvo::testing::waitChild(left, status, std::chrono::seconds(30), c.name))
            << c.name << ": pid " << left << " outlived the cut-off";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << ": wait status " << status;
    }
    ::unlink(pidFile.c_str());
    ::rmdir(folder);
}

// Only a program with a time limit leaves this process's group for one it leads; without a limit
// it stays under the terminal's job control, as this process is.
TEST(RunProgramTest, OnlyAProgramWithATimeLimitLeadsAProcessGroupOfItsOwn) {
    for (const double limit : {0.0, 30.0}) {
        std::string out;
        RunOptions options;
        options.output = &out;
        options.timeLimit = limit;
        // The shell's pid and its process group (the fifth field of its stat line).
        ASSERT_EQ(runAndWait({"/bin/sh", "-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"}, options).exitStatus(), 0);
        long shell = 0, group = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "%ld %ld", &shell, &group), 2) << out;
        EXPECT_EQ(pid_t(group), limit > 0 ? pid_t(shell) : ::getpgrp()) << "time limit " << limit;
    }
}

}  // namespace
}  // namespace telvo::process
