#pragma once
// What the mount an open file was reached through says of it, asked of the mount that very
// descriptor holds: whether it shows owners through an idmapping (so that a user's file may
// look root's), and the options of the file system mounted there.
#include <string>
#include <string_view>
#include <vector>

namespace telvo::codesign {

struct FileMount {
    bool idmapped = false;
    std::vector<std::string> options;  // the file system's own (not the mount's), one per entry

    bool hasOption(std::string_view name) const;

    // Looks at the mount of an open file, and at its file system's options when asked for them:
    // statx's unique mount id and statmount(2) (Linux 6.8; the options 6.11), else the mount's
    // line in /proc/self/mountinfo, found by its mount id. False when what was asked cannot be
    // learned (a mount of another mount namespace, say, or no /proc).
    static bool look(int fd, FileMount& mount, bool withOptions);
};

}  // namespace telvo::codesign
