#pragma once
// The pieces of the helper's forked root children that touch a user's files (the trash, the
// caller's log folder): the child keeps root's real, effective and saved ids, so the user can
// neither signal nor trace it, and takes only the user's file-system identity; it makes system
// calls alone, on memory the parent prepared. The parent waits for its word a bounded time.
#include <sys/types.h>
#include <cstddef>
#include <fcntl.h>
#include <string>
#include <vector>

namespace telvo::helper::child {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// ---- In the child: system calls only. ----

// The kernel checks and makes files as `uid` from now on; the other ids stay as they are.
bool fileSystemUser(uid_t uid);
// The user's groups, group and user as the file-system identity (groups first, while the ids
// allow it); false with errno when one of them did not take.
bool takeFileSystemIdentity(uid_t uid, gid_t gid, const gid_t* groups, size_t groupCount);
// Closes every descriptor but the standard ones and `a`, `b`, `c` (which may repeat).
void closeOthers(int a, int b, int c);

// Why a walk failed.
enum Walk : int { kWalkRoot = 1, kWalkOpen, kWalkMake, kWalkNoFolder, kWalkOwner };
// Opens the folder whose components below the file-system root `root` are `parts`, one by
// one, no link followed. Above the last of the first `homeParts` (the home) only root's or
// `uid`'s folders; the home and everything below it `uid`'s; below the home, missing folders
// are made with `mode` (under the umask, unless `exactMode` sets it on what was made). The
// folder's descriptor, or -1 with `failure`, `error` (errno or 0) and the index of the
// component in `at`.
int openOwnedFolder(const char* root, const char* const* parts, size_t count, size_t homeParts, uid_t uid,
                    mode_t mode, bool exactMode, int& failure, int& error, size_t& at);

// ---- In the parent. ----

// 1 when `fd` can be read within `seconds`, 0 when it cannot by then, -1 on an error.
int readableWithin(int fd, double seconds);
// The names between the slashes of `path`, empty ones left out: what the child walks, made
// before it is forked.
std::vector<std::string> componentsOf(const std::string& path);

}  // namespace telvo::helper::child
