// The guards every test signals through: which pids each one refuses and which it reaches.
// Every case sends signal 0, so that a guard that let a pid through harms nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/SignalChild.h"

namespace {

using namespace telvo::testing;

// A child in a group of its own with a grandchild of its own: both pause until killed.
struct Family {
    pid_t child = -1;
    pid_t grandchild = -1;
    Family() {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            const pid_t g = ::fork();
            if (g == 0) {
                for (;;) ::pause();
            }
            if (::write(pipeFds[1], &g, sizeof g) != ssize_t(sizeof g)) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(pipeFds[1]);
        if (child > 0) {
            ::setpgid(child, child);
            if (::read(pipeFds[0], &grandchild, sizeof grandchild) != ssize_t(sizeof grandchild)) grandchild = -1;
        }
        ::close(pipeFds[0]);
    }
    ~Family() {
        if (child <= 0) return;
        signalGroup(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
};

pid_t reapedChild() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return pid;
}

// Ended but not waited for.
pid_t unreapedChild() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    siginfo_t info{};
    if (pid > 0) ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
    return pid;
}

TEST(SignalGuardsTest, EachGuardRefusesAndReachesWhatItShould) {
    Family family;
    ASSERT_GT(family.child, 0);
    ASSERT_GT(family.grandchild, 0);
    const pid_t reaped = reapedChild();
    ASSERT_GT(reaped, 0);
    const pid_t zombie = unreapedChild();
    ASSERT_GT(zombie, 0);

    struct Case {
        std::string what;
        pid_t pid;
        bool child, group;
        int process;  // -1: not asked (the pid may be another process's, or gone, by now)
    };
    const std::vector<Case> cases = {
        {"0 (this group)", 0, false, false, false},
        {"-1 (every process)", -1, false, false, false},
        {"1 (init)", 1, false, false, false},
        {"this process", ::getpid(), false, false, false},
        {"this process's group", ::getpgrp(), false, false, ::getpgrp() == ::getpid() ? 0 : -1},
        {"a reaped child", reaped, false, false, -1},
        {"a child not reaped yet", zombie, true, false, true},
        {"a live child leading its group", family.child, true, true, true},
        {"a live grandchild", family.grandchild, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(signalChild(c.pid, 0), c.child);
        EXPECT_EQ(signalGroup(c.pid, 0), c.group);
        if (c.process >= 0) {
            EXPECT_EQ(signalProcess(c.pid, 0), c.process == 1);
        }
    }
    EXPECT_FALSE(processExists(0));
    EXPECT_FALSE(processExists(-1));
    EXPECT_TRUE(processExists(::getpid()));
    EXPECT_TRUE(processExists(zombie));
    EXPECT_TRUE(processExists(family.grandchild));
    ::waitpid(zombie, nullptr, 0);
    EXPECT_FALSE(signalChild(zombie, 0)) << "reaped now";
}

// A pidfd taken while the process ran reaches it, and never a process that has its pid later.
TEST(SignalGuardsTest, APinnedProcessIsSignalledThroughItsPidfdOnly) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(pid, 0);
    const int pinned = int(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pinned, 0);
    EXPECT_TRUE(signalProcess(pid, 0, pinned));
    EXPECT_FALSE(signalProcess(::getpid(), 0, pinned)) << "this process is refused whatever the pidfd";
    EXPECT_TRUE(signalProcess(pid, SIGKILL, pinned));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(signalProcess(pid, 0, pinned)) << "the pidfd's process is gone, whoever has its pid now";
    ::close(pinned);
}

}  // namespace
