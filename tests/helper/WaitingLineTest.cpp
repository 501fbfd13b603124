// The helper's line of finished lists: one waiting list per user whatever its sessions send,
// the first in line never counted as waiting, and a total only very many users reach.
#include <gtest/gtest.h>

#include "helper/WaitingLine.h"

namespace telvo::helper {
namespace {

TEST(WaitingLineTest, EachUserHasOneListWaitingBehindTheFirstWhateverSessionSentIt) {
    WaitingLine line;
    std::string why;
    EXPECT_TRUE(line.admits(1000, why));
    line.join(1, 1000);  // runs (or is the next to)
    EXPECT_TRUE(line.admits(1000, why)) << "the user's first list is not waiting";
    line.join(1, 1000);  // waits
    EXPECT_FALSE(line.admits(1000, why)) << "a second waiting list, from the same session";
    EXPECT_NE(why.find("user 1000 has 1 list waiting"), std::string::npos) << why;
    EXPECT_TRUE(line.admits(1001, why)) << "another user is not held up by it";
    line.join(7, 1001);
    // Another session of the first user is counted with it.
    EXPECT_FALSE(line.admits(1000, why));
    EXPECT_EQ(line.lists(1000), 2);
    EXPECT_EQ(line.waiting(1000), 1);
    EXPECT_EQ(line.waiting(), 2);

    // The first ran: the user's waiting list is first now, and one more may wait.
    line.leave(1);
    EXPECT_EQ(line.waiting(1000), 0);
    EXPECT_TRUE(line.admits(1000, why));
    EXPECT_EQ(line.waiting(1001), 1) << "behind the first user's list, in the order of their finish";
    EXPECT_FALSE(line.admits(1001, why));
}

TEST(WaitingLineTest, ASessionRefusedWholeLeavesItsListsButTheOneThatRuns) {
    WaitingLine line;
    line.join(1, 1000);
    line.join(2, 1001);
    line.join(1, 1000);
    line.leaveAll(1, true);  // its first runs to its end
    EXPECT_EQ(line.lists(1000), 1);
    EXPECT_EQ(line.waiting(1001), 1) << "the running list stays first";
    line.leaveAll(2);
    EXPECT_EQ(line.lists(1001), 0);
    line.leave(1);
    EXPECT_EQ(line.waiting(), 0);
    std::string why;
    EXPECT_TRUE(line.admits(1000, why));
}

TEST(WaitingLineTest, AFewUsersCannotFillItOnlyVeryManyCan) {
    WaitingLine line;
    std::string why;
    line.join(1, 0);  // an update runs
    for (uid_t user = 1000; user < 1000 + uid_t(WaitingLine::kMost); ++user) {
        ASSERT_TRUE(line.admits(user, why)) << user << ": " << why;
        line.join(user, user);
    }
    EXPECT_GE(WaitingLine::kMost, 64);
    EXPECT_FALSE(line.admits(5000, why));
    EXPECT_NE(why.find("the most the helper holds"), std::string::npos) << why;
    line.leave(1);
    EXPECT_TRUE(line.admits(5000, why)) << "the list that ran made room";
}

}  // namespace
}  // namespace telvo::helper
