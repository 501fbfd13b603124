// The process reader's kept files: a real child read pass after pass through the descriptors
// its first read opened, an ended child's files closed at once (also one that ended before
// its first read), a name with parentheses and blanks, replaced fixture files and a reused
// pid read anew (never through the old files), the descriptor limit, and no descriptor left
// behind by processes that come and go.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostFixture.h"
#include "platform/host/ProcessSource.h"
#include "support/SignalChild.h"

using namespace telvo::host;

namespace {

// This process's open descriptors and what they name (the listing's own left out).
std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == own) continue;
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        out[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    }
    ::closedir(dir);
    return out;
}

// The descriptors whose file lies under `prefix`.
std::map<int, std::string> descriptorsUnder(const std::string& prefix) {
    std::map<int, std::string> out;
    for (const auto& [fd, target] : openDescriptors())
        if (target.compare(0, prefix.size(), prefix) == 0) out.emplace(fd, target);
    return out;
}

// The pids whose /proc files this process holds open.
std::set<int32_t> pidsWithOpenFiles() {
    std::set<int32_t> out;
    for (const auto& [fd, target] : descriptorsUnder("/proc/")) {
        int pid = 0;
        if (std::sscanf(target.c_str(), "/proc/%d/", &pid) == 1) out.insert(pid);
    }
    return out;
}

std::string procDir(pid_t pid) { return "/proc/" + std::to_string(pid) + "/"; }

// A child that does nothing until it is killed; killed and reaped at the end.
class Sleeper {
public:
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) ::pause();
        }
    }
    ~Sleeper() { end(); }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return pid_; }
    // Killed and reaped: its /proc folder is gone once this returns.
    void end() {
        if (pid_ <= 0) return;
        telvo::testing::signalChild(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A child that, at each step(), takes 16 MiB more of anonymous memory and names itself
// "step-<n>", and answers once it has.
class Stepper {
public:
    static constexpr size_t kStep = 16u << 20;
    Stepper() {
        int toChild[2], toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            char c;
            for (int n = 1; ::read(toChild[0], &c, 1) == 1; ++n) {
                void* p = ::mmap(nullptr, kStep, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) ::_exit(1);
                for (size_t i = 0; i < kStep; i += 4096) static_cast<char*>(p)[i] = 1;
                const std::string name = "step-" + std::to_string(n);
                ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                if (::write(toParent[1], &c, 1) != 1) ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        command_ = toChild[1];
        answer_ = toParent[0];
    }
    ~Stepper() {
        if (command_ >= 0) ::close(command_);
        if (answer_ >= 0) ::close(answer_);
        if (pid_ > 0) {
            telvo::testing::signalChild(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool step() {
        char c = 's';
        return ::write(command_, &c, 1) == 1 && ::read(answer_, &c, 1) == 1;
    }

private:
    pid_t pid_ = -1;
    int command_ = -1, answer_ = -1;
};

// The soft descriptor limit, put back at the end.
class SoftLimit {
public:
    SoftLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool set(rlim_t soft) {
        struct rlimit l = saved_;
        l.rlim_cur = soft;
        return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
    }

private:
    struct rlimit saved_ {};
};

// Every listed process's stat record, memory and disk bytes, as a pass of the collector
// reads them; false when a stat record could not be read for another reason than the end
// of its process.
bool readAll(ProcessSource& source, const std::vector<int32_t>& pids) {
    bool ok = true;
    ProcessStat stat;
    for (const int32_t pid : pids) {
        const ProcessSource::Result r = source.readStat(pid, stat);
        if (r == ProcessSource::Result::failed) ok = false;
        if (r != ProcessSource::Result::ok) continue;
        double memory = 0;
        uint64_t read = 0, written = 0;
        source.readMemory(pid, memory);
        source.readDiskBytes(pid, read, written);
    }
    return ok;
}

class ProcessSourceMachineTest : public ::testing::Test {
protected:
    void SetUp() override { ProcRoot::resetForTesting(); }
};

}  // namespace

// Each pass reads the child's changing name and memory through the descriptors the first
// read opened: the same open files (the test marks them, and the mark stays) on the same
// paths, none opened again.
TEST_F(ProcessSourceMachineTest, AChildIsReadPassAfterPassThroughItsKeptFiles) {
    Stepper child;
    ASSERT_GT(child.pid(), 0);
    ProcessSource source;
    std::vector<int32_t> pids;
    ProcessStat stat;
    std::map<int, std::string> kept;
    double previous = 0;
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(child.step());
        ASSERT_TRUE(source.listProcesses(pids));
        ASSERT_TRUE(std::binary_search(pids.begin(), pids.end(), child.pid()));
        ASSERT_EQ(source.readStat(child.pid(), stat), ProcessSource::Result::ok);
        EXPECT_EQ(stat.comm, "step-" + std::to_string(n));
        EXPECT_EQ(stat.pid, child.pid());
        double memory = 0;
        ASSERT_TRUE(source.readMemory(child.pid(), memory));
        if (n > 1) {
            EXPECT_GE(memory - previous, Stepper::kStep / 2) << "pass " << n;
        }
        previous = memory;

        const auto now = descriptorsUnder(procDir(child.pid()));
        if (n == 1) {
            kept = now;
            ASSERT_EQ(kept.size(), 2u);  // stat, and statm or status
            // A mark that a file opened anew would not have.
            for (const auto& [fd, target] : kept) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0) << target;
        } else {
            EXPECT_EQ(now, kept) << "pass " << n;
            for (const auto& [fd, target] : kept) EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << target;
        }
    }
}

// A child that ends after its files were kept: the next read of any of them finds it gone and
// closes them all, before any listing; a memory or disk read does not open the pid's files
// again, and the stat read that does finds nothing.
TEST_F(ProcessSourceMachineTest, AnEndedChildIsGoneAndItsFilesClosed) {
    Sleeper child;
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    const size_t before = openDescriptors().size();
    {
        ProcessSource source;
        std::vector<int32_t> pids;
        ASSERT_TRUE(source.listProcesses(pids));
        ProcessStat stat;
        ASSERT_EQ(source.readStat(pid, stat), ProcessSource::Result::ok);
        double memory = 0;
        ASSERT_TRUE(source.readMemory(pid, memory));
        uint64_t read = 0, written = 0;
        const bool disk = source.readDiskBytes(pid, read, written);  // io is root's only
        EXPECT_EQ(descriptorsUnder(procDir(pid)).size(), disk ? 3u : 2u);

        child.end();
        EXPECT_FALSE(source.readMemory(pid, memory));
        EXPECT_TRUE(descriptorsUnder(procDir(pid)).empty());
        EXPECT_FALSE(source.readDiskBytes(pid, read, written));
        EXPECT_EQ(source.readStat(pid, stat), ProcessSource::Result::gone);
        EXPECT_TRUE(descriptorsUnder(procDir(pid)).empty());
        EXPECT_EQ(openDescriptors().size(), before);
    }
    EXPECT_EQ(openDescriptors().size(), before);
}

// A child listed and ended before anything of it was read: its stat record is gone, its
// memory and disk bytes cannot be read, and nothing of it is kept open.
TEST_F(ProcessSourceMachineTest, AChildEndedBetweenListingAndReadingIsGone) {
    Sleeper child;
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    ProcessSource source;
    std::vector<int32_t> pids;
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_TRUE(std::binary_search(pids.begin(), pids.end(), pid));
    child.end();
    ProcessStat stat;
    EXPECT_EQ(source.readStat(pid, stat), ProcessSource::Result::gone);
    double memory = 0;
    uint64_t read = 0, written = 0;
    EXPECT_FALSE(source.readMemory(pid, memory));
    EXPECT_FALSE(source.readDiskBytes(pid, read, written));
    EXPECT_TRUE(descriptorsUnder(procDir(pid)).empty());
}

#if defined(__SANITIZE_THREAD__)
#define TELVO_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TELVO_TEST_THREAD_SANITIZED 1
#endif
#endif
#ifdef TELVO_TEST_THREAD_SANITIZED
// ThreadSanitizer's runtime starts a thread of its own again in a forked child.
constexpr uint64_t kForkedChildThreads = 2;
#else
constexpr uint64_t kForkedChildThreads = 1;
#endif

// The kernel writes a name as it was set, parentheses and blanks included: read whole,
// before the fields after it, pass after pass through the kept file.
TEST_F(ProcessSourceMachineTest, ANameWithParenthesesAndBlanksIsReadWhole) {
    static constexpr const char* kName = "a) (b c) 7 8 )";  // within the kernel's 15 bytes
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_NAME, kName, 0, 0, 0);
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ASSERT_GT(pid, 0);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            telvo::testing::signalChild(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{pid};
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    ProcessSource source;
    std::vector<int32_t> pids;
    uint64_t startTime = 0;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(source.listProcesses(pids));
        ProcessStat stat;
        ASSERT_EQ(source.readStat(pid, stat), ProcessSource::Result::ok);
        EXPECT_EQ(stat.pid, pid);
        EXPECT_EQ(stat.comm, kName);
        EXPECT_EQ(stat.ppid, ::getpid());
        EXPECT_EQ(stat.threads, kForkedChildThreads);
        EXPECT_GT(stat.startTime, 0u);
        if (pass > 0) {
            EXPECT_EQ(stat.startTime, startTime);
        }
        startTime = stat.startTime;
    }
}

// Children started and ended around every pass: after each listing the kept files are
// those of listed processes only, none of an ended child's remain, and once the reader goes
// every descriptor it opened is closed.
TEST_F(ProcessSourceMachineTest, ProcessesComingAndGoingLeaveNoDescriptors) {
    const auto before = openDescriptors();
    {
        ProcessSource source;
        std::vector<int32_t> pids;
        std::vector<std::unique_ptr<Sleeper>> running;
        std::vector<pid_t> ended;
        for (int pass = 0; pass < 40; ++pass) {
            for (int i = 0; i < 3; ++i) running.push_back(std::make_unique<Sleeper>());
            // The two oldest end; every fourth pass, all but one.
            const size_t ending = pass % 4 == 3 ? running.size() - 1 : 2;
            for (size_t i = 0; i < ending; ++i) {
                ended.push_back(running.front()->pid());
                running.front()->end();
                running.erase(running.begin());
            }
            ASSERT_TRUE(source.listProcesses(pids));
            for (const int32_t pid : pidsWithOpenFiles())
                ASSERT_TRUE(std::binary_search(pids.begin(), pids.end(), pid)) << "pass " << pass << ": " << pid;
            ASSERT_TRUE(readAll(source, pids)) << "pass " << pass;
            for (const auto& child : running)
                ASSERT_FALSE(descriptorsUnder(procDir(child->pid())).empty()) << "pass " << pass;
        }
        running.clear();
        ASSERT_TRUE(source.listProcesses(pids));
        for (const pid_t pid : ended) EXPECT_TRUE(descriptorsUnder(procDir(pid)).empty()) << pid;
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Kept files take at most half of the soft descriptor limit. A process out of descriptors
// still reads every process: the kept files are closed to make room, and none are kept for
// the listings after.
TEST_F(ProcessSourceMachineTest, TheDescriptorLimitIsRespected) {
    SoftLimit limit;
    ProcessSource source;
    std::vector<int32_t> pids;
    ASSERT_TRUE(limit.set(64));
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_TRUE(readAll(source, pids));
    size_t kept = descriptorsUnder("/proc/").size();
    EXPECT_LE(kept, 32u);
    EXPECT_GT(kept, 0u);

    // Back to the full limit; every process of this machine and of a few children of the
    // test kept (a machine runs more than 32 processes).
    std::vector<std::unique_ptr<Sleeper>> children;
    for (int i = 0; i < 40; ++i) children.push_back(std::make_unique<Sleeper>());
    struct rlimit full {};
    ::getrlimit(RLIMIT_NOFILE, &full);
    ASSERT_TRUE(limit.set(full.rlim_max > 4096 ? 4096 : full.rlim_max));
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_TRUE(readAll(source, pids));
    kept = descriptorsUnder("/proc/").size();
    ASSERT_GT(kept, 64u);

    // No descriptor left below the limit: reading a process not kept yet needs the kept ones.
    Sleeper late;
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    ASSERT_TRUE(limit.set(static_cast<rlim_t>(lowestFree)));
    ASSERT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    ProcessStat stat;
    EXPECT_EQ(source.readStat(late.pid(), stat), ProcessSource::Result::ok);
    EXPECT_EQ(stat.pid, late.pid());
    EXPECT_TRUE(descriptorsUnder("/proc/").empty());
    EXPECT_TRUE(readAll(source, pids));
    EXPECT_TRUE(descriptorsUnder("/proc/").empty());
    // The next listings read every process the old way.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(source.listProcesses(pids));
        EXPECT_TRUE(readAll(source, pids));
        EXPECT_TRUE(descriptorsUnder("/proc/").empty());
    }
}

namespace {

// A fixture /proc: files replaced under the kept descriptors.
class ProcessSourceFixtureTest : public HostFixture {
public:  // the ways of replacing files are a table of the test's
    static std::string statLine(int pid, const std::string& comm, unsigned long start) {
        return std::to_string(pid) + " (" + comm + ") S 1 " + std::to_string(pid) + " " + std::to_string(pid) +
               " 0 -1 4194560 120 0 3 0 30 20 0 0 20 0 1 0 " + std::to_string(start) +
               " 12345678 900 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    }
    static std::string status(long anonKB) {
        return "Name:\tx\nRssAnon:\t" + std::to_string(anonKB) + " kB\nVmSwap:\t0 kB\n";
    }
    // The files of a process, written in place.
    void writeProcess(int pid, const std::string& comm, unsigned long start, long anonKB) {
        write(procDir(pid) + "stat", statLine(pid, comm, start));
        write(procDir(pid) + "status", status(anonKB));
    }
    // The same, each file written beside and renamed over the old one.
    void renameProcess(int pid, const std::string& comm, unsigned long start, long anonKB) {
        write(procDir(pid) + "stat.new", statLine(pid, comm, start));
        write(procDir(pid) + "status.new", status(anonKB));
        for (const char* file : {"stat", "status"})
            std::filesystem::rename(root_ + procDir(pid) + file + ".new", root_ + procDir(pid) + file);
    }
    // The folder removed and made anew: what a reused pid looks like.
    void remakeProcess(int pid, const std::string& comm, unsigned long start, long anonKB) {
        remove(procDir(pid));
        writeProcess(pid, comm, start, anonKB);
    }
    size_t keptFiles() { return descriptorsUnder(root_ + "/proc/").size(); }
};

}  // namespace

// Files rewritten in place, replaced by rename, or a whole pid folder made anew: the next
// pass reads the new contents, and no descriptor of a replaced file stays open.
TEST_F(ProcessSourceFixtureTest, ReplacedFilesAndAReusedPidAreReadAnew) {
    struct Case {
        const char* how;
        void (ProcessSourceFixtureTest::*replace)(int, const std::string&, unsigned long, long);
        int pid;
    } cases[] = {{"rewritten in place", &ProcessSourceFixtureTest::writeProcess, 10},
                 {"renamed over", &ProcessSourceFixtureTest::renameProcess, 11},
                 {"folder made anew", &ProcessSourceFixtureTest::remakeProcess, 12}};
    for (const auto& c : cases) writeProcess(c.pid, "old", 100, 1000);
    ProcessSource source;
    std::vector<int32_t> pids;
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_EQ(pids, (std::vector<int32_t>{10, 11, 12}));
    ASSERT_TRUE(readAll(source, pids));
    EXPECT_EQ(keptFiles(), 6u);

    for (const auto& c : cases) (this->*c.replace)(c.pid, "new", 200, 2000);
    ASSERT_TRUE(source.listProcesses(pids));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        ProcessStat stat;
        ASSERT_EQ(source.readStat(c.pid, stat), ProcessSource::Result::ok);
        EXPECT_EQ(stat.comm, "new");
        EXPECT_EQ(stat.startTime, 200u);
        double memory = 0;
        ASSERT_TRUE(source.readMemory(c.pid, memory));
        EXPECT_EQ(memory, 2000.0 * 1024);
    }
    EXPECT_EQ(keptFiles(), 6u);
    for (const auto& [fd, target] : descriptorsUnder(root_))
        EXPECT_EQ(target.find("(deleted)"), std::string::npos) << fd << " " << target;
}

// The pid's folder made anew between its stat read and its memory read: the memory read is
// the old process's, which has ended, so it answers false and does not read the new one;
// the next stat read is the new process's, and so is the memory read after it.
TEST_F(ProcessSourceFixtureTest, AMemoryReadNeverReadsAnotherProcessByThePid) {
    writeProcess(20, "old", 100, 1000);
    ProcessSource source;
    std::vector<int32_t> pids;
    ASSERT_TRUE(source.listProcesses(pids));
    ProcessStat stat;
    double memory = 0;
    ASSERT_EQ(source.readStat(20, stat), ProcessSource::Result::ok);
    ASSERT_TRUE(source.readMemory(20, memory));
    ASSERT_EQ(source.readStat(20, stat), ProcessSource::Result::ok);

    remakeProcess(20, "new", 200, 2000);
    EXPECT_FALSE(source.readMemory(20, memory));
    EXPECT_EQ(keptFiles(), 0u);
    ASSERT_EQ(source.readStat(20, stat), ProcessSource::Result::ok);
    EXPECT_EQ(stat.startTime, 200u);
    ASSERT_TRUE(source.readMemory(20, memory));
    EXPECT_EQ(memory, 2000.0 * 1024);

    // Ended for good: gone, and nothing kept.
    remove(procDir(20));
    EXPECT_EQ(source.readStat(20, stat), ProcessSource::Result::gone);
    EXPECT_EQ(keptFiles(), 0u);
}

// A kernel thread has no memory of its own, and neither has a process with no page resident
// while no swap is in use: their memory is 0 without a memory file read or kept. With swap in
// use, a process with no page resident may have pages swapped out, and its status is read.
TEST_F(ProcessSourceFixtureTest, ProcessesWithNoMemoryOfTheirOwnAreNotRead) {
    const auto record = [](int pid, const char* flags, const char* rss) {
        return std::to_string(pid) + " (p" + std::to_string(pid) + ") S 1 1 1 0 -1 " + flags +
               " 0 0 0 0 3 4 0 0 20 0 1 0 50 4096 " + rss + " 0\n";
    };
    const std::string noSwap = "MemTotal: 1000 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
    const std::string swap = "MemTotal: 1000 kB\nSwapTotal: 2048 kB\nSwapFree: 1024 kB\n";
    struct Case {
        const char* what;
        const char* flags;
        const char* rss;
        const std::string& meminfo;
        bool memoryFileRead;
    } cases[] = {
        {"kernel thread", "2097216", "0", noSwap, false},
        {"kernel thread, swap in use", "2097216", "0", swap, false},
        {"no page resident", "4194304", "0", noSwap, false},
        {"no page resident, swap in use", "4194304", "0", swap, true},
        {"pages resident", "4194304", "12", noSwap, true},
    };
    int pid = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++pid;
        remove(procDir(pid - 1));
        write("/proc/meminfo", c.meminfo);
        write(procDir(pid) + "stat", record(pid, c.flags, c.rss));
        // Files a read would take: 5 pages less 2 shared, or 700 kB anonymous and 100 swapped.
        write(procDir(pid) + "statm", "9 5 2 1 0 3 0\n");
        write(procDir(pid) + "status", "Name:\tp\nRssAnon:\t700 kB\nVmSwap:\t100 kB\n");
        ProcessSource source;
        std::vector<int32_t> pids;
        ASSERT_TRUE(source.listProcesses(pids));
        ProcessStat stat;
        ASSERT_EQ(source.readStat(pid, stat), ProcessSource::Result::ok);
        double memory = -1;
        ASSERT_TRUE(source.readMemory(pid, memory));
        const double swapped = (700.0 + 100.0) * 1024, resident = 3.0 * static_cast<double>(::sysconf(_SC_PAGESIZE));
        EXPECT_EQ(memory, c.memoryFileRead ? (&c.meminfo == &swap ? swapped : resident) : 0.0);
        EXPECT_EQ(keptFiles(), c.memoryFileRead ? 2u : 1u);
    }
}

namespace {

// A kernel thread's stat record with `ticks` of processor time.
std::string kernelThreadStat(int pid, const std::string& comm, int ticks) {
    return std::to_string(pid) + " (" + comm + ") I 2 0 0 0 -1 2129984 0 0 0 0 " + std::to_string(ticks) +
           " 0 0 0 20 0 1 0 40 0 0 0\n";
}

// A schedstat text with the processor time of `ticks` clock ticks (and a little more).
std::string schedstatOf(uint64_t ticks) {
    const auto perTick = static_cast<uint64_t>(1e9 / processTicksPerSecond());
    return std::to_string(ticks * perTick + perTick / 3) + " 812 17\n";
}

}  // namespace

// After its first read, a kernel thread's processor time comes from its kept schedstat file
// and the rest of its record stays what it was (its stat file is not read: what it says now
// is not taken). Its memory is 0 without a read. A pid whose folder was made anew is another
// thread, read from its stat file again.
TEST_F(ProcessSourceFixtureTest, AKernelThreadIsReadThroughItsSchedstat) {
    write(procDir(40) + "stat", kernelThreadStat(40, "kworker/0:1-events", 3));
    write(procDir(40) + "schedstat", schedstatOf(3));
    // A thread given the processor without a nanosecond counted (as rescuers are).
    write(procDir(41) + "stat", kernelThreadStat(41, "kworker/R-netns", 0));
    write(procDir(41) + "schedstat", "0 0 2\n");
    ProcessSource source;
    std::vector<int32_t> pids;
    ProcessStat stat;
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_EQ(source.readStat(40, stat), ProcessSource::Result::ok);
    EXPECT_TRUE(stat.kernelThread);
    EXPECT_EQ(stat.cpuTicks, 3u);
    ASSERT_EQ(source.readStat(41, stat), ProcessSource::Result::ok);
    EXPECT_EQ(keptFiles(), 4u);  // stat and schedstat of each

    write(procDir(40) + "stat", kernelThreadStat(40, "kworker/0:1-mm", 9));
    write(procDir(40) + "schedstat", schedstatOf(250));
    write(procDir(41) + "stat", kernelThreadStat(41, "kworker/R-netns", 9));
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_EQ(source.readStat(40, stat), ProcessSource::Result::ok);
    EXPECT_EQ(stat.cpuTicks, 250u);
    EXPECT_EQ(stat.comm, "kworker/0:1-events");
    EXPECT_EQ(stat.startTime, 40u);
    double memory = -1;
    ASSERT_TRUE(source.readMemory(40, memory));
    EXPECT_EQ(memory, 0.0);
    ASSERT_EQ(source.readStat(41, stat), ProcessSource::Result::ok);
    EXPECT_EQ(stat.cpuTicks, 0u);
    EXPECT_EQ(keptFiles(), 4u);
    remove(procDir(41));

    remove(procDir(40));
    write(procDir(40) + "stat", kernelThreadStat(40, "kworker/1:0", 7));
    write(procDir(40) + "schedstat", schedstatOf(7));
    ASSERT_TRUE(source.listProcesses(pids));
    ASSERT_EQ(source.readStat(40, stat), ProcessSource::Result::ok);
    EXPECT_EQ(stat.comm, "kworker/1:0");
    EXPECT_EQ(stat.cpuTicks, 7u);
    write(procDir(40) + "schedstat", schedstatOf(20));
    ASSERT_EQ(source.readStat(40, stat), ProcessSource::Result::ok);
    EXPECT_EQ(stat.cpuTicks, 20u);

    // Gone with its folder; dropped with its files once no listing has it.
    remove(procDir(40));
    EXPECT_EQ(source.readStat(40, stat), ProcessSource::Result::gone);
    ASSERT_TRUE(source.listProcesses(pids));
    EXPECT_EQ(keptFiles(), 0u);
}

// Where schedstat gives nothing to go by (a kernel without it, or one that keeps no scheduler
// statistics and writes zeros for a thread that has run), every kernel thread is read from
// its stat file, pass after pass.
TEST_F(ProcessSourceFixtureTest, AKernelThreadIsReadFromItsStatWhereSchedstatTellsNothing) {
    for (const char* schedstat : {"", "0 0 0\n"}) {
        SCOPED_TRACE(*schedstat ? "zeros" : "no file");
        remove("/proc");
        write(procDir(50) + "stat", kernelThreadStat(50, "ksoftirqd/0", 5));
        write(procDir(51) + "stat", kernelThreadStat(51, "ksoftirqd/1", 6));
        if (*schedstat)
            for (int pid : {50, 51}) write(procDir(pid) + "schedstat", schedstat);
        ProcessSource source;
        std::vector<int32_t> pids;
        ProcessStat stat;
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            ASSERT_TRUE(source.listProcesses(pids));
            for (int pid : {50, 51}) {
                write(procDir(pid) + "stat", kernelThreadStat(pid, "k", 100 * pass + pid));
                ASSERT_EQ(source.readStat(pid, stat), ProcessSource::Result::ok);
                EXPECT_EQ(stat.cpuTicks, static_cast<uint64_t>(100 * pass + pid));
            }
        }
    }
}

// On the running kernel: a kernel thread that has run reads, through its schedstat file, the
// processor time its stat file gives (within the ticks that the two round apart), and keeps
// no more than those two files open.
TEST_F(ProcessSourceMachineTest, AKernelThreadsTimeAgreesWithItsStatFile) {
    ProcessSource source;
    std::vector<int32_t> pids;
    ASSERT_TRUE(source.listProcesses(pids));
    ProcessStat stat;
    int32_t thread = -1;
    for (const int32_t pid : pids)
        if (source.readStat(pid, stat) == ProcessSource::Result::ok && stat.kernelThread && stat.cpuTicks > 0) {
            thread = pid;
            break;
        }
    if (thread < 0) GTEST_SKIP() << "no kernel thread that has run is visible here (a pid namespace?)";
    if (::access((procDir(thread) + "schedstat").c_str(), R_OK) != 0)
        GTEST_SKIP() << "this kernel has no schedstat files";
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(source.listProcesses(pids));
        const ProcessSource::Result read = source.readStat(thread, stat);
        if (read == ProcessSource::Result::gone) GTEST_SKIP() << "the kernel thread ended";
        ASSERT_EQ(read, ProcessSource::Result::ok);
        std::string text;
        std::getline(std::ifstream(procDir(thread) + "stat"), text);
        ProcessStat fromStat;
        ASSERT_TRUE(parseProcessStat(text, fromStat));
        EXPECT_NEAR(static_cast<double>(stat.cpuTicks), static_cast<double>(fromStat.cpuTicks), 3.0);
        EXPECT_EQ(stat.startTime, fromStat.startTime);
        std::set<std::string> names;
        for (const auto& [fd, target] : descriptorsUnder(procDir(thread))) names.insert(target.substr(target.rfind('/') + 1));
        EXPECT_EQ(names, (std::set<std::string>{"schedstat", "stat"}));
    }
}

namespace {

// A program started from a file of the test's, killed with whatever it started and reaped at
// the end.
class Started {
public:
    Started(const std::string& path, const char* argument) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // a group of its own, so that what it starts ends with it
            ::execl(path.c_str(), path.c_str(), argument, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Started() {
        if (pid_ <= 0) return;
        telvo::testing::signalGroup(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    pid_t pid() const { return pid_; }
    // The kernel's short name once the child has run its file (30 s at most).
    std::string shortNameOnceRunning(const std::string& expected) const {
        std::string comm;
        for (int i = 0; i < 3000; ++i) {
            std::ifstream(procDir(pid_) + "comm") >> comm;
            if (comm == expected) break;
            ::usleep(10000);
        }
        return comm;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

// A script's short name is its file's, cut to 15 bytes, while its executable is the
// interpreter: the name stays the short one. A program whose file name is longer than 15
// bytes is named by its executable.
TEST_F(ProcessSourceMachineTest, AScriptIsNotNamedByItsInterpreter) {
    char pattern[] = "/tmp/telvo-names-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string script = folder + "/long-running-backup-job.sh";
    std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 60; done\n";
    const std::string program = folder + "/long-named-sleeper-program";
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    {
        Started scriptRun(script, nullptr);
        ASSERT_EQ(scriptRun.shortNameOnceRunning("long-running-ba"), "long-running-ba");
        ProcessSource source;
        EXPECT_EQ(source.fullName(scriptRun.pid(), "long-running-ba"), "long-running-ba");
    }
    {
        Started programRun(program, "600");
        ASSERT_EQ(programRun.shortNameOnceRunning("long-named-slee"), "long-named-slee");
        ProcessSource source;
        EXPECT_EQ(source.fullName(programRun.pid(), "long-named-slee"), "long-named-sleeper-program");
    }
    std::filesystem::remove_all(folder);
}

// The names behind cut short names, in a fixture /proc: the executable's name when it begins
// with the short name, else argv[0]'s when it does, else the short name.
TEST_F(ProcessSourceFixtureTest, ACutShortNameIsCompletedOnlyByANameThatBeginsWithIt) {
    struct Case {
        int pid;
        const char* shortName;
        const char* exe;    // null: no link
        const char* argv0;  // null: no command line
        const char* expected;
    } cases[] = {
        {30, "unattended-upgr", "/usr/bin/python3.11", "/usr/bin/python3", "unattended-upgr"},
        {31, "long-running-ba", "/usr/bin/dash", "/bin/sh", "long-running-ba"},
        {32, "long-running-ba", "/usr/bin/dash", "/opt/long-running-backup-job.sh", "long-running-backup-job.sh"},
        {33, "TelvoServerDaem", "/usr/local/bin/TelvoServerDaemon (deleted)", "x", "TelvoServerDaemon"},
        {34, "verylongworkern", nullptr, "/opt/bin/verylongworkername-x", "verylongworkername-x"},
        {35, "postgres-archiv", "/usr/lib/postgresql/postgres", "postgres: archiver", "postgres-archiv"},
    };
    for (const auto& c : cases) {
        writeProcess(c.pid, c.shortName, 100, 1000);
        if (c.exe) std::filesystem::create_symlink(c.exe, root_ + procDir(c.pid) + "exe");
        if (c.argv0) write(procDir(c.pid) + "cmdline", std::string(c.argv0) + '\0' + "--flag" + '\0');
    }
    ProcessSource source;
    for (const auto& c : cases) EXPECT_EQ(source.fullName(c.pid, c.shortName), c.expected) << c.pid;
}
