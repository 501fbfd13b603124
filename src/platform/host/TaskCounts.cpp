// Task and thread counts from /proc.
#include "platform/host/TaskCounts.h"

#include "platform/host/ProcFile.h"
#include "platform/host/ProcessListing.h"

namespace telvo::host {

bool TaskCountReader::readTasks(int& tasks) {
    size_t count = 0;
    if (!ProcessListing::count(count)) return false;
    tasks = static_cast<int>(count);
    return true;
}

bool TaskCountReader::readThreads(int& threads) {
    if (!loadavg_.read()) return false;
    std::string_view t = loadavg_.text();
    double skip = 0;
    for (int i = 0; i < 3; ++i)
        if (!parseDecimal(t, skip)) return false;
    uint64_t running = 0, total = 0;
    if (!parseUnsigned(t, running) || t.empty() || t[0] != '/') return false;
    t.remove_prefix(1);
    if (!parseUnsigned(t, total)) return false;
    threads = static_cast<int>(total);
    return true;
}

}  // namespace telvo::host
