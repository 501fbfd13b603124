#pragma once
// The outcomes of verified executable files, remembered while a file and the anchor store stay
// as they were, so that a program checked at every connection is verified in full once
// (checkExecutableFile asks and fills it, for a process's executable and its signed libraries).
// This comment is where the rule is stated; the README gives it in short.
//
// A file is known by one statx of the very descriptor that is verified: device, mount (its
// never reused id, STATX_MNT_ID_UNIQUE, where the kernel has one), inode, size, and
// modification and change times to the nanosecond; on Btrfs also its subvolume's UUID, asked of
// that descriptor; the anchors by a digest of the certificates the check loaded. A file replaced by a rename is another inode; a
// change of its bytes by write, truncation, a new writable mapping's first write, of its owner,
// mode or links moves its change time, which no user can set. Writes through a writable shared
// mapping already written do not, nor the extent moves named below.
//
// An outcome is remembered only when that holds for sure:
// - the file's change time was more than kTimestampGranularityNanos before its check began, so
//   a change after the check began cannot carry the same time within one coarse timestamp
//   tick, and the file was the same after its check as before;
// - no one had the file open for writing (a writable shared mapping holds it so) before its
//   bytes were read, as the kernel tells by granting a read lease: a writer after that makes
//   its mapping then, and its first write moves the change time;
// - the file lies on a local block file system of the kernel's, mounted without "nosuid" (not
//   tmpfs or an overlay on it, whose mappings write without a time; not FUSE or a network file
//   system, whose servers answer stat as they like; not a mount a user made, udisks and
//   fusermount mount "nosuid", whose blocks the user may write behind the file system's back),
//   reached through a mount that is not idmapped (FileMount: statmount's MOUNT_ATTR_IDMAP, else
//   "idmapped" in the mount's line of /proc/self/mountinfo; a mount whose attributes cannot be
//   learned, one of another mount namespace say, counts as idmapped; an idmapped mount shows
//   owners through its mapping, so a user's file may look root's there while the user writes
//   it through another mount of the same file system), and its key names that file for as
//   long as it could be met again:
//   - ext2/3/4, XFS, F2FS: only a file no one but root may open for writing (owned by root, no
//     write bit for its group or others). Whoever may write a file there may change its bytes
//     and leave every time as it was: ext4's move of extents (EXT4_IOC_MOVE_EXT) hands the donor
//     file the other's blocks, XFS's swap of extents (XFS_IOC_SWAPEXT) and F2FS's move of a range
//     (F2FS_IOC_MOVE_RANGE) do the same. The key is safe from reuse there: the device is the
//     block device an administrator mounted (another file system gets its number only when an
//     administrator unmounts and mounts); no user makes a snapshot; a reflinked copy is a new
//     inode; an inode number freed and given again goes to a new inode, whose change time is its
//     creation's, after the old file's check began (only a step back of the wall clock, the
//     administrator's or time synchronisation's, could meet the old time).
//   - Btrfs: a file of any owner whose data has checksums (a clone into a file moves its times,
//     a dedupe changes no byte, encoded writes are root's). Not a file marked nodatacow
//     (FS_IOC_GETFLAGS answers FS_NOCOW_FL), nor any file on a file system mounted nodatasum or
//     nodatacow (its options unknown counts as either): without checksums the two copies of a
//     mirrored block (RAID1, DUP) may differ, and which one a read gets depends on the reading
//     process, so that pages dropped from the cache after the check are read again from the
//     other. A file made while the file system was mounted nodatasum keeps no checksums after a
//     remount without it, which nothing a user may ask tells: that is an administrator's doing.
//     Each subvolume has a device number of its own, given to the next subvolume once it is
//     removed (any user may remove an empty subvolume of theirs, and snapshot one), and a
//     snapshot keeps its files' inode numbers, sizes and times: device, inode, size and times
//     can all come back in another subvolume, and a subvolume's id after a remount. Its UUID (BTRFS_IOC_GET_SUBVOL_INFO, open to any user) is drawn anew for each
//     subvolume and snapshot and no user sets it (the received UUID is the owner's to set and
//     is not used), so it names the subvolume for good; within one, an inode number given again
//     goes to a new inode, as above. A file whose subvolume UUID cannot be had (unset, or its
//     subvolume removed while the file is open) is not remembered;
// - on a kernel without the unique mount id (before 6.8) the key's mount is the id that is
//   given again once a mount is gone, and the device number too may come back after an
//   unmount: the key then rests on an administrator not replacing a mounted file system, under
//   the same mount point, with a modified copy of it (a loop image copied and changed, say) whose
//   device and mount id come back with the same inode, size and times;
// - the outcome follows from the file's bytes and the anchors alone: valid (until the first
//   expiry in its chain), unsigned, or modified. Anything else (an untrusted chain, which may
//   turn valid with the time; a missing or unsafe anchor store; a file that could not be read
//   or parsed) is verified each time.
// At most kMostEntries outcomes and kMostBytes of them are kept, the least recently used
// dropped first. No lock is held while a file is verified.
#include <cstddef>
#include <cstdint>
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
        std::string volume;  // on Btrfs, the subvolume's UUID (16 bytes); empty elsewhere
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
        bool rememberable = false;  // its age, file system and owner allow it; `key` is filled but for its anchors
        Key key;
    };

    // What the verification answered: its status, the signing information it filled and its
    // detail text (empty when it set none); for a valid signature, the first expiry in its chain.
    struct Outcome {
        int32_t status = 0;
        Value info;
        std::string detail;
        int64_t validUntil = 0;  // seconds since 1970
    };

    // Looks at an open file (statx and statfs of the descriptor; on Btrfs its subvolume). False
    // when it cannot.
    static bool look(int fd, File& file);
    // Whether no one holds the open file open for writing: a read lease, taken on a descriptor
    // of its own and given back at once. Asked before the file's bytes are read.
    static bool noOneWrites(int fd);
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
