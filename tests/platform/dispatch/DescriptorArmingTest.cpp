// How descriptor sources are armed with the event thread: a handler that reads, suspends or
// cancels its own source, on queues the event thread serves (watches that stay armed across a
// report) and on others (one-shot watches); what re-arming costs in system calls; reports
// that nobody takes; a writer whose peer never reads; and a descriptor number closed and
// reused while a source still watches it.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/dispatch/DispatchFixture.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/dispatch/detail/EventLoop.h"

namespace telvo::dispatch {
namespace {

using detail::EventLoop;
using testing::DispatchTest;

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { pipe2(fds, O_CLOEXEC | O_NONBLOCK); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    int in() const { return fds[0]; }
    int out() const { return fds[1]; }
    void send(const std::string& text) const { ASSERT_EQ(write(out(), text.data(), text.size()), ssize_t(text.size())); }
};

enum class Target { ServedByEventThread, Worker, Main };

QueuePtr makeQueue(Target target) {
    if (target == Target::Main) return Queue::main();
    auto queue = Queue::createSerial("arming");
    queue->setServedByEventThread(target == Target::ServedByEventThread);
    return queue;
}

const char* name(Target target) {
    switch (target) {
        case Target::ServedByEventThread: return "served by the event thread";
        case Target::Worker: return "on a worker";
        case Target::Main: return "on the main queue";
    }
    return "";
}

TEST_F(DispatchTest, AHandlerReadsSuspendsAndCancelsItsOwnSource) {
    // One byte a time: "s" suspends the source from its own handler, "c" cancels it.
    for (Target target : {Target::ServedByEventThread, Target::Worker, Target::Main}) {
        SCOPED_TRACE(name(target));
        Pipe pipe;
        auto source = Source::createRead(pipe.in(), makeQueue(target));
        std::mutex mutex;
        std::string seen;
        std::atomic<int> cancels{0};
        std::atomic<bool> eventAfterCancel{false};
        source->setEventHandler([&] {
            if (source->isCancelled()) eventAfterCancel = true;
            char c;
            if (read(pipe.in(), &c, 1) != 1) return;
            std::lock_guard<std::mutex> lock(mutex);
            seen += c;
            if (c == 's') source->suspend();
            if (c == 'c') source->cancel();
        });
        source->setCancelHandler([&] { ++cancels; });
        auto seenText = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen;
        };
        source->resume();

        pipe.send("ab");
        ASSERT_TRUE(MainLoop::runUntil([&] { return seenText() == "ab"; }, 30)) << seenText();
        pipe.send("sxy");
        ASSERT_TRUE(MainLoop::runUntil([&] { return seenText() == "abs"; }, 30)) << seenText();
        // Suspended with bytes waiting: nothing is delivered, however often it is looked at.
        MainLoop::runUntil([] { return false; }, 0.1);
        EXPECT_EQ(seenText(), "abs");
        source->resume();
        ASSERT_TRUE(MainLoop::runUntil([&] { return seenText() == "absxy"; }, 30)) << seenText();
        pipe.send("cz");
        ASSERT_TRUE(MainLoop::runUntil([&] { return cancels.load() == 1; }, 30));
        MainLoop::runUntil([] { return false; }, 0.1);
        EXPECT_EQ(seenText(), "absxyc");
        EXPECT_EQ(cancels.load(), 1);
        EXPECT_FALSE(eventAfterCancel.load());
    }
}

TEST_F(DispatchTest, AHandlerOnTheEventThreadRearmsWithoutASystemCall) {
    // The handler reads everything and its source is armed again in the same turn: the
    // descriptor stays armed in the kernel, so a message costs no epoll_ctl. Sources whose
    // handlers run elsewhere are armed again per event, and still hear every message.
    for (Target target : {Target::ServedByEventThread, Target::Worker}) {
        SCOPED_TRACE(name(target));
        Pipe pipe;
        auto source = Source::createRead(pipe.in(), makeQueue(target));
        std::atomic<int> bytes{0};
        source->setEventHandler([&] {
            char buffer[64];
            for (ssize_t n; (n = read(pipe.in(), buffer, sizeof buffer)) > 0;) bytes += int(n);
        });
        source->resume();
        pipe.send("0");
        ASSERT_TRUE(MainLoop::runUntil([&] { return bytes.load() == 1; }, 30));
        const uint64_t before = EventLoop::instance().controlCount();
        constexpr int kMessages = 50;
        for (int i = 1; i <= kMessages; ++i) {
            pipe.send("m");
            ASSERT_TRUE(MainLoop::runUntil([&] { return bytes.load() == 1 + i; }, 30)) << i;
        }
        const uint64_t calls = EventLoop::instance().controlCount() - before;
        // A report that came while the handler had been handed to another thread may be
        // disarmed and armed again; never once per message.
        if (target == Target::ServedByEventThread) EXPECT_LE(calls, 4u);
        else EXPECT_GE(calls, uint64_t(kMessages / 2));
        std::atomic<bool> cancelled{false};
        source->setCancelHandler([&] { cancelled = true; });
        source->cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return cancelled.load(); }, 30));
    }
}

TEST_F(DispatchTest, BytesNobodyWaitsForAreReportedOnceNotAgainAndAgain) {
    // A source suspended by its handler leaves its bytes unread. Its descriptor stayed armed
    // for the handler's return; the next report finds nobody waiting and disarms it, so the
    // event thread does not spin on it. On resume the bytes are delivered.
    for (Target target : {Target::ServedByEventThread, Target::Worker}) {
        SCOPED_TRACE(name(target));
        Pipe pipe;
        auto source = Source::createRead(pipe.in(), makeQueue(target));
        std::atomic<int> events{0};
        std::atomic<int> bytes{0};
        source->setEventHandler([&] {
            if (++events == 1) {
                source->suspend();
                return;
            }
            char buffer[64];
            for (ssize_t n; (n = read(pipe.in(), buffer, sizeof buffer)) > 0;) bytes += int(n);
        });
        source->resume();
        pipe.send("waiting");
        ASSERT_TRUE(MainLoop::runUntil([&] { return events.load() == 1; }, 30));
        const uint64_t before = EventLoop::instance().reportCount();
        MainLoop::runUntil([] { return false; }, 0.2);
        EXPECT_LE(EventLoop::instance().reportCount() - before, 5u);
        EXPECT_EQ(events.load(), 1);
        source->resume();
        ASSERT_TRUE(MainLoop::runUntil([&] { return bytes.load() == 7; }, 30));
        std::atomic<bool> cancelled{false};
        source->setCancelHandler([&] { cancelled = true; });
        source->cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return cancelled.load(); }, 30));
    }
}

TEST_F(DispatchTest, AWriterWhosePeerNeverReadsWaitsQuietlyUntilThePeerReads) {
    // The handler fills the socket and stays resumed; while the peer reads nothing the
    // descriptor is not writable, and nothing is reported. Once the peer reads, it is told.
    for (Target target : {Target::ServedByEventThread, Target::Worker}) {
        SCOPED_TRACE(name(target));
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        auto writer = Source::createWrite(pair[0], makeQueue(target));
        std::atomic<int> events{0};
        std::atomic<bool> full{false};
        writer->setEventHandler([&] {
            ++events;
            static const std::vector<char> chunk(4096, 'w');
            while (write(pair[0], chunk.data(), chunk.size()) > 0) {
            }
            full = true;
        });
        writer->resume();
        ASSERT_TRUE(MainLoop::runUntil([&] { return full.load(); }, 30));
        const int eventsWhenFull = events.load();
        const uint64_t before = EventLoop::instance().reportCount();
        MainLoop::runUntil([] { return false; }, 0.2);
        EXPECT_LE(EventLoop::instance().reportCount() - before, 5u);
        EXPECT_LE(events.load(), eventsWhenFull + 1);
        // The peer takes everything: the writer is told again.
        std::vector<char> sink(1 << 16);
        while (read(pair[1], sink.data(), sink.size()) > 0) {
        }
        ASSERT_TRUE(MainLoop::runUntil([&] { return events.load() > eventsWhenFull; }, 30));
        std::atomic<bool> cancelled{false};
        writer->setCancelHandler([&] { cancelled = true; });
        writer->cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return cancelled.load(); }, 30));
        close(pair[0]);
        close(pair[1]);
    }
}

TEST_F(DispatchTest, ADescriptorNumberClosedAndReusedWhileWatchedServesTheNewFile) {
    // The first source's descriptor is closed behind its back and the number given to a new
    // pipe; a source on the new pipe is made before the old one is cancelled. The kernel's
    // registration went with the old file, so the new source must register the new one even
    // though its number is watched already.
    for (Target target : {Target::ServedByEventThread, Target::Worker}) {
        SCOPED_TRACE(name(target));
        Pipe first;
        auto old = Source::createRead(first.in(), makeQueue(target));
        std::atomic<int> oldBytes{0};
        // The number as it was made: the test takes `first` over below while the handler may run.
        const int oldNumber = first.in();
        old->setEventHandler([&oldBytes, oldNumber] {
            char buffer[64];
            for (ssize_t n; (n = read(oldNumber, buffer, sizeof buffer)) > 0;) oldBytes += int(n);
        });
        old->resume();
        first.send("1");
        ASSERT_TRUE(MainLoop::runUntil([&] { return oldBytes.load() == 1; }, 30));

        Pipe second;
        const int number = first.in();
        ASSERT_EQ(dup3(second.in(), number, O_CLOEXEC), number);  // closes the old file
        close(second.in());
        second.fds[0] = number;
        first.fds[0] = -1;

        auto fresh = Source::createRead(number, makeQueue(target));
        std::atomic<int> freshBytes{0};
        fresh->setEventHandler([&] {
            char buffer[64];
            for (ssize_t n; (n = read(number, buffer, sizeof buffer)) > 0;) freshBytes += int(n);
        });
        fresh->resume();
        second.send("ab");
        ASSERT_TRUE(MainLoop::runUntil([&] { return oldBytes.load() + freshBytes.load() == 3; }, 30))
            << oldBytes.load() << " " << freshBytes.load();

        std::atomic<int> cancels{0};
        old->setCancelHandler([&] { ++cancels; });
        old->cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return cancels.load() == 1; }, 30));
        // The old source's end leaves the new one watching.
        const int readBefore = oldBytes.load() + freshBytes.load();
        second.send("cde");
        ASSERT_TRUE(MainLoop::runUntil([&] { return freshBytes.load() + oldBytes.load() == readBefore + 3; }, 30));
        fresh->setCancelHandler([&] { ++cancels; });
        fresh->cancel();
        ASSERT_TRUE(MainLoop::runUntil([&] { return cancels.load() == 2; }, 30));
    }
}

}  // namespace
}  // namespace telvo::dispatch
