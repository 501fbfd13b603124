// The stat record's parsing: names that hold parentheses, blanks and digits end at the last
// ")", the fields after it are counted from there (negative ones passed over as text), and
// records that are cut short or malformed are refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/ProcessStat.h"

using namespace telvo::host;

namespace {

// A record as the kernel writes it, with the fields the parser reads set apart.
std::string record(const std::string& pidAndName, const std::string& state, const std::string& ppid,
                   const std::string& ttyAndNice, const std::string& times, const std::string& threadsAndStart) {
    // Fills every field the parser skips with fixed values, so a case only states the ones it
    // reads; threadsAndStart holds three fields, thread count first and start time last, and the
    // 12345678 and 900 after it are the size and the resident page count.
    return pidAndName + " " + state + " " + ppid + " 4242 4242 " + ttyAndNice + " 4194560 120 0 3 0 " + times +
           " 0 0 20 0 " + threadsAndStart + " 12345678 900 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0\n";
}

}  // namespace

// Each case is a whole record and the values expected from it; the last one is written out by hand
// so its nice field can hold -19, which must be passed over to reach the thread count 64 and the
// start time 9.
TEST(ProcessStatTest, RecordsAreReadFromTheNamesLastParenthesis) {
    struct Case {
        const char* what;
        std::string text;
        int32_t pid;
        // The name is everything between the first "(" and the last ")", so "3100 (odd) (name)"
        // gives "odd) (name" and "10 ())" gives ")".
        const char* comm;
        char state;
        int32_t ppid;
        // The sum of the two times fields: "30 20" gives 50, and 18446744073 + 709551 checks that
        // the sum is kept in 64 bits.
        uint64_t cpuTicks;
        uint32_t threads;
        uint64_t startTime;
    } cases[] = {
        {"plain", record("412 (sshd)", "S", "1", "0 -1", "30 20", "1 0 1000"), 412, "sshd", 'S', 1, 50, 1, 1000},
        {"parentheses and blanks", record("3100 (odd) (name)", "R", "1", "34816 3100", "7 8", "3 0 77"), 3100,
         "odd) (name", 'R', 1, 15, 3, 77},
        {"a name that looks like fields", record("9 (x) R 5 6 7 ))", "S", "2", "0 -1", "1 1", "1 0 5"), 9,
         "x) R 5 6 7 )", 'S', 2, 2, 1, 5},
        {"only a parenthesis", record("10 ())", "Z", "9", "0 -1", "0 0", "1 0 6"), 10, ")", 'Z', 9, 0, 1, 6},
        {"empty", record("11 ()", "I", "2", "0 -1", "0 0", "1 0 7"), 11, "", 'I', 2, 0, 1, 7},
        {"blanks at the ends", record("12 ( a b )", "S", "1", "0 -1", "2 3", "1 0 8"), 12, " a b ", 'S', 1, 5, 1, 8},
        {"kernel thread, large counters", record("61 (kworker/0:1-events)", "I", "2", "0 -1",
                                                 "18446744073 709551", "1 0 4294967296"),
         61, "kworker/0:1-events", 'I', 2, 18446744073ULL + 709551, 1, 4294967296ULL},
        {"a negative nice", "13 (nice) S 1 13 13 0 -1 4194560 120 0 3 0 4 5 0 0 39 -19 64 0 9 12345678 900\n", 13,
         "nice", 'S', 1, 9, 64, 9},
    };
    for (const auto& c : cases) {
        // Names the case in any failure message raised inside this pass of the loop.
        SCOPED_TRACE(c.what);
        ProcessStat stat;
        // A failed parse returns from the whole test through ASSERT, so the cases after it are not
        // run.
        ASSERT_TRUE(parseProcessStat(c.text, stat)) << c.text;
        EXPECT_EQ(stat.pid, c.pid);
        EXPECT_EQ(stat.comm, c.comm);
        EXPECT_EQ(stat.state, c.state);
        EXPECT_EQ(stat.ppid, c.ppid);
        EXPECT_EQ(stat.cpuTicks, c.cpuTicks);
        EXPECT_EQ(stat.threads, c.threads);
        EXPECT_EQ(stat.startTime, c.startTime);
    }
}

// What tells a process with no memory of its own: the kernel-thread flag, and the resident
// page count after the virtual size; a record that ends before it leaves the count unknown.
TEST(ProcessStatTest, KernelThreadsAndResidentPagesAreRead) {
    // Each case pairs a record with the kernel-thread result and the resident page count it must
    // give; no other field is checked here.
    struct Case {
        const char* what;
        std::string text;
        bool kernelThread;
        // -1 marks a record that ends before the resident page count, while 0 is a count actually
        // read.
        int64_t residentPages;
    } cases[] = {
        {"user process", "412 (sshd) S 1 4242 4242 0 -1 4194560 120 0 3 0 30 20 0 0 20 0 1 0 1000 12345678 900 0\n",
         false, 900},
        {"kernel thread", "61 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0 0 0 5 9 0 0 20 0 1 0 80 0 0 1844\n", true, 0},
        {"no page resident", "70 (idle) S 1 70 70 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 81 4096 0 0\n", false, 0},
        {"cut after the start time", "71 (short) S 1 71 71 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 82\n", false, -1},
        {"cut after the size", "72 (short) S 1 72 72 0 -1 2097152 0 0 0 0 0 0 0 0 20 0 1 0 83 4096\n", true, -1},
        {"flags that are no number", "73 (odd) S 1 73 73 0 -1 x 0 0 0 0 1 2 0 0 20 0 1 0 84 4096 7\n", false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProcessStat stat;
        // Even the record whose flags field is a word must parse, giving kernelThread false and
        // still reading the resident count 7.
        ASSERT_TRUE(parseProcessStat(c.text, stat)) << c.text;
        EXPECT_EQ(stat.kernelThread, c.kernelThread);
        EXPECT_EQ(stat.residentPages, c.residentPages);
    }
}

TEST(ProcessStatTest, RecordsCutShortOrMalformedAreRefused) {
    const std::string whole = record("412 (sshd)", "S", "1", "0 -1", "30 20", "1 0 1000");
    // Cuts the record right after the start time, so the size and the resident page count are
    // missing.
    const std::string throughStart = whole.substr(0, whole.find(" 12345678"));
    ProcessStat stat;
    ASSERT_TRUE(parseProcessStat(throughStart, stat));  // the start time is the last field read
    EXPECT_EQ(stat.startTime, 1000u);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"a pid only", "412"},
        {"no pid", "(sshd) S 1 4242"},
        {"no closing parenthesis", "412 (sshd S 1 4242 4242 0 -1"},
        {"no opening parenthesis", "412 sshd) S 1 4242 4242 0 -1"},
        {"closing before opening", "412 )sshd( S 1 4242 4242 0 -1"},
        {"nothing after the name", "412 (sshd)"},
        {"blanks after the name", "412 (sshd)   "},
        {"no start time", throughStart.substr(0, throughStart.rfind(' '))},
        {"cut after the times", whole.substr(0, whole.find(" 0 0 20 0"))},
        {"a word for the parent", "412 (sshd) S one 4242 4242 0 -1 4194560 120 0 3 0 30 20 0 0 20 0 1 0 1000\n"},
        {"a word for the start time", "412 (sshd) S 1 4242 4242 0 -1 4194560 120 0 3 0 30 20 0 0 20 0 1 0 soon\n"},
    };
    // The same stat is reused after the successful parse above; only the false return is checked,
    // not what stat holds after a refusal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parseProcessStat(c.text, stat)) << c.text;
    }
}
