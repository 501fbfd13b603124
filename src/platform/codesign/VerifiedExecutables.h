#pragma once
// The outcomes of verified executable files, remembered while a file and the anchor store stay
// as they were, so that a program checked at every connection is verified in full once
// (checkExecutableFile asks and fills it, for a process's executable and its signed libraries).
//
// A file is known by one statx of the very descriptor that is verified: device, mount (its
// never reused id where the kernel has one), inode, size, and modification and change times to
// the nanosecond; the anchors by a digest of the certificates the check loaded. Every change of
// a file's bytes, owner, mode or links moves its change time, which no user can set; a file
// replaced by a rename is another inode with a new change time.
//
// An outcome is remembered only when that holds for sure:
// - the file's change time was more than kTimestampGranularityNanos before its check began, so
//   a write after the check began cannot carry the same time within one coarse timestamp tick,
//   and the file was the same after its check as before;
// - the file lies on a local file system of the kernel's own (ext4, XFS, Btrfs, F2FS, tmpfs,
//   overlay) mounted without "nosuid": not FUSE or a network file system, whose server answers
//   stat as it likes, and not a mount a user made (udisks and fusermount mount "nosuid"), whose
//   blocks they may write behind the file system's back;
// - the outcome follows from the file's bytes and the anchors alone: valid (until the first of
//   its chain's certificates expires), unsigned, or modified. Untrusted chains (which may turn
//   valid with the time), a missing anchor store and unreadable files are verified each time.
// At most kMostEntries outcomes and kMostBytes of them are kept, the least recently used
// dropped first. No lock is held while a file is verified.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/values/Value.h"

namespace telvo::codesign {

class VerifiedExecutables {
public:
    static constexpr size_t kMostEntries = 64;
    static constexpr size_t kMostBytes = size_t(1) << 20;
    // Coarser than any timestamp tick of the file systems above (jiffies, whole seconds).
    static constexpr int64_t kTimestampGranularityNanos = 2'000'000'000;

    struct Key {
        uint64_t device = 0;
        uint64_t mount = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t modified = 0;  // nanoseconds since 1970
        int64_t changed = 0;
        std::string anchors;   // anchorsDigest of the store the check loaded
        bool operator==(const Key&) const = default;
    };

    // An open file as its check begins.
    struct File {
        bool regular = false;
        uint64_t size = 0;
        bool rememberable = false;  // see above; `key` is filled but for its anchors
        Key key;
    };

    // What the verification answered: its status, the signing information it filled and its
    // detail text (empty when it set none).
    struct Outcome {
        int32_t status = 0;
        Value info;
        std::string detail;
    };

    // Looks at an open file (statx and statfs of the descriptor). False when it cannot.
    static bool look(int fd, File& file);
    // Whether the open file still has `key` (but for its anchors), after its check.
    static bool unchanged(int fd, const Key& key);
    // The digest that stands for a set of anchor certificates (DER, in the order loaded).
    static std::string anchorsDigest(const std::vector<std::string>& ders);

    // The process's memo.
    static VerifiedExecutables& shared();

    // The outcome remembered under `key`, if any and still in force.
    bool find(const Key& key, Outcome& outcome);
    // Remembers an outcome (a copy is kept), unless its kind or size is not kept.
    void remember(const Key& key, const Outcome& outcome);
    size_t count() const;
    void resetForTesting();

    // Test seam: the wall clock (nanoseconds since 1970) that ages files and ends outcomes.
    // Empty goes back to CLOCK_REALTIME.
    static void setNowForTesting(std::function<int64_t()> now);

private:
    struct Entry {
        Key key;
        Outcome outcome;
        int64_t validUntil = 0;  // nanoseconds since 1970
        size_t weight = 0;
        uint64_t lastUse = 0;
    };
    void dropLocked(size_t index);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    size_t bytes_ = 0;
    uint64_t uses_ = 0;
};

}  // namespace telvo::codesign
