// How often a user may fail to stage: kMostFailures failures within the window, then refusals
// (logged) until the oldest failure has aged out; other users are not touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/StagingAttempts.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"

namespace telvo::helper {
namespace {

class StagingAttemptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::useVirtual(1'800'000'000);
        systemlog::setCaptureForTesting([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override {
        systemlog::setCaptureForTesting(nullptr);
        platform::Clock::useReal();
    }
    bool logged(const std::string& part) const {
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    StagingAttempts attempts_;
    std::vector<std::string> lines_;
};

TEST_F(StagingAttemptsTest, AUserIsRefusedOnceItsFailuresFillTheWindowUntilTheOldestAgesOut) {
    std::string why;
    for (int i = 0; i < StagingAttempts::kMostFailures; ++i) {
        ASSERT_TRUE(attempts_.mayStage(1001, why)) << i;
        attempts_.failed(1001, "unsigned");
        platform::Clock::advance(60);
    }
    EXPECT_TRUE(logged("Staging failed for user 1001 (3 of 3 failures allowed within 600 seconds): unsigned"));
    EXPECT_FALSE(attempts_.mayStage(1001, why));
    EXPECT_NE(why.find("failed to stage an application 3 times within 600 seconds"), std::string::npos) << why;
    EXPECT_NE(why.find("for 420 more seconds"), std::string::npos) << why;
    EXPECT_TRUE(logged("Refused to stage for user 1001 "));
    // Another user is heard.
    EXPECT_TRUE(attempts_.mayStage(1002, why));
    // Just before the first failure is a window old, still refused; then one more attempt.
    platform::Clock::advance(StagingAttempts::kWindow - 3 * 60 - 1);
    EXPECT_FALSE(attempts_.mayStage(1001, why));
    platform::Clock::advance(1);
    EXPECT_TRUE(attempts_.mayStage(1001, why));
    attempts_.failed(1001, "unsigned");
    EXPECT_FALSE(attempts_.mayStage(1001, why)) << "a failure right after the window opened fills it again";
    // A window after the last failure, all is forgotten.
    platform::Clock::advance(StagingAttempts::kWindow);
    for (int i = 0; i < StagingAttempts::kMostFailures; ++i) {
        EXPECT_TRUE(attempts_.mayStage(1001, why)) << i;
        attempts_.failed(1001, "unsigned");
    }
    EXPECT_FALSE(attempts_.mayStage(1001, why));
}

}  // namespace
}  // namespace telvo::helper
