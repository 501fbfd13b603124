// The memo of verified executable files.
#include "platform/codesign/VerifiedExecutables.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "platform/codesign/FileMount.h"
#include "platform/codesign/Status.h"
#include "platform/crypto/Digest.h"

// The mount's id that is never used again while the system runs (Linux 6.8).
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

namespace telvo::codesign {
namespace {

// Seconds and nanoseconds as nanoseconds since 1970, held within int64 (a user may set a file's
// times far off; a certificate may run to the year 9999).
int64_t nanos(int64_t seconds, int64_t nanoseconds) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    return std::clamp(seconds, -most, most) * 1'000'000'000 + nanoseconds;
}
int64_t nanos(const statx_timestamp& t) { return nanos(t.tv_sec, t.tv_nsec); }

std::mutex& nowMutex() {
    static std::mutex m;
    return m;
}
std::function<int64_t()>& nowSeam() {
    static std::function<int64_t()> f;
    return f;
}

int64_t now() {
    {
        std::lock_guard<std::mutex> lock(nowMutex());
        if (nowSeam()) return nowSeam()();
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return nanos(ts.tv_sec, ts.tv_nsec);
}

bool statFile(int fd, struct statx& st) {
    return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
                   STATX_BASIC_STATS | STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &st) == 0;
}

// What the file system an open file lies on lets its key stand for (see the header).
enum class FileSystem {
    untrusted,
    blockRootWritten,  // ext2/3/4, XFS, F2FS: trusted for files only root may write
    btrfs,             // trusted with the subvolume's UUID in the key
};

FileSystem fileSystemOf(int fd) {
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0 || (fs.f_flags & ST_NOSUID)) return FileSystem::untrusted;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3, ext4
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return FileSystem::blockRootWritten;
    case BTRFS_SUPER_MAGIC:
        return FileSystem::btrfs;
    default:
        return FileSystem::untrusted;
    }
}

// Whether Btrfs keeps checksums of the open file's data, so that a read of either copy of a
// mirrored block (RAID1, DUP) either gives the bytes written or fails: not a file marked
// nodatacow (FS_NOCOW_FL), nor one on a file system mounted nodatasum or nodatacow, which makes
// its new files so. False when it cannot be told.
bool checksummed(int fd, const FileMount& mount) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_NOCOW_FL)) return false;
    return !mount.hasOption("nodatasum") && !mount.hasOption("nodatacow");
}

// Whether no one but root may open the file for writing: owned by root, no write bit for its
// group or others (with an access list, the group bits are its mask, which bounds every entry).
bool onlyRootWrites(const struct statx& st) { return st.stx_uid == 0 && !(st.stx_mode & (S_IWGRP | S_IWOTH)); }

// The UUID of the Btrfs subvolume the open file lies in; false when it cannot be had or is unset.
bool subvolumeOf(int fd, std::string& uuid) {
    btrfs_ioctl_get_subvol_info_args info{};
    // It answers 1, not 0, on success when its search for the back reference found no exact key.
    if (::ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, &info) < 0) return false;
    const std::string id(reinterpret_cast<const char*>(info.uuid), sizeof info.uuid);
    if (id == std::string(sizeof info.uuid, '\0')) return false;
    uuid = id;
    return true;
}

// About what an outcome holds in memory.
size_t weightOf(const VerifiedExecutables::Outcome& outcome) {
    size_t weight = 512 + outcome.detail.size();
    for (const auto& [name, value] : outcome.info.dictionary()) {
        weight += name.size() + value.string().size() + value.bytes().size();
        for (const Value& der : value.array()) weight += 64 + der.bytes().size();
    }
    return weight;
}

}  // namespace

bool VerifiedExecutables::look(int fd, File& file) {
    const int64_t began = now();
    struct statx st{};
    if (!statFile(fd, st)) return false;
    file = File();
    file.regular = S_ISREG(st.stx_mode);
    file.size = st.stx_size;
    Key& key = file.key;
    key.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    key.mount = (st.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)) ? st.stx_mnt_id : 0;
    key.inode = st.stx_ino;
    key.size = st.stx_size;
    key.modified = nanos(st.stx_mtime);
    key.changed = nanos(st.stx_ctime);
    if (!file.regular || key.changed >= began - kTimestampGranularityNanos) return true;
    const FileSystem fileSystem = fileSystemOf(fd);
    if (fileSystem == FileSystem::untrusted) return true;
    // Not through an idmapped mount, whose owners are not the file system's (a user's file may
    // show as root's), nor through a mount that cannot be asked.
    FileMount mount;
    if (!FileMount::look(fd, mount, fileSystem == FileSystem::btrfs) || mount.idmapped) return true;
    switch (fileSystem) {
    case FileSystem::blockRootWritten:
        file.rememberable = onlyRootWrites(st);
        break;
    case FileSystem::btrfs:
        file.rememberable = checksummed(fd, mount) && subvolumeOf(fd, key.volume);
        break;
    case FileSystem::untrusted:
        break;
    }
    return true;
}

bool VerifiedExecutables::noOneWrites(int fd) {
    // Another descriptor of the same file, so that the caller's own is left as it was.
    const int probe = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return false;
    // A writer opening the file while the lease is held breaks it with a signal to this process:
    // SIGURG, which is ignored unless handled, rather than SIGIO, which would end it.
    const bool none = ::fcntl(probe, F_SETSIG, SIGURG) == 0 && ::fcntl(probe, F_SETLEASE, F_RDLCK) == 0;
    if (none) ::fcntl(probe, F_SETLEASE, F_UNLCK);
    ::close(probe);
    return none;
}

bool VerifiedExecutables::unchanged(int fd, const Key& key) {
    File now;
    if (!look(fd, now) || !now.rememberable) return false;
    now.key.anchors = key.anchors;
    return now.key == key;
}

std::string VerifiedExecutables::anchorsDigest(const std::vector<std::string>& ders) {
    std::string all;
    for (const std::string& der : ders) all += std::to_string(der.size()) + ":" + der;
    const crypto::Bytes digest = crypto::sha256(all);
    return std::string(digest.begin(), digest.end());
}

VerifiedExecutables& VerifiedExecutables::shared() {
    static VerifiedExecutables memo;
    return memo;
}

bool VerifiedExecutables::find(const Key& key, Outcome& outcome) {
    const int64_t at = now();
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!(entries_[i].key == key)) continue;
        if (at >= entries_[i].validUntil) {
            dropLocked(i);
            return false;
        }
        entries_[i].lastUse = ++uses_;
        outcome = entries_[i].outcome;
        return true;
    }
    return false;
}

void VerifiedExecutables::remember(const Key& key, const Outcome& outcome) {
    Entry entry{key, outcome, std::numeric_limits<int64_t>::max(), weightOf(outcome), 0};
    switch (outcome.status) {
    case kStatusOK:
        entry.validUntil = nanos(outcome.validUntil, 0);
        if (entry.validUntil <= now()) return;
        break;
    case kStatusUnsigned:
    case kStatusSignatureFailed:
        break;
    default:
        return;
    }
    if (entry.weight > kMostBytes / 8) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // This file's earlier outcomes under these anchors: it has changed since.
    for (size_t i = entries_.size(); i-- > 0;) {
        const Key& k = entries_[i].key;
        if (k.device == key.device && k.mount == key.mount && k.volume == key.volume && k.inode == key.inode &&
            k.anchors == key.anchors)
            dropLocked(i);
    }
    while (!entries_.empty() && (entries_.size() >= kMostEntries || bytes_ + entry.weight > kMostBytes)) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
        dropLocked(size_t(oldest - entries_.begin()));
    }
    entry.lastUse = ++uses_;
    bytes_ += entry.weight;
    entries_.push_back(std::move(entry));
}

void VerifiedExecutables::dropLocked(size_t index) {
    bytes_ -= entries_[index].weight;
    entries_.erase(entries_.begin() + std::ptrdiff_t(index));
}

size_t VerifiedExecutables::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void VerifiedExecutables::resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    bytes_ = 0;
    uses_ = 0;
}

void VerifiedExecutables::setNowForTesting(std::function<int64_t()> f) {
    std::lock_guard<std::mutex> lock(nowMutex());
    nowSeam() = std::move(f);
}

}  // namespace telvo::codesign
