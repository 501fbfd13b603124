// Reading the process files of /proc.
#include "platform/host/ProcessSource.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/host/ProcFile.h"
#include "platform/host/ProcRoot.h"
#include "platform/host/ProcessListing.h"

namespace telvo::host {

namespace {

// Whether `line` is the "Name:   1234 kB" line of `name`; its number (0 when it has none)
// goes to `value`.
bool statusLine(std::string_view line, std::string_view name, uint64_t& value) {
    // Most lines differ in their first byte: compared before the rest.
    if (line.size() <= name.size() || line[0] != name[0] || line[name.size()] != ':' ||
        line.substr(0, name.size()) != name)
        return false;
    std::string_view rest = line.substr(name.size() + 1);
    if (!parseUnsigned(rest, value)) value = 0;
    return true;
}

// The values of two lines of a status file (0 for a line that is absent), found in one walk
// that ends once both are.
void statusFields(std::string_view text, std::string_view first, uint64_t& firstValue, std::string_view second,
                  uint64_t& secondValue) {
    firstValue = secondValue = 0;
    bool haveFirst = false, haveSecond = false;
    std::string_view line;
    while (!(haveFirst && haveSecond) && nextLine(text, line)) {
        if (!haveFirst && statusLine(line, first, firstValue))
            haveFirst = true;
        else if (!haveSecond && statusLine(line, second, secondValue))
            haveSecond = true;
    }
}

std::string_view lastComponent(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool ProcessSource::listProcesses(std::vector<int32_t>& pids) {
    pids.clear();
    lastStatPid_ = -1;
    std::string prefix = ProcRoot::path("/proc/");
    // Files kept under another root are not this one's.
    if (prefix != prefix_) {
        kept_.closeAll();
        kernelThreads_.clear();
        schedstat_ = Schedstat::unknown;
    }
    prefix_ = std::move(prefix);
    if (!ProcessListing::list(pids)) {
        kept_.closeAll();
        kernelThreads_.clear();
        return false;
    }
    kept_.keepOnly(pids);
    // Both ascending: one walk keeps the kernel threads still listed.
    auto listed = pids.begin();
    std::erase_if(kernelThreads_, [&](const KernelThread& k) {
        while (listed != pids.end() && *listed < k.pid) ++listed;
        return listed == pids.end() || *listed != k.pid;
    });
    swapInUse_ = swapInUse();
    return true;
}

bool ProcessSource::swapInUse() {
    // Opened each time: it is no process's file, and the kept descriptors under /proc stay
    // the processes' alone. Read into the process files' buffer (no process's text is
    // held between a listing and the reads after it).
    text_ = {};
    path_.assign(prefix_);
    path_ += "meminfo";
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    std::string_view text;
    const bool read = kept_.readWhole(fd, text);
    ::close(fd);
    if (!read) return true;
    std::string_view line;
    bool haveTotal = false, haveFree = false;
    uint64_t total = 0, free = 0;
    while (nextLine(text, line)) {
        std::string_view rest;
        if (line.substr(0, 10) == "SwapTotal:") {
            rest = line.substr(10);
            haveTotal = parseUnsigned(rest, total);
        } else if (line.substr(0, 9) == "SwapFree:") {
            rest = line.substr(9);
            haveFree = parseUnsigned(rest, free);
        }
    }
    return !(haveTotal && haveFree && free >= total);
}

const std::string& ProcessSource::pathOf(int32_t pid, const char* file) {
    if (prefix_.empty()) prefix_ = ProcRoot::path("/proc/");
    path_.assign(prefix_);
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, pid);
    (void)ec;
    path_.append(digits, end);
    path_ += '/';
    path_ += file;
    return path_;
}

bool ProcessSource::readFile(int32_t pid, KeptProcessFiles::File file, bool openAfterEnd) {
    if (prefix_.empty()) prefix_ = ProcRoot::path("/proc/");
    return kept_.read(pid, file, prefix_, text_, openAfterEnd) == KeptProcessFiles::Read::ok;
}

ProcessSource::Result ProcessSource::readStat(int32_t pid, ProcessStat& out) {
    lastStatPid_ = -1;
    if (prefix_.empty()) prefix_ = ProcRoot::path("/proc/");
    if (!readKernelThread(pid, out)) {
        if (!readFile(pid, KeptProcessFiles::File::stat, true))
            return errno == ENOENT || errno == ESRCH ? Result::gone : Result::failed;
        // A process that ended between open and read leaves an empty file.
        if (text_.empty()) return Result::gone;
        if (!parseProcessStat(text_, out)) return Result::failed;
        if (out.kernelThread && schedstat_ != Schedstat::unusable) keepKernelThread(pid, out);
    }
    lastStatPid_ = pid;
    lastStatNoResident_ = out.residentPages == 0;
    lastStatKernelThread_ = out.kernelThread;
    return Result::ok;
}

bool ProcessSource::schedstatTime(std::string_view text, uint64_t& ticks, bool& zeros) {
    // "run_time wait_time timeslices": the first, in nanoseconds, is the stat file's user
    // and system time together before they are cut to whole ticks.
    uint64_t nanoseconds = 0, waited = 0, timeslices = 0;
    if (!parseUnsigned(text, nanoseconds)) return false;
    zeros = nanoseconds == 0 && (!parseUnsigned(text, waited) || waited == 0) &&
            (!parseUnsigned(text, timeslices) || timeslices == 0);
    static const uint64_t perTick = std::max<uint64_t>(1, static_cast<uint64_t>(1e9 / processTicksPerSecond()));
    ticks = nanoseconds / perTick;
    return true;
}

std::vector<ProcessSource::KernelThread>::iterator ProcessSource::kernelThreadAt(int32_t pid) {
    return std::lower_bound(kernelThreads_.begin(), kernelThreads_.end(), pid,
                            [](const KernelThread& k, int32_t p) { return k.pid < p; });
}

bool ProcessSource::readKernelThread(int32_t pid, ProcessStat& out) {
    auto it = kernelThreadAt(pid);
    if (it == kernelThreads_.end() || it->pid != pid) return false;
    using File = KeptProcessFiles::File;
    uint64_t ticks = 0;
    bool zeros = false;
    // Only a kept file says that the thread is the one read before; a read that finds it
    // ended closes every file of the pid, and the stat file is opened anew.
    if (kept_.holds(pid, File::schedstat) &&
        kept_.read(pid, File::schedstat, prefix_, text_, false) == KeptProcessFiles::Read::ok &&
        schedstatTime(text_, ticks, zeros)) {
        out = it->stat;
        out.cpuTicks = ticks;
        return true;
    }
    kernelThreads_.erase(it);
    return false;
}

void ProcessSource::keepKernelThread(int32_t pid, ProcessStat& out) {
    using File = KeptProcessFiles::File;
    using Read = KeptProcessFiles::Read;
    // Only a stat file that is kept can tell that the schedstat file opened by the pid's path
    // is the same thread's, and only a kept schedstat file is worth the extra reads.
    if (!kept_.holds(pid, File::stat) || kept_.descriptors() >= kept_.budget()) return;
    const bool read = kept_.read(pid, File::schedstat, prefix_, text_, false) == Read::ok;
    const int error = errno;
    uint64_t ticks = 0;
    bool zeros = false;
    const bool parsed = read && schedstatTime(text_, ticks, zeros);
    // The thread's stat file still reads once the schedstat file was opened: the pid was the
    // thread's all along, and so is the file.
    if (kept_.read(pid, File::stat, prefix_, text_, false) != Read::ok) return;
    if (!read) {
        // A kernel built without it has no such file.
        if (error == ENOENT) schedstat_ = Schedstat::unusable;
        return;
    }
    if (!kept_.holds(pid, File::schedstat)) return;
    // A kernel that keeps no scheduler statistics writes three zeros. A thread that has been
    // given the processor once has a count of its turns there, so only one just made can
    // truly read three zeros: it is asked again on the next pass, unless its stat file
    // shows that it has run.
    if (!parsed || (zeros && out.cpuTicks > 0)) {
        schedstat_ = Schedstat::unusable;
        return;
    }
    if (zeros) return;
    schedstat_ = Schedstat::usable;
    auto it = kernelThreadAt(pid);
    out.cpuTicks = ticks;
    if (it != kernelThreads_.end() && it->pid == pid)
        it->stat = out;
    else
        kernelThreads_.insert(it, KernelThread{pid, out});
}

bool ProcessSource::readMemory(int32_t pid, double& bytes) {
    // The stand-in for a process's physical footprint: its anonymous resident memory plus what
    // of it is swapped out. Shared memory (RssShmem) is left out, since every process that maps
    // a segment would count it again, and so are mapped files (RssFile), which the kernel can
    // drop at any time.
    // Most of a machine's processes are kernel threads: their files would only say 0.
    if (pid == lastStatPid_ && (lastStatKernelThread_ || (!swapInUse_ && lastStatNoResident_))) {
        bytes = 0;
        return true;
    }
    if (!swapInUse_) {
        // "size resident shared ...", in pages; resident less shared is the anonymous part.
        if (!readFile(pid, KeptProcessFiles::File::statm, false)) return false;
        std::string_view text = text_;
        uint64_t size = 0, resident = 0, shared = 0;
        if (!parseUnsigned(text, size) || !parseUnsigned(text, resident) || !parseUnsigned(text, shared)) return false;
        static const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
        bytes = resident > shared ? static_cast<double>(resident - shared) * pageSize : 0;
        return true;
    }
    if (!readFile(pid, KeptProcessFiles::File::status, false)) return false;
    uint64_t anonymous = 0, swapped = 0;
    statusFields(text_, "RssAnon", anonymous, "VmSwap", swapped);
    bytes = static_cast<double>(anonymous + swapped) * 1024.0;
    return true;
}

bool ProcessSource::readDiskBytes(int32_t pid, uint64_t& readBytes, uint64_t& writeBytes) {
    if (!readFile(pid, KeptProcessFiles::File::io, false)) return false;
    bool haveRead = false, haveWrite = false;
    std::string_view text = text_, line;
    while (nextLine(text, line)) {
        std::string_view rest;
        if (line.substr(0, 11) == "read_bytes:") {
            rest = line.substr(11);
            haveRead = parseUnsigned(rest, readBytes);
        } else if (line.substr(0, 12) == "write_bytes:") {
            rest = line.substr(12);
            haveWrite = parseUnsigned(rest, writeBytes);
        }
    }
    return haveRead && haveWrite;
}

namespace {

// Whether `name` is the program the kernel's cut short name was taken from.
bool beginsWith(std::string_view name, std::string_view shortName) {
    return !name.empty() && name.size() >= shortName.size() && name.substr(0, shortName.size()) == shortName;
}

}  // namespace

std::string ProcessSource::fullName(int32_t pid, const std::string& shortName) {
    // A script's short name is its own file's, while its executable is the interpreter's: the
    // executable's name counts only when it begins with the short name.
    char target[4096];
    const ssize_t n = ::readlink(pathOf(pid, "exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
        std::string_view path(target, static_cast<size_t>(n));
        static constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted)
            path.remove_suffix(kDeleted.size());
        const std::string_view name = lastComponent(path);
        if (beginsWith(name, shortName)) return std::string(name);
    }
    const std::string name = argv0Name(pid);
    if (beginsWith(name, shortName)) return name;
    return shortName;
}

std::string ProcessSource::argv0Name(int32_t pid) {
    // argv[0] may be as long as the arguments may be: it is read in pieces up to its end (the
    // first NUL), keeping only the start of the text after its last "/".
    static constexpr size_t kKept = kMaximumNameLength + 3;  // room to cut on a character boundary
    std::string name;
    const int fd = ::open(pathOf(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return name;
    char piece[4096];
    bool ended = false;
    while (!ended) {
        const ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = piece[i];
            if (c == '\0') {
                ended = true;
                break;
            }
            if (c == '/')
                name.clear();
            else if (name.size() < kKept)
                name.push_back(c);
        }
    }
    ::close(fd);
    return name;
}

}  // namespace telvo::host
