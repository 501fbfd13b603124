#pragma once
// A pass's reads of /proc made on a thread of their own, so that a process whose files the
// kernel cannot write (one stuck in an exec behind a file system that never answers) holds
// only that thread, never the caller's queue. The caller hands over a whole pass at once and
// waits for it with a deadline on the reader's progress: a reader that makes none for
// kStallSeconds is abandoned (left blocked in the kernel, detached, owning its own
// ProcessSource), the pid it was on is answered `stuck` and skipped by later passes until that
// reader comes back, and a fresh reader with a fresh source reads the rest. With
// kMostAbandoned readers out, a pass reads nothing (every pid listed before is answered
// `stuck`) until one comes back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/ProcessSource.h"

namespace telvo::host {

class ProcessSourceReader {
public:
    // Real seconds without progress after which a reader counts as stuck.
    static constexpr double kStallSeconds = 0.25;
    static constexpr size_t kMostAbandoned = 4;

    // What a pass reads besides each listed process's stat record.
    struct Request {
        bool memory = false;
        bool disk = false;
        bool names = true;  // full names of new processes with cut short names
        // Processes read before, ascending by pid: one whose stat record shows the same start
        // time has its memory read only when `memoryDue` says so; any other (a new process)
        // always has it read, and its full name too when its short name was cut.
        struct Known {
            int32_t pid;
            uint64_t startTime;
            bool memoryDue;
        };
        std::vector<Known> known;
    };
    struct Reading {
        enum class Outcome { ok, gone, failed, stuck } outcome = Outcome::failed;
        ProcessStat stat;
        double readAt = 0;  // platform::Clock::monotonic() just after the stat record was read
        bool memoryRead = false;
        double memory = 0;
        bool diskRead = false;
        uint64_t bytesRead = 0, bytesWritten = 0;
        std::string fullName;  // empty when not looked up
    };

    ProcessSourceReader() = default;
    ~ProcessSourceReader();
    ProcessSourceReader(const ProcessSourceReader&) = delete;
    ProcessSourceReader& operator=(const ProcessSourceReader&) = delete;

    // The next reader made reads through `source`; later ones (after an abandonment) through
    // what `makeSource` gives, else a plain ProcessSource.
    void setSource(std::unique_ptr<ProcessSource> source,
                   std::function<std::unique_ptr<ProcessSource>()> makeSource = nullptr);

    // One pass: lists the processes and reads each as `request` says. False when /proc could
    // not be listed (or no reader could list it in time: `pids` then holds the pids of the
    // last listing, each answered `stuck`). `pids` and `readings` match one to one.
    bool read(const Request& request, std::vector<int32_t>& pids, std::vector<Reading>& readings);

    // Readers abandoned and not yet come back (checked at each pass).
    size_t abandoned() const { return abandoned_.size(); }

private:
    struct State;
    struct Stuck {
        std::shared_ptr<State> state;
        int32_t pid;  // -1: the listing
    };
    std::shared_ptr<State> start();
    // Drops the abandoned readers that came back.
    void reap();

    std::shared_ptr<State> current_;
    std::vector<Stuck> abandoned_;
    std::unique_ptr<ProcessSource> nextSource_;
    std::function<std::unique_ptr<ProcessSource>()> makeSource_;
    std::vector<int32_t> lastPids_;
};

}  // namespace telvo::host
