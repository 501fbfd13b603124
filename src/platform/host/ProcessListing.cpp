// The /proc listing and the count shared from it.
#include "platform/host/ProcessListing.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "platform/host/ProcRoot.h"
#include "platform/time/Clock.h"

namespace telvo::host {

namespace {
constexpr int64_t kCountKeptNanos = 1'000'000'000;

struct Last {
    std::mutex mutex;
    bool valid = false;
    std::string root;
    int64_t listedAt = 0;
    size_t count = 0;
};
Last& last() {
    // Never deleted, so the record stays usable even while other statics are being destroyed.
    static Last* l = new Last();
    return *l;
}

bool listNow(const std::string& path, std::vector<int32_t>& pids) {
    pids.clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Only names starting 1-9 pass, skipping "self" and dot entries. from_chars must consume
        // the whole name and fit int32_t, so "12a" and overflowing names are skipped too.
        if (*name < '1' || *name > '9') continue;
        int32_t pid = 0;
        const char* end = name + std::char_traits<char>::length(name);
        auto [ptr, ec] = std::from_chars(name, end, pid);
        if (ec == std::errc() && ptr == end) pids.push_back(pid);
    }
    ::closedir(dir);
    // The kernel lists by pid already; a fixture's folder need not.
    if (!std::is_sorted(pids.begin(), pids.end())) std::sort(pids.begin(), pids.end());
    return true;
}
}  // namespace

// The outcome is recorded even on failure, when valid becomes false and count() lists afresh.
bool ProcessListing::list(std::vector<int32_t>& pids) {
    const std::string path = ProcRoot::path("/proc");
    const bool listed = listNow(path, pids);
    Last& l = last();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.valid = listed;
    l.root = path;
    l.listedAt = platform::Clock::monotonicNanos();
    l.count = pids.size();
    return listed;
}

bool ProcessListing::count(size_t& processes) {
    const std::string path = ProcRoot::path("/proc");
    {
        const int64_t now = platform::Clock::monotonicNanos();
        Last& l = last();
        std::lock_guard<std::mutex> lock(l.mutex);
        // The cached count serves only the same root and a listing under one second old. The now
        // >= listedAt check rejects a timestamp later than the current reading.
        if (l.valid && l.root == path && now >= l.listedAt && now - l.listedAt < kCountKeptNanos) {
            processes = l.count;
            return true;
        }
    }
    // Reused per thread to keep its capacity. A fresh listing here is not recorded in Last, so
    // only list() refreshes the cache.
    thread_local std::vector<int32_t> pids;
    if (!listNow(path, pids)) return false;
    processes = pids.size();
    return true;
}

void ProcessListing::forget() {
    Last& l = last();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.valid = false;
}

}  // namespace telvo::host
