/*
 * Splits the path into its parent folder and last name, opens the parent as a descriptor and hands
 * the name to fs::removeTreeAt, so the removal works relative to that folder. A parent that does
 * not exist counts as already gone, and the reason text reaches the caller only on failure.
 */
#include "update/RemoveTree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/FileTree.h"

namespace telvo::update {
namespace {

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

}  // namespace

bool removeTree(const std::string& path, std::string* why) {
    std::string reason;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    bool ok = false;
    // Trailing slashes go first, so "/" gives the leaf "" and "a/.." gives "..": both are refused
    // here.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        reason = "refusing to remove " + path;
    } else if (const int folder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder < 0) {
        ok = errno == ENOENT;
        if (!ok) reason = failure(parent, errno);
    } else {
        ok = fs::removeTreeAt(folder, leaf, reason);
        close(folder);
    }
    if (!ok && why) *why = reason;
    return ok;
}

}  // namespace telvo::update
