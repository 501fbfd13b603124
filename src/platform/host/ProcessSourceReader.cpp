// A pass's reads of /proc on a reader thread, waited for with a deadline on its progress.
#include "platform/host/ProcessSourceReader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/time/Clock.h"

namespace telvo::host {

// What a reader and its caller share. The reader reads into `readings[done]` outside the lock
// and counts it done under the lock; the caller looks only at the readings counted done, and
// only once the pass is finished or the reader abandoned. An abandoned reader touches nothing
// but this, which it holds until it ends.
struct ProcessSourceReader::State {
    std::mutex lock;
    std::condition_variable toReader, toCaller;
    std::unique_ptr<ProcessSource> source;
    std::thread thread;

    bool work = false, quit = false, abandoned = false, returned = false;
    // The pass handed over: list first (else read `pids` as given), skipping the pids in
    // `skip` (ascending).
    bool list = false;
    Request request;
    std::vector<int32_t> skip;
    // What the reader did: `listed` once `pids` holds its listing (`listedOk` false when /proc
    // could not be listed), `done` readings, `finished` at the end; `progress` counts every
    // step, for the caller's deadline.
    bool listed = false, listedOk = false, finished = false;
    std::vector<int32_t> pids;
    std::vector<Reading> readings;
    size_t done = 0;
    uint64_t progress = 0;

    void run();
    // Reads pids[i] into readings[i].
    void readOne(size_t i);
};

void ProcessSourceReader::State::run() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        toReader.wait(held, [&] { return work || quit; });
        if (quit) return;
        work = false;
        if (list) {
            held.unlock();
            std::vector<int32_t> listing;
            const bool ok = source->listProcesses(listing);
            held.lock();
            if (abandoned) break;
            pids = std::move(listing);
            listed = true;
            listedOk = ok;
            ++progress;
            if (!ok) pids.clear();
        }
        if (readings.size() < pids.size()) readings.resize(pids.size());
        for (size_t i = 0; i < pids.size(); ++i) {
            held.unlock();
            readOne(i);
            held.lock();
            if (abandoned) break;
            done = i + 1;
            ++progress;
        }
        if (abandoned) break;
        finished = true;
        toCaller.notify_one();
    }
    // Come back from the kernel after the caller went on without this reader.
    returned = true;
    std::unique_ptr<ProcessSource> gone = std::move(source);
    held.unlock();
}

void ProcessSourceReader::State::readOne(size_t i) {
    const int32_t pid = pids[i];
    Reading& r = readings[i];
    r.memoryRead = r.diskRead = false;
    r.memory = 0;
    r.bytesRead = r.bytesWritten = 0;
    r.fullName.clear();
    if (std::binary_search(skip.begin(), skip.end(), pid)) {
        r.outcome = Reading::Outcome::stuck;
        return;
    }
    switch (source->readStat(pid, r.stat)) {
        case ProcessSource::Result::ok: r.outcome = Reading::Outcome::ok; break;
        case ProcessSource::Result::gone: r.outcome = Reading::Outcome::gone; break;
        case ProcessSource::Result::failed: r.outcome = Reading::Outcome::failed; break;
    }
    // A slow pass reads the last process long after the first: each process's use is
    // measured over the time between its own two readings.
    r.readAt = platform::Clock::monotonic();
    if (r.outcome != Reading::Outcome::ok || r.stat.zombie()) return;
    const auto& known = request.known;
    const auto at = std::lower_bound(known.begin(), known.end(), pid,
                                     [](const Request::Known& k, int32_t p) { return k.pid < p; });
    const bool isNew = at == known.end() || at->pid != pid || at->startTime != r.stat.startTime;
    if (request.disk) r.diskRead = source->readDiskBytes(pid, r.bytesRead, r.bytesWritten);
    if (request.memory && (isNew || at->memoryDue)) r.memoryRead = source->readMemory(pid, r.memory);
    if (request.names && isNew && r.stat.comm.size() == ProcessSource::kShortNameLength) r.fullName = source->fullName(pid, r.stat.comm);
}

ProcessSourceReader::~ProcessSourceReader() {
    if (current_) {
        {
            std::lock_guard<std::mutex> held(current_->lock);
            current_->quit = true;
        }
        current_->toReader.notify_one();
        current_->thread.join();
    }
    // Abandoned readers end by themselves once the kernel lets them go.
}

void ProcessSourceReader::setSource(std::unique_ptr<ProcessSource> source,
                                    std::function<std::unique_ptr<ProcessSource>()> makeSource) {
    if (current_) {
        {
            std::lock_guard<std::mutex> held(current_->lock);
            current_->quit = true;
        }
        current_->toReader.notify_one();
        current_->thread.join();
        current_.reset();
    }
    nextSource_ = std::move(source);
    makeSource_ = std::move(makeSource);
}

std::shared_ptr<ProcessSourceReader::State> ProcessSourceReader::start() {
    auto state = std::make_shared<State>();
    if (nextSource_)
        state->source = std::move(nextSource_);
    else if (makeSource_)
        state->source = makeSource_();
    else
        state->source = std::make_unique<ProcessSource>();
    state->thread = std::thread([state] { state->run(); });
    return state;
}

void ProcessSourceReader::reap() {
    std::erase_if(abandoned_, [](const Stuck& s) {
        std::lock_guard<std::mutex> held(s.state->lock);
        return s.state->returned;
    });
}

bool ProcessSourceReader::read(const Request& request, std::vector<int32_t>& pids, std::vector<Reading>& readings) {
    using Outcome = Reading::Outcome;
    reap();
    pids.clear();
    // Nothing new is read while too many readers are out: every process listed last time is
    // kept as it was.
    auto keepLastListing = [&] {
        pids = lastPids_;
        if (readings.size() < pids.size()) readings.resize(pids.size());
        for (size_t i = 0; i < pids.size(); ++i) readings[i].outcome = Outcome::stuck;
        return true;
    };
    if (abandoned_.size() >= kMostAbandoned) return keepLastListing();

    std::vector<int32_t> skip;
    for (const Stuck& s : abandoned_)
        if (s.pid >= 0) skip.push_back(s.pid);
    std::sort(skip.begin(), skip.end());

    if (!current_) current_ = start();
    bool list = true;
    size_t base = 0;  // where the current reader's first pid is in `pids`
    std::vector<int32_t> rest;
    for (;;) {
        State& state = *current_;
        std::unique_lock<std::mutex> held(state.lock);
        state.list = list;
        state.request = request;
        state.skip = skip;
        if (!list) state.pids = std::move(rest);
        state.listed = !list;
        state.listedOk = true;
        state.finished = false;
        state.done = 0;
        state.work = true;
        state.toReader.notify_one();

        // Waits while the reader moves on; a stretch of kStallSeconds without a step ends it.
        const auto stall = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kStallSeconds));
        uint64_t seen = state.progress;
        auto deadline = std::chrono::steady_clock::now() + stall;
        while (!state.finished) {
            if (state.toCaller.wait_until(held, deadline, [&] { return state.finished; })) break;
            if (state.progress == seen) break;
            seen = state.progress;
            deadline = std::chrono::steady_clock::now() + stall;
        }

        if (list) {
            if (!state.listed) {
                // Stuck in the listing itself: abandoned, and the last listing kept.
                state.abandoned = true;
                state.thread.detach();
                held.unlock();
                abandoned_.push_back(Stuck{current_, -1});
                current_.reset();
                return keepLastListing();
            }
            if (!state.listedOk) {
                held.unlock();
                lastPids_.clear();
                return false;
            }
            pids = state.pids;
            if (readings.size() < pids.size()) readings.resize(pids.size());
        }
        for (size_t i = 0; i < state.done; ++i) std::swap(readings[base + i], state.readings[i]);
        if (state.finished) break;

        // Stuck on pids[base + done]: abandoned with it, and a fresh reader takes the rest.
        const size_t at = base + state.done;
        state.abandoned = true;
        state.thread.detach();
        held.unlock();
        abandoned_.push_back(Stuck{current_, pids[at]});
        current_.reset();
        readings[at].outcome = Outcome::stuck;
        base = at + 1;
        if (base >= pids.size()) break;
        if (abandoned_.size() >= kMostAbandoned) {
            for (size_t i = base; i < pids.size(); ++i) readings[i].outcome = Outcome::stuck;
            break;
        }
        rest.assign(pids.begin() + static_cast<std::ptrdiff_t>(base), pids.end());
        current_ = start();
        list = false;
    }
    lastPids_ = pids;
    return true;
}

}  // namespace telvo::host
