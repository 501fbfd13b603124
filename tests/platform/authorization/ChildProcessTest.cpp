// runChild: its time limit holds while the child's report is still being read.
#include "platform/authorization/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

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

}  // namespace
}  // namespace telvo::authorization
