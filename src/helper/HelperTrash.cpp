#include "helper/HelperTrash.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <vector>
#include "foundation/logging/LogFolder.h"
#include "platform/fs/FileTree.h"
#include "platform/process/RunProgram.h"

namespace telvo::helper {
using namespace fs;  // the descriptor-based file operations

namespace {

// The longest the copy of an application into a Trash on another file system may take, in
// seconds: an application's files copy in far less.
constexpr double kLongestTrashCopy = 300;

// "<name>", then "<stem> (2).<extension>", ... as the interpreter names trashed files.
std::string candidate(const std::string& name, int counter) {
    if (counter < 2) return name;
    std::string stem = name, extension;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    std::string out = stem + " (" + std::to_string(counter) + ")";
    return extension.empty() ? out : out + "." + extension;
}

// Gives the tree under the opened folder `dir` to the caller, deepest entries first, so that
// every folder still being walked is root's and the caller can change none of its names; the
// folder itself last. Links are given as links, never followed.
bool giveTree(int dir, const PeerUser& user, int depth, std::string& why) {
    if (depth > 256) {
        why = "the application lies too deep to give away";
        return false;
    }
    DIR* listing = ::fdopendir(::dup(dir));
    if (!listing) {
        why = std::string("cannot list a folder to give away: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(listing))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(listing);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Descriptor child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child || !giveTree(child.get(), user, depth + 1, why)) {
                if (why.empty()) why = name + ": " + std::strerror(errno);
                return false;
            }
        } else if (::fchownat(dir, name.c_str(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0) {
            why = name + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::fchown(dir, user.uid, user.gid) != 0) {
        why = std::string("cannot give a folder away: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool copyAsUser(const std::string& file, int trash, const std::string& name, const PeerUser& user, std::string& why) {
    pid_t child = ::fork();
    if (child < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0)
            _exit(2);
        std::string ignored;
        _exit(copyTreeTo(file, trash, name, ignored) ? 0 : 1);
    }
    // The Trash is on the caller's file system, which may stop answering (a share gone, a FUSE
    // daemon of theirs that stopped): a copy that takes this long is ended, not waited for.
    if (!process::waitForExitAtMost(child, kLongestTrashCopy)) {
        ::kill(child, SIGKILL);  // our own child, not reaped yet
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        why = "the copy into the Trash as user " + user.name + " took longer than " +
              std::to_string(int(kLongestTrashCopy)) + " seconds: stopped";
        return false;
    }
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the copy into the Trash as user " + user.name + " failed";
        return false;
    }
    return true;
}

}  // namespace

bool trashForUser(const std::string& file, const PeerUser& user, std::string& target, std::string& why) {
    const std::string trashPath = trashFolder(user);
    LogFolderPtr trash = LogFolder::open(trashPath, user.home, user.uid, user.gid, why, 0700);
    if (!trash) return false;
    Descriptor parent;
    std::string leaf;
    if (!openParent(file, parent, leaf, why)) return false;
    struct stat st;
    if (::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = file + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = file + " is no application folder";
        return false;
    }
    for (int counter = 1; counter <= 999999; ++counter) {
        const std::string name = candidate(leaf, counter);
        struct stat there;
        if (::fstatat(trash->fd(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
        // Held before the move: what is given to the caller below is this folder, whatever its
        // name in the caller's Trash becomes.
        Descriptor moved(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!moved) {
            why = file + ": " + std::strerror(errno);
            return false;
        }
        if (::renameat2(parent.get(), leaf.c_str(), trash->fd(), name.c_str(), RENAME_NOREPLACE) == 0) {
            target = trashPath + "/" + name;
            // The installed copy was root's: in the caller's Trash it is the caller's to empty.
            std::string failure;
            if (!giveTree(moved.get(), user, 0, failure)) why = "the trashed copy stays root's: " + failure;
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno != EXDEV) {
            why = "moving " + file + " into " + trashPath + ": " + std::strerror(errno);
            return false;
        }
        if (!copyAsUser(file, trash->fd(), name, user, why)) return false;
        if (!removeTreeAt(parent.get(), leaf, why)) return false;
        target = trashPath + "/" + name;
        return true;
    }
    why = "no free name in " + trashPath;
    return false;
}

}  // namespace telvo::helper
