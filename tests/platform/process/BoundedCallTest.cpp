// Calls waited for up to a deadline: a call that does not return is left behind, its user is
// refused while it is stuck and for the penalty after, other users are not, and too many stuck
// calls refuse everyone.
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process/BoundedCall.h"

namespace telvo::process {
namespace {

using namespace std::chrono_literals;

// A latch a stuck call waits on; the call owns it (shared), as a stuck read owns its buffer.
struct Latch {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    void release() {
        std::lock_guard<std::mutex> held(lock);
        open = true;
        opened.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> held(lock);
        opened.wait(held, [&] { return open; });
    }
};

class BoundedCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = boundedCallLimits();
        BoundedCallLimits limits;
        limits.deadline = 200ms;
        limits.penalty = 1500ms;
        limits.maxStuck = 3;
        setBoundedCallLimitsForTesting(limits);
        forgetBoundedCallPenaltiesForTesting();
    }
    void TearDown() override {
        for (auto& latch : latches_) latch->release();
        waitNoneStuck();
        forgetBoundedCallPenaltiesForTesting();
        setBoundedCallLimitsForTesting(saved_);
    }
    // A call stuck for `uid` until its latch is released.
    std::shared_ptr<Latch> stick(uid_t uid) {
        auto latch = std::make_shared<Latch>();
        latches_.push_back(latch);
        EXPECT_EQ(callBounded(uid, [latch] { latch->wait(); }), BoundedOutcome::TimedOut);
        return latch;
    }
    static void waitNoneStuck() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (stuckBoundedCalls() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(stuckBoundedCalls(), 0u) << "a released call was still counted as stuck";
    }
    static BoundedOutcome quick(uid_t uid) {
        auto ran = std::make_shared<bool>(false);
        BoundedOutcome outcome = callBounded(uid, [ran] { *ran = true; });
        EXPECT_EQ(*ran, outcome == BoundedOutcome::Done);
        return outcome;
    }

    BoundedCallLimits saved_;
    std::vector<std::shared_ptr<Latch>> latches_;
};

// A stuck call refuses its user at once (without running the call) while it is stuck and for
// the penalty after it returned; another user goes on; the user is served again afterwards.
TEST_F(BoundedCallTest, AUserWithAStuckCallIsRefusedUntilThePenaltyEnds) {
    EXPECT_EQ(quick(4001), BoundedOutcome::Done);
    const auto began = std::chrono::steady_clock::now();
    auto latch = stick(4001);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(stuckBoundedCalls(), 1u);
    EXPECT_TRUE(boundedCallsRefused(4001));
    EXPECT_EQ(quick(4001), BoundedOutcome::Refused);
    EXPECT_FALSE(boundedCallsRefused(4002));
    EXPECT_EQ(quick(4002), BoundedOutcome::Done);

    // Held most of the penalty: counted from the timeout alone, it would end soon after.
    std::this_thread::sleep_for(1s);
    latch->release();
    waitNoneStuck();
    const auto released = std::chrono::steady_clock::now();
    // Returned, but the penalty still runs from there: a user cannot stall, release and stall
    // again.
    EXPECT_TRUE(boundedCallsRefused(4001));
    EXPECT_EQ(quick(4001), BoundedOutcome::Refused);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (boundedCallsRefused(4001) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - released, 1000ms) << "the penalty did not run from the call's end";
    EXPECT_EQ(quick(4001), BoundedOutcome::Done);
}

// Stuck calls of many users together: once there are as many as the cap, everyone is refused,
// until one returns.
TEST_F(BoundedCallTest, TooManyStuckCallsRefuseEveryone) {
    stick(4011);
    stick(4012);
    auto third = stick(4013);
    EXPECT_EQ(stuckBoundedCalls(), 3u);
    EXPECT_EQ(quick(4014), BoundedOutcome::Refused);
    // Root's own processes are no user's to hold: root is still served.
    EXPECT_EQ(quick(0), BoundedOutcome::Done);
    third->release();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stuckBoundedCalls() == 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(quick(4014), BoundedOutcome::Done);
    EXPECT_EQ(quick(4013), BoundedOutcome::Refused) << "its penalty runs on";
}

}  // namespace
// A call about one of root's own processes that times out is refused alone: root is not barred
// after it, and it counts against no cap (a loaded machine must not lock root out for a minute).
TEST_F(BoundedCallTest, RootIsNeverBarredByItsOwnTimedOutCall) {
    stick(0);
    EXPECT_EQ(stuckBoundedCalls(), 0u);
    EXPECT_FALSE(boundedCallsRefused(0));
    EXPECT_EQ(quick(0), BoundedOutcome::Done);
}

}  // namespace telvo::process
