// The root folder of the kernel's statistics files.
#include "platform/host/ProcRoot.h"
#include "platform/host/ProcessListing.h"

#include <atomic>
#include <mutex>

namespace telvo::host {

namespace {
std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}
// Bumped under the root's lock on each set, so a reader seeing a new value knows its open files
// belong to the old root.
std::atomic<uint64_t> rootGeneration{0};
std::string& rootFolder() {
    static std::string r;  // empty: the machine's own "/"
    return r;
}
}  // namespace

// An empty root returns the kernel path unchanged; root "/fix" turns "/proc/stat" into
// "/fix/proc/stat".
std::string ProcRoot::path(const std::string& kernelPath) {
    std::lock_guard<std::mutex> lock(rootMutex());
    return rootFolder() + kernelPath;
}

std::string ProcRoot::root() {
    std::lock_guard<std::mutex> lock(rootMutex());
    return rootFolder().empty() ? std::string("/") : rootFolder();
}

void ProcRoot::setForTesting(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        std::string f = folder;
        while (!f.empty() && f.back() == '/') f.pop_back();
        rootFolder() = f;
        rootGeneration.fetch_add(1, std::memory_order_release);
    }
    // Called after the root's lock is released, so the two locks are never held together.
    ProcessListing::forget();
}

void ProcRoot::resetForTesting() { setForTesting(std::string()); }

uint64_t ProcRoot::generation() { return rootGeneration.load(std::memory_order_acquire); }

}  // namespace telvo::host
