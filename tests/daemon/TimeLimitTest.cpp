// The tests' time limits: a command or child that never ends is cut off near its limit and named,
// and the Avahi browse the Bonjour tests read is asked again, or fails the test, instead of hanging.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "PrivateAvahi.h"
#include "support/CommandOutput.h"
#include "support/TimeLimit.h"

using namespace std::chrono_literals;
using telvo::testing::CommandRun;
using telvo::testing::runCommand;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Cut off within the limit, the grace and some slack for a loaded machine, far below the 600 s
// the commands would otherwise take.
constexpr double kCutOffWithin = 1 + 5 + 15;

TEST(TimeLimit, ACommandThatEndsGivesItsOutputAndStatus) {
    CommandRun run = runCommand("echo one; echo two >&2; exit 3", 30s);
    EXPECT_EQ(run.output, "one\n");
    EXPECT_FALSE(run.cutOff);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 3);
    EXPECT_EQ(telvo::testing::runShell("true", 30s), 0);
    EXPECT_NE(telvo::testing::runShell("false", 30s), 0);
}

TEST(TimeLimit, ACommandThatNeverEndsIsCutOffAndNamed) {
    struct Case {
        const char* what;
        std::string command;
        bool readOutput;
    };
    // A sleep of this process's own, to look for afterwards.
    const std::string nap = "sleep 600." + std::to_string(getpid());
    const Case cases[] = {
        {"a command that never ends", "echo started; exec " + nap, true},
        {"one that ignores SIGTERM", "trap '' TERM; echo started; " + nap + " & wait; " + nap, true},
        {"a shell that has ended, its output held by what it left running", "(" + nap + " &); echo started", true},
        {"a command whose output is not read", "exec " + nap, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        CommandRun run = runCommand(c.command, 1s, c.readOutput);
        EXPECT_LT(secondsSince(start), kCutOffWithin);
        EXPECT_TRUE(run.cutOff);
        EXPECT_NE(run.why.find("`" + c.command + "`"), std::string::npos) << run.why;
        EXPECT_NE(run.why.find("within 1 s"), std::string::npos) << run.why;
        if (c.readOutput) {
            EXPECT_EQ(run.output, "started\n") << "what it printed before is kept";
        }
    }
    // What the commands left is gone with them.
    EXPECT_EQ(telvo::testing::commandOutput("pgrep -x -f '" + nap + "' || true", 30s), "");

    int status = 0;
    telvo::testing::commandOutput("exec sleep 600", status, 1s);
    EXPECT_EQ(status, -1) << "a cut-off command does not look like one that succeeded";
    EXPECT_NE(telvo::testing::runShell("exec sleep 600", 1s), 0);
}

TEST(TimeLimit, AChildThatNeverEndsIsEndedAndNamed) {
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    std::string why;
    EXPECT_FALSE(telvo::testing::waitChild(child, status, 1s, "the sleeping child", &why));
    EXPECT_LT(secondsSince(start), kCutOffWithin);
    EXPECT_NE(why.find("the sleeping child"), std::string::npos) << why;
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    const pid_t quick = fork();
    if (quick == 0) _exit(4);
    ASSERT_GT(quick, 0);
    EXPECT_TRUE(telvo::testing::waitChild(quick, status, 30s, "the quick child"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
}

// avahi-browse -r never ends when a service is withdrawn while it resolves it. A browse that
// hangs is cut off and asked again; one that hangs every time fails the test, naming it.
TEST(TimeLimit, AnAvahiBrowseThatHangsIsAskedAgainOrFailsClearly) {
    const std::string resolved = "=;lo;IPv4;probe;_telvoserver._tcp;local;host.local;127.0.0.1;5109;";
    const std::string tries = "/tmp/telvo-browse-tries-" + std::to_string(getpid());
    unlink(tries.c_str());
    telvo::testing::PrivateAvahi avahi;
    // Hangs on its first run, answers on the next.
    avahi.setBrowser("sh -c 'if [ -e " + tries + " ]; then echo \"" + resolved + "\"; else touch " + tries +
                         "; exec sleep 600; fi' browse",
                     1s);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(avahi.browse("probe", 0), resolved);
    EXPECT_LT(secondsSince(start), 2 * kCutOffWithin);
    unlink(tries.c_str());

    avahi.setBrowser("sh -c 'exec sleep 600' browse", 1s);
    start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(avahi.browse("probe", 0), ""), "sleep 600");
    EXPECT_LT(secondsSince(start), 3 * kCutOffWithin);
}

}  // namespace
