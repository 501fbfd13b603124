// The main queue driven by Qt's event loop: a block queued on another thread runs in the loop,
// and once the driver is stopped no thread posts to its object any more, not even one that was
// in the middle of a wake-up as stop() was called (the object may then be destroyed).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "QtTestEnvironment.h"
#include "app/delegate/MainQueueDriver.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

namespace telvo::app {
namespace {

// Serves Qt's events until the predicate holds or `seconds` passed.
bool serveUntil(const std::function<bool()>& predicate, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Whether the thread is asleep in the kernel (blocked on a lock, here), from its stat line.
bool sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

class MainQueueDriverTest : public ::testing::Test {
protected:
    void SetUp() override { dispatch::MainLoop::resetForTesting(); }
    void TearDown() override {
        MainQueueDriver::setBeforePostForTesting(nullptr);
        MainQueueDriver::stop();
        dispatch::MainLoop::resetForTesting();
    }
};

TEST_F(MainQueueDriverTest, NoThreadPostsToTheLoopOnceStopHasReturned) {
    QObject target;
    MainQueueDriver::start(target);
    std::atomic<bool> ran{false};
    std::thread([&] { dispatch::Queue::main()->async([&] { ran = true; }); }).join();
    ASSERT_TRUE(serveUntil([&] { return ran.load(); }));

    // A thread is held just before it posts its wake-up while another one stops the driver.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    std::atomic<pid_t> stopper{0};
    std::atomic<bool> stopped{false}, postedAfterStop{false};
    MainQueueDriver::setBeforePostForTesting([&] {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        if (stopped) postedAfterStop = true;
    });
    std::thread waker([] { dispatch::Queue::main()->async([] {}); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }
    std::thread stopping([&] {
        stopper = pid_t(::syscall(SYS_gettid));
        MainQueueDriver::stop();
        stopped = true;
    });
    // stop() either returned already or waits for the wake-up in progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stopped && !(stopper != 0 && sleeping(stopper)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    changed.notify_all();
    waker.join();
    stopping.join();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(postedAfterStop) << "a wake-up was posted after stop() had returned";
}

}  // namespace
}  // namespace telvo::app
