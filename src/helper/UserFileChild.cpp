/*
 * Helpers for a child acting on a user's files: taking the user's file-system identity, closing
 * stray descriptors, walking a folder path by descriptors with owner checks, waiting for input and
 * splitting paths.
 */
#include "helper/UserFileChild.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>

namespace telvo::helper::child {

bool fileSystemUser(uid_t uid) {
    ::syscall(SYS_setfsuid, uid);
    // setfsuid reports no failure, so a second call with -1, which changes nothing, reads back
    // whether the first one took.
    return uid_t(::syscall(SYS_setfsuid, uid_t(-1))) == uid;
}

bool takeFileSystemIdentity(uid_t uid, gid_t gid, const gid_t* groups, size_t groupCount) {
    // Groups first, then the group, then the user; false when any of them did not take.
    if (::syscall(SYS_setgroups, groupCount, groups) != 0) return false;
    ::syscall(SYS_setfsgid, gid);
    return gid_t(::syscall(SYS_setfsgid, gid_t(-1))) == gid && fileSystemUser(uid);
}

void closeOthers(int a, int b, int c) {
    // Closes each descriptor from 3 up except a, b and c: for 1, 5 and 9 it closes 3 to 4, 6 to 8
    // and 10 up; values below 3 and repeats are passed over.
    int keep[3] = {a, b, c};
    std::sort(keep, keep + 3);
    unsigned from = 3;
    for (int k : keep) {
        if (k < int(from)) continue;
        if (unsigned(k) > from) ::syscall(SYS_close_range, from, unsigned(k) - 1, 0);
        from = unsigned(k) + 1;
    }
    ::syscall(SYS_close_range, from, ~0U, 0);
}

int openOwnedFolder(const char* root, const char* const* parts, size_t count, size_t homeParts, uid_t uid,
                    mode_t mode, bool exactMode, int& failure, int& error, size_t& at) {
    at = 0;
    error = 0;
    int folder = ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        failure = kWalkRoot;
        error = errno;
        return -1;
    }
    for (size_t i = 0; i < count; ++i) {
        at = i;
        // Parts before homeParts may belong to root or the user. The last of them, the home
        // folder, and every part below must belong to the user, and only parts below are made when
        // missing.
        const bool below = i >= homeParts;
        const bool owned = below || i + 1 == homeParts;
        int next = ::openat(folder, parts[i], kFolderFlags);
        if (next < 0 && errno == ENOENT && below) {
            const bool made = ::mkdirat(folder, parts[i], mode) == 0;
            // EEXIST means the folder appeared after the failed open, so it is opened again.
            if (!made && errno != EEXIST) {
                failure = kWalkMake;
                error = errno;
                ::close(folder);
                return -1;
            }
            next = ::openat(folder, parts[i], kFolderFlags);
            // mkdirat's mode is narrowed by the umask, so with exactMode a folder made here gets
            // `mode` itself.
            if (made && exactMode && next >= 0) ::fchmod(next, mode);
        }
        // Saved before close, which may change errno.
        const int opened = errno;
        ::close(folder);
        folder = next;
        if (folder < 0) {
            failure = kWalkOpen;
            error = opened;
            return -1;
        }
        struct stat st {};
        if (::fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
            failure = kWalkNoFolder;
            error = ENOTDIR;
            ::close(folder);
            return -1;
        }
        if ((owned && st.st_uid != uid) || (!owned && st.st_uid != 0 && st.st_uid != uid)) {
            failure = kWalkOwner;
            ::close(folder);
            return -1;
        }
    }
    return folder;
}

int readableWithin(int fd, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Under a millisecond left counts as timed out, and an interrupted poll resumes with the
        // time left; the result is 1 for readable, 0 for timed out and -1 for an error.
        if (left.count() <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        return ready == 0 ? 0 : 1;
    }
}

std::vector<std::string> componentsOf(const std::string& path) {
    // Empty pieces are dropped: /a//b/ gives a and b, and an empty path gives nothing.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

}  // namespace telvo::helper::child
