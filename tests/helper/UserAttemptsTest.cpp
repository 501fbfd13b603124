// How often a user may fail at what costs root work (its stagings, its lists): `most` failures
// within the window, then refusals until the oldest failure has aged out; refusals do not count;
// other users are not touched; a window of 0 refuses nothing.
#include <gtest/gtest.h>

#include "helper/UserAttempts.h"
#include "platform/time/Clock.h"

namespace telvo::helper {
namespace {

class UserAttemptsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::useVirtual(1'800'000'000); }
    void TearDown() override { platform::Clock::useReal(); }
};

TEST_F(UserAttemptsTest, AUserIsRefusedOnceItsFailuresFillTheWindowUntilTheOldestAgesOut) {
    for (const double window : {UserAttempts::kStagingWindow, 60.0}) {
        SCOPED_TRACE(window);
        UserAttempts attempts(3, window);
        const double step = window / 10;
        long wait = 0;
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(attempts.allowed(1001, wait)) << i;
            EXPECT_EQ(attempts.failed(1001), i);
            platform::Clock::advance(step);
        }
        EXPECT_FALSE(attempts.allowed(1001, wait));
        EXPECT_EQ(wait, long(window - 3 * step));
        // Another user is heard.
        EXPECT_TRUE(attempts.allowed(1002, wait));
        // Refused ones do not count: just before the first failure is a window old, still
        // refused; then one more attempt.
        platform::Clock::advance(window - 3 * step - 1);
        EXPECT_FALSE(attempts.allowed(1001, wait));
        EXPECT_EQ(wait, 1);
        platform::Clock::advance(1);
        EXPECT_TRUE(attempts.allowed(1001, wait));
        EXPECT_EQ(attempts.failed(1001), 3);
        EXPECT_FALSE(attempts.allowed(1001, wait)) << "a failure right after the window opened fills it again";
        // A window after the last failure, all is forgotten.
        platform::Clock::advance(window);
        for (int i = 1; i <= 3; ++i) {
            EXPECT_TRUE(attempts.allowed(1001, wait)) << i;
            EXPECT_EQ(attempts.failed(1001), i);
        }
        EXPECT_FALSE(attempts.allowed(1001, wait));
    }
}

TEST_F(UserAttemptsTest, AWindowOfZeroRefusesNothing) {
    UserAttempts attempts(3, 0);
    long wait = 0;
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(attempts.allowed(1001, wait)) << i;
        attempts.failed(1001);
    }
    EXPECT_TRUE(attempts.allowed(1001, wait));
}

}  // namespace
}  // namespace telvo::helper
