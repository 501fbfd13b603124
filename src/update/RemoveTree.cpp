#include "update/RemoveTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace telvo::update {
namespace {

// Deeper than any unpacked application; a deeper tree is not ours to walk.
constexpr int kDeepest = 64;

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool removeAt(int folder, const std::string& name, const std::string& shown, int depth, std::string& why) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        why = failure(shown, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
        why = failure("cannot remove " + shown, errno);
        return false;
    }
    if (depth > kDeepest) {
        why = shown + " lies too deep";
        return false;
    }
    const int dir = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        // Swapped for a link or a file since it was looked at: that goes instead.
        if (errno == ELOOP || errno == ENOTDIR) return removeAt(folder, name, shown, depth + 1, why);
        if (errno == ENOENT) return true;
        why = failure(shown, errno);
        return false;
    }
    // The names first, then the removals: the listing is not changed under its reader.
    std::vector<std::string> names;
    const int listed = dup(dir);
    DIR* list = listed < 0 ? nullptr : fdopendir(listed);
    if (!list) {
        why = failure(shown, errno);
        if (listed >= 0) close(listed);
        close(dir);
        return false;
    }
    while (dirent* entry = readdir(list)) {
        const std::string n = entry->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(list);
    bool ok = true;
    for (const auto& n : names)
        if (!removeAt(dir, n, shown + "/" + n, depth + 1, why)) {
            ok = false;
            break;
        }
    close(dir);
    if (!ok) return false;
    if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    why = failure("cannot remove " + shown, errno);
    return false;
}

}  // namespace

bool removeTree(const std::string& path, std::string* why) {
    std::string reason;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    bool ok = false;
    if (leaf.empty() || leaf == "." || leaf == "..") {
        reason = "refusing to remove " + path;
    } else if (const int folder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder < 0) {
        ok = errno == ENOENT;
        if (!ok) reason = failure(parent, errno);
    } else {
        ok = removeAt(folder, leaf, trimmed, 0, reason);
        close(folder);
    }
    if (!ok && why) *why = reason;
    return ok;
}

}  // namespace telvo::update
