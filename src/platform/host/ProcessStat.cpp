// Parsing of a process's stat record.
#include "platform/host/ProcessStat.h"

#include <string.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/ProcFile.h"

namespace telvo::host {

namespace {

// The record's fields after the name, read in place: the same rules as ProcFile's parsing
// (blanks are spaces and tabs; a field ends at a space or a line feed), kept here where the
// compiler can inline them, since every process's record is read every second.
struct Fields {
    const char* p;
    const char* end;

    void skipBlanks() {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
    }
    // An unsigned decimal number after blanks; false (nothing consumed) when none starts there.
    bool number(uint64_t& value) {
        const char* q = p;
        while (q < end && (*q == ' ' || *q == '\t')) ++q;
        if (q == end || *q < '0' || *q > '9') return false;
        uint64_t v = 0;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) v = v * 10 + static_cast<uint64_t>(*q - '0');
        p = q;
        value = v;
        return true;
    }
    // Skips `count` blank-separated fields; false when one is missing.
    bool skip(int count) {
        for (int i = 0; i < count; ++i) {
            skipBlanks();
            const char* field = p;
            while (p < end && *p != ' ' && *p != '\n') ++p;
            if (p == field) return false;
        }
        return true;
    }
};

}  // namespace

bool parseProcessStat(std::string_view text, ProcessStat& out) {
    // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    //  utime stime cutime cstime priority nice num_threads itrealvalue starttime ..."
    std::string_view t = text;
    uint64_t pid = 0;
    if (!parseUnsigned(t, pid)) return false;
    // The name runs from the first "(" to the last ")", which lies near the start of a long
    // record: memrchr walks back to it in wide steps.
    const char* begin = text.data();
    const auto* open = static_cast<const char*>(std::memchr(begin, '(', text.size()));
    const auto* close = static_cast<const char*>(::memrchr(begin, ')', text.size()));
    if (!open || !close || close < open) return false;
    out.pid = static_cast<int32_t>(pid);
    out.comm.assign(open + 1, static_cast<size_t>(close - open - 1));
    Fields f{close + 1, begin + text.size()};
    f.skipBlanks();
    if (f.p == f.end) return false;
    out.state = *f.p++;
    uint64_t ppid = 0;
    if (!f.number(ppid)) return false;
    out.ppid = static_cast<int32_t>(ppid);
    // pgrp session tty_nr tpgid (tty_nr and tpgid may be negative, so they are skipped as
    // text), flags, minflt cminflt majflt cmajflt
    uint64_t flags = 0, utime = 0, stime = 0;
    if (!f.skip(4)) return false;
    if (!f.number(flags)) {
        flags = 0;
        if (!f.skip(1)) return false;
    }
    if (!f.skip(4) || !f.number(utime) || !f.number(stime)) return false;
    // cutime cstime priority nice (nice may be negative), num_threads, itrealvalue
    uint64_t threads = 0, start = 0;
    if (!f.skip(4) || !f.number(threads) || !f.skip(1) || !f.number(start)) return false;
    out.cpuTicks = utime + stime;
    out.threads = static_cast<uint32_t>(threads);
    out.startTime = start;
    static constexpr uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD
    out.kernelThread = (flags & kKernelThread) != 0;
    // vsize, rss: a record cut after the start time is still a record.
    uint64_t rss = 0;
    out.residentPages = f.skip(1) && f.number(rss) ? static_cast<int64_t>(rss) : -1;
    return true;
}

double processTicksPerSecond() {
    static const double ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<double>(t) : 100.0;
    }();
    return ticks;
}

}  // namespace telvo::host
