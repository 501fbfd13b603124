// The refusal lines of the system log, one a minute per user and kind on the virtual clock: the
// lines in between counted and told in the user's next line of that kind (or in a line of their
// own at anyone's next line), users and kinds apart, what is remembered bounded, and callers on
// many threads counted exactly.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper/RefusalLog.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"

namespace telvo::helper {
namespace {

using platform::Clock;

constexpr double kStart = 1'800'000'000;

// The wall time as the lines give it (local time to the second).
std::string stamp(double wall) {
    const time_t seconds = time_t(wall);
    struct tm local{};
    char text[32] = "";
    localtime_r(&seconds, &local);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

constexpr RefusalLog::Kind kConnection = RefusalLog::Kind::Connection;

// The count of `n` lines of `uid` about `topic` (refused connections unless said) left out
// since `wall`.
std::string more(long n, uid_t uid, double wall, const std::string& topic = "connections refused, replaced or ended") {
    return std::to_string(n) + (n == 1 ? " more line of user " : " more lines of user ") + std::to_string(uid) + " about " +
           topic + (n == 1 ? " was" : " were") + " not logged since " + stamp(wall);
}

class RefusalLogTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::useVirtual(kStart); }
    void TearDown() override { Clock::useReal(); }
    // The lines written since the last call.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> lines;
        lines.swap(lines_);
        return lines;
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    RefusalLog log_{[this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }};
};

using Lines = std::vector<std::string>;

TEST_F(RefusalLogTest, AUserGetsOneLineAMinuteAndItsNextLineCountsTheRefusalsInBetween) {
    log_.refused(1001, kConnection, "Refused the connection of %s: %s", "pid 10 uid 1001 gid 1001", "not signed");
    EXPECT_EQ(take(), Lines{"Refused the connection of pid 10 uid 1001 gid 1001: not signed"});
    // Within the minute: counted, nothing written, up to its last nanosecond.
    for (int i = 0; i < 5; ++i) {
        Clock::advance(11);
        log_.refused(1001, kConnection, "Refused the connection of pid 1" + std::to_string(i));
    }
    Clock::advanceNanos(Clock::toNanos(RefusalLog::kInterval - 55) - 1);
    log_.refused(1001, kConnection, "Refused the connection of pid 16");
    EXPECT_EQ(take(), Lines{});
    // A minute after its line: written, with the six refusals since that line's time.
    Clock::advanceNanos(1);
    const double second = Clock::now();
    log_.refused(1001, kConnection, "Refused the list of pid 17");
    EXPECT_EQ(take(), Lines{"Refused the list of pid 17; " + more(6, 1001, kStart)});
    // The minute starts again at that line; a single one in between is told as one.
    Clock::advance(30);
    log_.refused(1001, kConnection, "Refused the connection of pid 18");
    EXPECT_EQ(take(), Lines{});
    Clock::advance(30);
    log_.refused(1001, kConnection, "Refused the connection of pid 19");
    EXPECT_EQ(take(), Lines{"Refused the connection of pid 19; " + more(1, 1001, second)});
    // Nothing counted since: the next line a minute on is the refusal alone.
    Clock::advance(RefusalLog::kInterval);
    log_.refused(1001, kConnection, "Refused the connection of pid 20");
    EXPECT_EQ(take(), Lines{"Refused the connection of pid 20"});
}

TEST_F(RefusalLogTest, UsersAreCountedApart) {
    log_.refused(1001, kConnection, "a1");
    log_.refused(1002, kConnection, "b1");
    log_.refused(1001, kConnection, "a2");
    Clock::advance(30);
    log_.refused(1003, kConnection, "c1");
    log_.refused(1002, kConnection, "b2");
    log_.refused(1002, kConnection, "b3");
    EXPECT_EQ(take(), (Lines{"a1", "b1", "c1"}));
    // 1001 and 1002 are a minute past their lines, 1003 only half: 1002's count goes with its
    // line, 1001's in a line of its own, 1003 is still counted.
    Clock::advance(30);
    log_.refused(1002, kConnection, "b4");
    log_.refused(1003, kConnection, "c2");
    EXPECT_EQ(take(), (Lines{more(1, 1001, kStart),
                             "b4; " + more(2, 1002, kStart)}));
    Clock::advance(30);
    log_.refused(1003, kConnection, "c3");
    EXPECT_EQ(take(), Lines{"c3; " + more(1, 1003, kStart + 30)});
}

// Each kind of line has its own minute: a user's refused steps do not silence its lists that
// did not run, and the counts say what they counted.
TEST_F(RefusalLogTest, KindsOfLinesAreCountedApart) {
    using Kind = RefusalLog::Kind;
    log_.refused(1001, Kind::Step, "step 1");
    log_.refused(1001, Kind::List, "list 1");
    log_.refused(1001, Kind::Step, "step 2");
    log_.refused(1001, Kind::List, "list 2");
    log_.refused(1001, Kind::Arrival, "arrival 1");
    log_.refused(1002, Kind::Step, "other step 1");
    EXPECT_EQ(take(), (Lines{"step 1", "list 1", "arrival 1", "other step 1"}));
    Clock::advance(RefusalLog::kInterval);
    log_.refused(1001, Kind::Step, "step 3");
    EXPECT_EQ(take(), (Lines{more(1, 1001, kStart, "lists of which nothing ran"), "step 3; " + more(1, 1001, kStart, "refused steps")}));
    EXPECT_EQ(log_.remembered(), 2u) << "quiet kinds with nothing to tell are forgotten";
}

TEST_F(RefusalLogTest, ACountWithNoLaterRefusalOfItsUserIsWrittenAtAnyonesNextRefusal) {
    log_.refused(1001, kConnection, "a1");
    Clock::advance(10);
    log_.refused(1001, kConnection, "a2");
    log_.refused(1001, kConnection, "a3");
    EXPECT_EQ(take(), Lines{"a1"});
    // Nobody is refused for a while: nothing is written without a call.
    Clock::advance(600);
    EXPECT_EQ(take(), Lines{});
    const double flushed = Clock::now();
    log_.refused(2002, kConnection, "b1");
    EXPECT_EQ(take(), (Lines{more(2, 1001, kStart), "b1"}));
    // That count was 1001's line of this minute.
    Clock::advance(1);
    log_.refused(1001, kConnection, "a4");
    EXPECT_EQ(take(), Lines{});
    Clock::advance(RefusalLog::kInterval);
    log_.refused(1001, kConnection, "a5");
    EXPECT_EQ(take(), Lines{"a5; " + more(1, 1001, flushed)});
}

TEST_F(RefusalLogTest, QuietUsersAreForgottenAndTheUsersRememberedAreBounded) {
    for (uid_t uid = 1; uid <= 100; ++uid) log_.refused(uid, kConnection, "refused " + std::to_string(uid));
    EXPECT_EQ(log_.remembered(), 100u);
    log_.refused(7, kConnection, "again 7");  // counted: 7 has something to tell
    Clock::advance(RefusalLog::kInterval);
    take();
    // Quiet a minute with nothing to tell: forgotten at the next refusal; 7 stays a minute more
    // for the line its count became.
    log_.refused(500, kConnection, "refused 500");
    EXPECT_EQ(take(), (Lines{more(1, 7, kStart), "refused 500"}));
    EXPECT_EQ(log_.remembered(), 2u);

    // Within one minute, more users than are remembered: the one whose line is oldest (7) has
    // its count written and is forgotten, so its next refusal is written at once.
    Clock::advance(1);
    log_.refused(7, kConnection, "again 7");
    take();
    for (uid_t uid = 10000; log_.remembered() < RefusalLog::kMostRemembered; ++uid) log_.refused(uid, kConnection, "new");
    EXPECT_EQ(take().size(), RefusalLog::kMostRemembered - 2);
    log_.refused(99999, kConnection, "one more");
    EXPECT_EQ(log_.remembered(), RefusalLog::kMostRemembered);
    EXPECT_EQ(take(), (Lines{more(1, 7, kStart + RefusalLog::kInterval),
                             "one more"}));
    log_.refused(7, kConnection, "back");
    EXPECT_EQ(take(), Lines{"back"});
    EXPECT_EQ(log_.remembered(), RefusalLog::kMostRemembered);
}

TEST_F(RefusalLogTest, RefusalsFromManyThreadsAreEachWrittenOrCountedOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    constexpr uid_t kUsers = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < kEach; ++i) log_.refused(uid_t(1000 + i % kUsers), kConnection, "refused");
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(take().size(), size_t(kUsers)) << "one line per user";
    // A minute on, anyone's refusal writes every count.
    Clock::advance(RefusalLog::kInterval);
    log_.refused(2000, kConnection, "another");
    const std::vector<std::string> lines = take();
    ASSERT_EQ(lines.size(), size_t(kUsers) + 1);
    for (uid_t u = 0; u < kUsers; ++u)
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            more(kThreads * kEach / int(kUsers) - 1, 1000 + u, kStart)),
                  lines.end())
            << u;
    EXPECT_EQ(lines.back(), "another");
}

TEST_F(RefusalLogTest, AnotherIntervalHoldsLinesApartByItAndZeroWritesEveryRefusal) {
    Lines lines;
    RefusalLog tenSeconds([&](const std::string& line) { lines.push_back(line); }, 10);
    tenSeconds.refused(1001, kConnection, "a1");
    Clock::advance(9);
    tenSeconds.refused(1001, kConnection, "a2");
    Clock::advance(1);
    tenSeconds.refused(1001, kConnection, "a3");
    EXPECT_EQ(lines, (Lines{"a1", "a3; " + more(1, 1001, kStart)}));

    lines.clear();
    RefusalLog everyOne([&](const std::string& line) { lines.push_back(line); }, 0);
    for (int i = 0; i < 3; ++i) {
        everyOne.refused(1001, kConnection, "a" + std::to_string(i));
        everyOne.refused(1002, kConnection, "b" + std::to_string(i));
    }
    EXPECT_EQ(lines, (Lines{"a0", "b0", "a1", "b1", "a2", "b2"}));
    EXPECT_LE(everyOne.remembered(), 2u);
}

TEST_F(RefusalLogTest, TheSystemLogIsTheDefaultWriterAndAWriterThatThrowsReachesNoCaller) {
    std::vector<std::string> captured;
    systemlog::setCaptureForTesting([&](const std::string& line) { captured.push_back(line); });
    RefusalLog system;
    system.refused(1001, kConnection, "Refused the connection of uid %u", 1001u);
    systemlog::setCaptureForTesting(nullptr);
    EXPECT_EQ(captured, Lines{"Refused the connection of uid 1001"});

    RefusalLog throwing([](const std::string&) { throw std::runtime_error("no log"); });
    EXPECT_NO_THROW(throwing.refused(1001, kConnection, "first"));
    EXPECT_NO_THROW(throwing.refused(1001, kConnection, "second"));
    EXPECT_EQ(throwing.remembered(), 1u);
}

}  // namespace
}  // namespace telvo::helper
