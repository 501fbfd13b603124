// A process that any user can hold in the kernel, where root's reads of its /proc files wait
// with it: one that execs while holding a close-on-exec descriptor of a file on a FUSE mount
// that never answers its flush. The sampler's passes must go on without it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collectors/system/ProcessStatCollector.h"
#include "platform/host/ProcRoot.h"
#include "platform/host/ProcessSource.h"
#include "platform/host/ProcessSourceReader.h"
#include "platform/time/Clock.h"
#include "support/StallingFuse.h"
#include "support/TimeLimit.h"

namespace telvo {
namespace {

using namespace std::chrono_literals;

// The machine's processes as the plain source reads them, but only this test's own and its
// child: a process another test holds stuck in the kernel at the same time would take readers
// of its own, and the counts and times here would be that test's as much as this one's.
class OwnProcessesSource : public host::ProcessSource {
public:
    explicit OwnProcessesSource(std::shared_ptr<std::atomic<pid_t>> child) : child_(std::move(child)) {}
    bool listProcesses(std::vector<int32_t>& pids) override {
        if (!host::ProcessSource::listProcesses(pids)) return false;
        const pid_t self = ::getpid(), child = child_->load();
        pids.erase(std::remove_if(pids.begin(), pids.end(), [&](int32_t p) { return p != self && p != child; }),
                   pids.end());
        return true;
    }

private:
    std::shared_ptr<std::atomic<pid_t>> child_;
};

class ProcessStallTest : public ::testing::Test {
protected:
    // What a pass may take with one stuck process, on a loaded machine under sanitizers.
    static constexpr auto kPassBound = 1s;
    // After this a pass counts as hung: the test fails instead of waiting with it.
    static constexpr auto kGiveUp = 5s;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
        char folder[] = "/tmp/telvo-stall-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        fuse_ = std::make_unique<testing::StallingFuse>(folder_);
        if (!fuse_->mounted()) GTEST_SKIP() << "cannot mount FUSE here: " << fuse_->why();
        host::ProcRoot::resetForTesting();
        platform::Clock::useVirtual(1.7e9);
        collector_ = std::make_shared<ProcessStatCollector>();
        collector_->setSourceForTesting(std::make_unique<OwnProcessesSource>(listedChild_),
                                        [listed = listedChild_] { return std::make_unique<OwnProcessesSource>(listed); });
        collector_->setUpdateMask(ProcessStatCollector::kMaskCPU | ProcessStatCollector::kMaskMemory |
                                  ProcessStatCollector::kMaskDisk);
        collector_->setEnabled(true);
    }

    void TearDown() override {
        // Whatever happened: the connection is aborted, which frees every read it holds (a
        // pass that waits on one included), and the child is ended.
        if (fuse_) fuse_->end();
        if (pass_.joinable()) pass_.join();
        if (child_ > 0) {
            testing::endChild(child_);
            ::waitpid(child_, nullptr, 0);
        }
        if (go_ >= 0) ::close(go_);
        collector_.reset();
        if (!folder_.empty()) ::rmdir(folder_.c_str());
        platform::Clock::useReal();
    }

    // A child that, once told to, execs holding a close-on-exec descriptor of the stalling
    // file: its exec then waits for the flush that never comes.
    void startChild() {
        int go[2];
        ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
        const std::string file = fuse_->file();
        child_ = ::fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            ::close(fuse_->device());  // a child holding the device would keep the connection
            ::close(go[1]);
            char byte;
            if (::read(go[0], &byte, 1) != 1) ::_exit(1);
            if (::open(file.c_str(), O_RDONLY | O_CLOEXEC) < 0) ::_exit(2);
            ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(3);
        }
        listedChild_->store(child_);
        ::close(go[0]);
        go_ = go[1];
    }
    void letChildExec() {
        ASSERT_EQ(::write(go_, "g", 1), 1);
        ::close(go_);
        go_ = -1;
    }

    // One pass on a thread of its own, a virtual second after the last. False when it has not
    // ended after kGiveUp (it is then left to TearDown, which frees it); `took` is its time.
    bool pass(std::chrono::duration<double>& took) {
        platform::Clock::advance(1.0);
        // Shared with the thread, which outlives this call when the pass hangs.
        struct Ending {
            std::mutex lock;
            std::condition_variable done;
            bool ended = false;
        };
        auto ending = std::make_shared<Ending>();
        const auto start = std::chrono::steady_clock::now();
        pass_ = std::thread([ending, collector = collector_] {
            collector->update();
            std::lock_guard<std::mutex> held(ending->lock);
            ending->ended = true;
            ending->done.notify_one();
        });
        std::unique_lock<std::mutex> held(ending->lock);
        if (!ending->done.wait_for(held, kGiveUp, [&] { return ending->ended; })) return false;  // TearDown frees and joins it
        held.unlock();
        took = std::chrono::steady_clock::now() - start;
        pass_.join();
        return true;
    }

    const ProcessStatCollectorItem* record(int32_t pid) const {
        for (const auto& r : collector_->processes())
            if (r && r->pid() == pid) return r.get();
        return nullptr;
    }

    std::string folder_;
    std::unique_ptr<testing::StallingFuse> fuse_;
    std::shared_ptr<ProcessStatCollector> collector_;
    std::thread pass_;
    pid_t child_ = -1;
    std::shared_ptr<std::atomic<pid_t>> listedChild_ = std::make_shared<std::atomic<pid_t>>(-1);
    int go_ = -1;
};

// Passes end in time while the process is stuck; it keeps its record (not measured meanwhile),
// the other processes are measured, and once the file system goes it is measured again.
TEST_F(ProcessStallTest, PassesGoOnWithoutAProcessStuckInAnExec) {
    startChild();
    std::chrono::duration<double> took{};
    ASSERT_TRUE(pass(took)) << "a pass with nothing stuck did not end";
    const ProcessStatCollectorItem* before = record(child_);
    ASSERT_NE(before, nullptr) << "the child was not read before its exec";
    const uint64_t startTime = before->startTime();
    const double measuredAt = before->updateMonotonic();

    letChildExec();
    const auto stallDeadline = std::chrono::steady_clock::now() + 10s;
    while (fuse_->stalled() == 0 && std::chrono::steady_clock::now() < stallDeadline) std::this_thread::sleep_for(10ms);
    ASSERT_GT(fuse_->stalled(), 0) << "the child's exec never reached the file system's flush";

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("pass " + std::to_string(i + 1) + " while the exec is stuck");
        // (The pass is given up when it hangs, and TearDown frees it.)
        ASSERT_TRUE(pass(took)) << "the pass was still blocked after " << kGiveUp.count() << " s";
        EXPECT_LT(took, kPassBound) << "the pass took " << took.count() << " s";
        const ProcessStatCollectorItem* stuck = record(child_);
        ASSERT_NE(stuck, nullptr) << "the stuck process's record was dropped";
        EXPECT_EQ(stuck->startTime(), startTime);
        EXPECT_EQ(stuck->updateMonotonic(), measuredAt) << "measured while its files cannot be read";
        const ProcessStatCollectorItem* self = record(::getpid());
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(self->updateMonotonic(), platform::Clock::monotonic()) << "the other processes were not measured";
        // (Exact counts are ProcessStallLimitTest's: another process of this shared machine
        // may be stuck too.)
        EXPECT_GE(collector_->stuckReaders(), 1u);
    }

    fuse_->end();  // the exec goes on, and so does the reader left in it
    bool measuredAgain = false;
    const auto backDeadline = std::chrono::steady_clock::now() + 10s;
    while (!measuredAgain && std::chrono::steady_clock::now() < backDeadline) {
        ASSERT_TRUE(pass(took)) << "a pass after the stall did not end";
        const ProcessStatCollectorItem* back = record(child_);
        ASSERT_NE(back, nullptr);
        measuredAgain = back->updateMonotonic() == platform::Clock::monotonic();
        if (!measuredAgain) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(measuredAgain) << "the process was not measured again after its stall ended";
    const ProcessStatCollectorItem* back = record(child_);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->startTime(), startTime) << "the process became a new record";
}


// A source whose stat reads of chosen pids wait until the test lets them go, as the kernel's do
// for a stuck process; every source made from one gate shares it, as readers share the machine.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    std::vector<int32_t> listed;
    std::set<int32_t> held;
    std::map<int32_t, int> statReads;
};

class GatedSource : public host::ProcessSource {
public:
    explicit GatedSource(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    bool listProcesses(std::vector<int32_t>& pids) override {
        std::lock_guard<std::mutex> held(gate_->lock);
        pids = gate_->listed;
        return true;
    }
    Result readStat(int32_t pid, host::ProcessStat& out) override {
        std::unique_lock<std::mutex> held(gate_->lock);
        ++gate_->statReads[pid];
        gate_->opened.wait(held, [&] { return !gate_->held.count(pid); });
        out = host::ProcessStat{};
        out.pid = pid;
        out.comm = "p" + std::to_string(pid);
        out.state = 'S';
        out.ppid = 1;
        out.startTime = 1000 + static_cast<uint64_t>(pid);
        out.threads = 1;
        return Result::ok;
    }
    bool readMemory(int32_t, double& bytes) override {
        bytes = 0;
        return true;
    }
    bool readDiskBytes(int32_t, uint64_t&, uint64_t&) override { return false; }
    std::string fullName(int32_t, const std::string& shortName) override { return shortName; }

private:
    std::shared_ptr<Gate> gate_;
};

// More stuck processes than readers may be left behind: the fourth abandoned reader is the
// last, the pids after it are kept unread, the next pass reads nothing new (a new process waits)
// and never asks a stuck pid again, and once the reads are let go every process is measured.
TEST(ProcessStallLimitTest, AtMostFourReadersAreLeftBehindAndThenNothingNewIsRead) {
    platform::Clock::useVirtual(1.7e9);
    auto gate = std::make_shared<Gate>();
    gate->listed = {10, 20, 30, 40, 50, 60, 70};
    auto c = std::make_shared<ProcessStatCollector>();
    c->setUpdateMask(ProcessStatCollector::kMaskCPU);
    c->setEnabled(true);
    c->setSourceForTesting(std::make_unique<GatedSource>(gate), [gate] { return std::make_unique<GatedSource>(gate); });
    auto measuredAt = [&](int32_t pid) {
        for (const auto& r : c->processes())
            if (r && r->pid() == pid) return r->updateMonotonic();
        return -1.0;
    };
    auto letGo = [&] {
        {
            std::lock_guard<std::mutex> held(gate->lock);
            gate->held.clear();
        }
        gate->opened.notify_all();
    };
    struct LetGoAtEnd {
        std::function<void()> run;
        ~LetGoAtEnd() { run(); }
    } atEnd{letGo};

    c->update();
    const double first = platform::Clock::monotonic();
    for (const int32_t pid : gate->listed) ASSERT_EQ(measuredAt(pid), first) << pid;
    {
        std::lock_guard<std::mutex> held(gate->lock);
        gate->held = {20, 30, 40, 50, 60};
    }

    platform::Clock::advance(1.0);
    c->update();  // four readers left behind, a quarter second each
    EXPECT_EQ(c->stuckReaders(), ProcessStatCollector::kMostStuckReaders);
    EXPECT_EQ(measuredAt(10), platform::Clock::monotonic());
    for (const int32_t pid : {20, 30, 40, 50, 60, 70}) EXPECT_EQ(measuredAt(pid), first) << "pid " << pid << " kept as it was";

    {
        std::lock_guard<std::mutex> held(gate->lock);
        gate->listed.push_back(80);
    }
    platform::Clock::advance(1.0);
    const auto start = std::chrono::steady_clock::now();
    c->update();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "a pass with every reader out waits for none";
    EXPECT_EQ(measuredAt(80), -1.0) << "read while every reader is out";
    EXPECT_EQ(measuredAt(10), platform::Clock::monotonic() - 1.0);
    EXPECT_EQ(c->processes().size(), 7u);
    {
        std::lock_guard<std::mutex> held(gate->lock);
        for (const int32_t pid : {20, 30, 40, 50}) EXPECT_EQ(gate->statReads[pid], 2) << "a stuck pid asked again";
        EXPECT_EQ(gate->statReads[60], 1) << "read by a fifth reader";
    }

    letGo();
    bool all = false;
    for (int i = 0; i < 200 && !all; ++i) {
        platform::Clock::advance(1.0);
        c->update();
        all = c->stuckReaders() == 0 && c->processes().size() == 8u;
        for (const int32_t pid : {10, 20, 30, 40, 50, 60, 70, 80}) all = all && measuredAt(pid) == platform::Clock::monotonic();
        if (!all) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(all) << "not every process was measured again once the reads were let go";
    c.reset();
    platform::Clock::useReal();
}

}  // namespace
}  // namespace telvo
