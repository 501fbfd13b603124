/*
 * Keeps the highest installed build number in a file owned by root inside BuildRecord::kFolder.
 * Every read and replacement goes through a descriptor on that folder, which must belong to root
 * alone. highest reads the number, and raise replaces it through a temporary file and a rename,
 * only upward. installedBy separately checks whether a list of helper steps copied both the daemon
 * program and the agent out of a staged application.
 */
#include "helper/BuildRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include "platform/fs/FileTree.h"

namespace telvo::helper {
using namespace fs;  // the descriptor-based file operations

namespace {

constexpr const char* kName = "installed-build";
constexpr const char* kDaemonProgram = "/Library/Application Support/Telvo Server/TelvoServerDaemon";
constexpr const char* kAgent = "/Library/Application Support/Telvo Server/TelvoServerAgent.app";

// The record's folder, root's and closed to others, opened without following a link.
bool openFolder(Descriptor& folder, std::string& why) {
    if (!makeFolders(BuildRecord::kFolder, folder, why)) return false;
    struct stat st {};
    // The mask 022 rejects a folder that group or others can write.
    if (::fstat(folder.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        why = std::string(BuildRecord::kFolder) + " is not root's alone";
        return false;
    }
    return true;
}

}  // namespace

long BuildRecord::highest() {
    Descriptor folder;
    std::string why;
    if (!openFolder(folder, why)) return -1;
    Descriptor file(::openat(folder.get(), kName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Mode bits 077 must be clear, so the file grants no access beyond root.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0)
        return -1;
    // Reading at most 31 bytes keeps a terminating zero for strtol.
    char text[32] = {};
    const ssize_t n = ::pread(file.get(), text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    char* end = nullptr;
    const long build = std::strtol(text, &end, 10);
    // "1042\n" gives 1042; text with no leading digits leaves end at text and gives -1, the same
    // as every other failure.
    return end != text && build >= 0 ? build : -1;
}

bool BuildRecord::raise(long build, std::string& why) {
    // The record is never lowered; a missing record (-1) lets any build of 0 or more be written.
    if (build <= highest()) return true;
    Descriptor folder;
    if (!openFolder(folder, why)) return false;
    // The process id keeps concurrent raises off each other's temporary files; the unlink clears
    // one left by an earlier process with the same id.
    const std::string temporary = std::string(".") + kName + "." + std::to_string(::getpid());
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    Descriptor file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string text = std::to_string(build) + "\n";
    // fsync before renameat ensures the name never points at unwritten content, and the rename
    // replaces the old record in one step.
    if (!file || ::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0600) != 0 ||
        ::write(file.get(), text.data(), text.size()) != ssize_t(text.size()) || ::fsync(file.get()) != 0 ||
        ::renameat(folder.get(), temporary.c_str(), folder.get(), kName) != 0) {
        why = std::string("cannot write ") + kPath + ": " + std::strerror(errno);
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

bool BuildRecord::installedBy(const std::vector<HelperCommand>& steps, const std::string& stagedApplication) {
    if (stagedApplication.empty()) return false;
    // The trailing slash keeps a sibling such as "/x/App.app2/..." from matching "/x/App.app".
    const std::string inside = stagedApplication + "/";
    // (The helper's policy lets only the build's own daemon and agent be copied to these places.)
    for (const char* dest : {kDaemonProgram, kAgent}) {
        bool copied = false;
        // Any one step may do the copy, but both destinations must be covered.
        for (const HelperCommand& step : steps)
            copied = copied || (step.command() == "copy" && step.text("dest") == dest &&
                                step.text("file").compare(0, inside.size(), inside) == 0);
        if (!copied) return false;
    }
    return true;
}

}  // namespace telvo::helper
