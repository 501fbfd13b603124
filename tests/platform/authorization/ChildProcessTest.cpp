// runChild: its time limit holds while the child's report is still being read, and ends what the
// child started too.
#include "platform/authorization/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/AdoptOrphans.h"
#include "support/TimeLimit.h"

namespace telvo::authorization {
namespace {

TEST(ChildProcessTest, TheTimeLimitCoversAReportThatIsNeverClosed) {
    // The child writes its report and goes on holding the pipe.
    const auto began = std::chrono::steady_clock::now();
    ChildRun run = runChild({"/bin/sh", "-c", "printf R >&0; exec /bin/sleep 60"}, true, true, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.report, "R");
    EXPECT_EQ(exitCodeOf(run.waitStatus), 128 + SIGKILL);

    // Within the limit the report and the exit status are the child's.
    run = runChild({"/bin/sh", "-c", "printf R >&0; exit 5"}, true, true, 30);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.report, "R");
    EXPECT_EQ(exitCodeOf(run.waitStatus), 5);
}

// A cut-off ends what the child started as well (pkaction's or pkcheck's own helpers, say): the
// grandchild it left, which comes to this process once its parent is gone, has been killed by
// the time the run returns.
TEST(ChildProcessTest, TheCutOffEndsWhatTheChildStartedToo) {
    telvo::testing::AdoptOrphans adopt;
    ASSERT_TRUE(adopt.adopting());
    char folder[] = "/tmp/telvo-child-process-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string pidFile = std::string(folder) + "/left.pid";
    const auto began = std::chrono::steady_clock::now();
    ChildRun run = runChild({"/bin/sh", "-c", "/bin/sleep 600 & echo $! > " + pidFile + "; exec /bin/sleep 600"}, false,
                            true, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_TRUE(run.started && run.timedOut);
    std::ifstream file(pidFile);
    long left = 0;
    file >> left;
    ASSERT_GT(left, 0) << "the child wrote no pid";
    int status = -1;
    EXPECT_TRUE(telvo::testing::waitChild(pid_t(left), status, std::chrono::seconds(30), "the child's own child"))
        << "pid " << left << " outlived the cut-off";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    ::unlink(pidFile.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace telvo::authorization
