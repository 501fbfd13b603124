// Costs of the dispatch layer: queueing onto a serial queue, sync onto a queue, one
// virtual-clock timer tick delivered on the main queue or on a worker queue, and a descriptor
// event answered by a read source's handler.
#include <atomic>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include "BenchCallgrind.h"

#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/dispatch/detail/EventLoop.h"
#include "platform/time/Clock.h"

using namespace telvo;
using dispatch::MainLoop;
using dispatch::Queue;

static void BM_SerialAsyncThroughput(benchmark::State& state) {
    auto queue = Queue::createSerial("bench.async");
    std::atomic<long> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) queue->async([&] { ran.fetch_add(1, std::memory_order_relaxed); });
        queue->sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SerialAsyncThroughput);

static void BM_SyncOntoIdleQueue(benchmark::State& state) {
    auto queue = Queue::createSerial("bench.sync");
    static int key;
    int value = 1;
    queue->setSpecific(&key, &value);
    void* seen = nullptr;
    for (auto _ : state) {
        queue->sync([&] { seen = Queue::getSpecific(&key); });
        benchmark::DoNotOptimize(seen);
    }
}
BENCHMARK(BM_SyncOntoIdleQueue);

static void virtualTicks(benchmark::State& state, bool onMain) {
    MainLoop::resetForTesting();
    platform::Clock::useVirtual(1.7e9);
    auto queue = onMain ? Queue::main() : Queue::createSerial("bench.ticks");
    auto timer = dispatch::Source::createTimer(queue);
    std::atomic<long> ticks{0};
    timer->setEventHandler([&] { ticks.fetch_add(1, std::memory_order_relaxed); });
    timer->scheduleAfter(1, 1);
    timer->resume();
    for (auto _ : state) MainLoop::runFor(1000);
    state.SetItemsProcessed(ticks.load());
    timer->cancel();
    MainLoop::resetForTesting();
}

static void BM_VirtualTickOnMainQueue(benchmark::State& state) { virtualTicks(state, true); }
static void BM_VirtualTickOnWorkerQueue(benchmark::State& state) { virtualTicks(state, false); }
BENCHMARK(BM_VirtualTickOnMainQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VirtualTickOnWorkerQueue)->Unit(benchmark::kMillisecond);

// A descriptor event and its answer: the benchmark's thread writes a byte to one end of a
// socket pair and waits for the byte a read source's handler writes back. The source's queue
// is served by the event thread (Arg 1: the handler runs there, as a socket's does) or by a
// worker (Arg 0). Counters: the event loop's epoll_ctl calls per event. Instruction counts
// (valgrind --tool=callgrind) are the steady measure: under callgrind each round's loop alone is
// dumped (every thread's instructions), to be divided by that round's iterations.
static void BM_ReadSourceRoundTrip(benchmark::State& state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    const int ours = pair[0], theirs = pair[1];
    fcntl(theirs, F_SETFL, O_NONBLOCK);
    auto queue = Queue::createSerial("bench.source");
    queue->setServedByEventThread(state.range(0) != 0);
    auto source = dispatch::Source::createRead(theirs, queue);
    source->setEventHandler([theirs] {
        char buffer[16];
        const ssize_t n = read(theirs, buffer, sizeof buffer);
        if (n > 0) benchmark::DoNotOptimize(write(theirs, buffer, size_t(n)));
    });
    std::atomic<bool> cancelled{false};
    source->setCancelHandler([&] { cancelled = true; });
    source->resume();
    const uint64_t before = dispatch::detail::EventLoop::instance().controlCount();
    char byte = 'x';
    CALLGRIND_ZERO_STATS;
    for (auto _ : state) {
        if (write(ours, &byte, 1) != 1 || read(ours, &byte, 1) != 1) {
            state.SkipWithError("no answer");
            break;
        }
    }
    CALLGRIND_DUMP_STATS_AT("round");
    const uint64_t calls = dispatch::detail::EventLoop::instance().controlCount() - before;
    state.counters["epoll_ctl_per_event"] = double(calls) / double(std::max<int64_t>(1, state.iterations()));
    source->cancel();
    while (!cancelled.load()) std::this_thread::yield();
    close(ours);
    close(theirs);
}
BENCHMARK(BM_ReadSourceRoundTrip)->Arg(0)->Arg(1)->UseRealTime();
