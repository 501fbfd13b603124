#pragma once
// Opens the caller's log folder for the helper's "config" within a bound: a forked root child
// with the caller's file-system identity walks to it as LogFolder does (no link followed, the
// home and what lies below it the caller's, missing folders made 0755) and passes the folder's
// descriptor back; a caller's file system that does not answer (a FUSE daemon of theirs, a
// share gone) costs the helper's queue a few seconds, then the child is killed.
#include <string>
#include "foundation/logging/LogFolder.h"
#include "helper/HelperPolicy.h"

namespace telvo::helper {

// The longest the helper waits for the child, in seconds.
constexpr double kLongestLogFolderOpen = 5;

// The opened folder, or nullptr with `why`.
LogFolderPtr openCallerLogFolder(const std::string& path, const PeerUser& user, std::string& why);

}  // namespace telvo::helper
