// Keeping the per-process /proc files open between passes.
#include "platform/host/KeptProcessFiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <linux/magic.h>

namespace telvo::host {

namespace {

void closeKeepingErrno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

int openByPath(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

}  // namespace

const char* KeptProcessFiles::name(File file) {
    static constexpr const char* kNames[kFiles] = {"stat", "statm", "status", "io", "schedstat"};
    return kNames[static_cast<size_t>(file)];
}

bool KeptProcessFiles::holds(int32_t pid, File file) {
    const Entry* entry = find(pid);
    return entry && entry->files[static_cast<size_t>(file)].fd >= 0;
}

const std::string& KeptProcessFiles::pathOf(std::string_view procFolder, int32_t pid, File file) {
    path_.assign(procFolder);
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, pid);
    (void)ec;
    path_.append(digits, end);
    path_ += '/';
    path_ += name(file);
    return path_;
}

bool KeptProcessFiles::readWhole(int fd, std::string_view& text) {
    // Room that is too little for another read's worth makes the buffer grow first.
    static constexpr size_t kLeastRoom = 512;
    text = {};
    if (!buffer_) {
        buffer_ = std::make_unique_for_overwrite<char[]>(kInitialBuffer);
        capacity_ = kInitialBuffer;
    }
    size_t used = 0;
    for (;;) {
        if (capacity_ - used < kLeastRoom) {
            // Only the bytes read so far are copied; the new room is left as it is.
            auto bigger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
            std::memcpy(bigger.get(), buffer_.get(), used);
            buffer_ = std::move(bigger);
            capacity_ *= 2;
        }
        // A /proc file read from offset 0 again is made anew.
        const ssize_t n = ::pread(fd, buffer_.get() + used, capacity_ - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        // The kernel writes these files whole into a buffer that can take them: a read that
        // left room was the last (saving the read that would answer 0).
        if (used < capacity_) break;
    }
    text = std::string_view(buffer_.get(), used);
    return true;
}

KeptProcessFiles::Read KeptProcessFiles::read(int32_t pid, File file, std::string_view procFolder,
                                              std::string_view& text, bool openAfterEnd) {
    const size_t slot = static_cast<size_t>(file);
    if (Entry* entry = find(pid); entry && entry->files[slot].fd >= 0) {
        const Kept& kept = entry->files[slot];
        if (kept.procfs || !replaced(kept, pathOf(procFolder, pid, file))) {
            if (readWhole(kept.fd, text)) {
                // A procfs file of a process that has ended reads nothing (or ESRCH); a
                // fixture's file may well be empty.
                if (!text.empty() || !kept.procfs) return Read::ok;
            } else if (errno != ESRCH) {
                return Read::failed;
            }
        }
        // The process has ended (for a fixture's file: its path names another file or none),
        // and every kept file of that pid is the ended process's.
        closeEntry(*entry);
        text = {};
        if (!openAfterEnd) {
            errno = ESRCH;
            return Read::ended;
        }
    }

    const std::string& path = pathOf(procFolder, pid, file);
    int fd = openByPath(path);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && descriptors_ > 0) {
        // Out of descriptors: the kept ones go first, and none are kept for a while.
        closeAll();
        listingsWithoutKeeping_ = kListingsWithoutKeeping;
        fd = openByPath(path);
    }
    if (fd < 0) {
        text = {};
        return Read::failed;
    }
    if (!readWhole(fd, text)) {
        closeKeepingErrno(fd);
        return Read::failed;
    }
    // Nothing read: a process that ended between open and read, never kept.
    if (text.empty() || !keep(pid, file, fd)) ::close(fd);
    return Read::ok;
}

bool KeptProcessFiles::keep(int32_t pid, File file, int fd) {
    if (listingsWithoutKeeping_ > 0 || descriptors_ >= budget_) return false;
    Kept kept;
    kept.fd = fd;
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    kept.procfs = fs.f_type == PROC_SUPER_MAGIC;
    if (!kept.procfs) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return false;
        kept.device = st.st_dev;
        kept.inode = st.st_ino;
    }
    auto it = position(pid);
    if (it == entries_.end() || it->pid != pid) {
        if (entries_.size() >= kMaximumProcesses) return false;
        it = entries_.insert(it, Entry{});
        it->pid = pid;
    }
    Kept& slot = it->files[static_cast<size_t>(file)];
    if (slot.fd >= 0) {  // not reached: a kept file is read, not opened again
        ::close(slot.fd);
        --descriptors_;
    }
    slot = kept;
    ++descriptors_;
    return true;
}

bool KeptProcessFiles::replaced(const Kept& kept, const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return true;
    return st.st_dev != kept.device || st.st_ino != kept.inode;
}

std::vector<KeptProcessFiles::Entry>::iterator KeptProcessFiles::position(int32_t pid) {
    return std::lower_bound(entries_.begin(), entries_.end(), pid, [](const Entry& e, int32_t p) { return e.pid < p; });
}

KeptProcessFiles::Entry* KeptProcessFiles::find(int32_t pid) {
    for (size_t i = lastFound_; i < entries_.size() && i <= lastFound_ + 1; ++i)
        if (entries_[i].pid == pid) {
            lastFound_ = i;
            return &entries_[i];
        }
    auto it = position(pid);
    if (it == entries_.end() || it->pid != pid) return nullptr;
    lastFound_ = static_cast<size_t>(it - entries_.begin());
    return &*it;
}

void KeptProcessFiles::closeEntry(Entry& entry) {
    for (Kept& kept : entry.files) {
        if (kept.fd < 0) continue;
        ::close(kept.fd);
        kept.fd = -1;
        --descriptors_;
    }
}

void KeptProcessFiles::keepOnly(const std::vector<int32_t>& pids) {
    if (listingsWithoutKeeping_ > 0) --listingsWithoutKeeping_;
    budget_ = budgetFromLimit();
    // Both ascending: one walk drops the pids the listing lacks and the emptied entries.
    auto listed = pids.begin();
    auto out = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        while (listed != pids.end() && *listed < it->pid) ++listed;
        const bool open = std::any_of(std::begin(it->files), std::end(it->files), [](const Kept& k) { return k.fd >= 0; });
        if (listed == pids.end() || *listed != it->pid || !open) {
            closeEntry(*it);
            continue;
        }
        if (out != it) *out = *it;
        ++out;
    }
    entries_.erase(out, entries_.end());
    // A lowered limit: the highest pids (the newest processes, mostly) are read the old way.
    while (descriptors_ > budget_ && !entries_.empty()) {
        closeEntry(entries_.back());
        entries_.pop_back();
    }
}

void KeptProcessFiles::closeAll() {
    for (Entry& entry : entries_) closeEntry(entry);
    entries_.clear();
}

size_t KeptProcessFiles::budgetFromLimit() const {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return kMaximumProcesses * kFiles;
    return std::min<size_t>(static_cast<size_t>(limit.rlim_cur / 2), kMaximumProcesses * kFiles);
}

}  // namespace telvo::host
