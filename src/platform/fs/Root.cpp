// Resolution of the components' literal paths under the file-system root.
#include "platform/fs/Root.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace telvo::fs {

namespace {

// One mutex guards both testing overrides, root and home. Function-local statics are built on
// first use, so a call made during static initialisation still finds them.
std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}

// The root set by setRootForTesting; empty means no override, and root() then reads TELVO_ROOT.
std::string& testingRoot() {
    static std::string r;
    return r;
}

// "/a//b/" -> "/a/b" (no trailing slash; "/" stays "/").
std::string trimmedFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Lexically removes "." and ".." and repeated slashes from an absolute path, never climbing
// above "/", so that a path cannot leave the root it is placed under. A trailing slash is kept.
std::string normalised(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    // Splits on runs of slashes and keeps a stack of parts. For example, "/x/../../etc/./p" pushes
    // x, pops it, ignores the second "..", then pushes etc and p, giving "/etc/p".
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(i, end - i);
        i = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the top is dropped, not kept, which is what stops the result climbing
            // above "/".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    // Everything was removed ("/..", "/./", "//"), so the result is "/" with no extra trailing
    // slash.
    if (out.empty()) return "/";
    // Parts exist, so path is non-empty here; "/a/b/" gives "/a/b/", which keeps the mark of a
    // folder.
    if (path.back() == '/') out += '/';
    return out;
}

// The home folder set by setHomeForTesting; empty means the real one is looked up.
std::string& testingHome() {
    static std::string h;
    return h;
}

// A user's $HOME; root's folder from its account, whatever $HOME says ("sudo -E" keeps the
// user's, and root must not take a user's folders for its own).
std::string homeFolder() {
    {
        // The lock covers only the override, so getpwuid_r and getenv run without holding it.
        std::lock_guard<std::mutex> lock(rootMutex());
        if (!testingHome().empty()) return testingHome();
    }
    // Effective uid 0 ignores $HOME and uses the account entry of uid 0. A missing entry, an empty
    // pw_dir, or one too long for the buffer (getpwuid_r fails with ERANGE) gives "/".
    if (geteuid() == 0) {
        struct passwd pw {};
        struct passwd* result = nullptr;
        char buffer[4096];
        if (getpwuid_r(0, &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir && *result->pw_dir)
            return result->pw_dir;
        return "/";
    }
    // Any other user: a non-empty $HOME first, then the account entry of the real uid.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir) return result->pw_dir;
    return "/";
}

}  // namespace

// The override comes first, then TELVO_ROOT, read on every call. Trailing slashes are trimmed, so
// "/srv/r/" becomes "/srv/r" for the prefix tests in resolve and logicalPath, and "///" trims to
// "/", meaning no root.
std::string root() {
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        if (!testingRoot().empty()) return testingRoot();
    }
    const char* env = std::getenv("TELVO_ROOT");
    if (!env || !*env) return "/";
    return trimmedFolder(env);
}

void setHomeForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> lock(rootMutex());
    testingHome() = folder;
}

void setRootForTesting(const std::string& folder) {
    std::lock_guard<std::mutex> lock(rootMutex());
    // An empty folder clears the override; any other is trimmed the same way TELVO_ROOT is.
    testingRoot() = folder.empty() ? std::string() : trimmedFolder(folder);
}

std::string expandTilde(const std::string& path) {
    // Only a leading "~" counts; "a/~" and "" come back unchanged.
    if (path.empty() || path[0] != '~') return path;
    if (path.size() == 1) return homeFolder();
    if (path[1] != '/') return path;  // "~user" is not supported; kept as it is
    std::string home = trimmedFolder(homeFolder());
    // A home of "/" would make "//x", so "~/x" becomes "/x".
    if (home == "/") return path.substr(1);
    // A home of "/home/u/" is trimmed first, so "~/x" becomes "/home/u/x".
    return home + path.substr(1);
}

std::string resolve(const std::string& path) {
    // Empty, "~" and relative paths are never placed under the root.
    if (path.empty()) return path;
    if (path[0] == '~') return expandTilde(path);
    if (path[0] != '/') return path;
    const std::string r = root();
    // Without a root a path is returned as it is, not even normalised.
    if (r == "/") return path;
    // A path resolved once before is not moved a second time.
    std::string logical = path;
    // With root "/srv/r", the path "/srv/r/etc/x" is taken as "/etc/x" and comes back unchanged,
    // so resolving twice is harmless. "/srv/rx/y" does not match, because the root must be
    // followed by '/' or by nothing.
    if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) {
        logical = path.size() == r.size() ? std::string("/") : path.substr(r.size());
    }
    // Normalising after the prefix is stripped keeps ".." inside: "/../../etc" becomes "/etc",
    // then "/srv/r/etc".
    std::string n = normalised(logical);
    // The root itself resolves to "/srv/r/", with a trailing slash.
    if (n == "/") return r + "/";
    return r + n;
}

bool logicalPath(const std::string& hostPath, std::string& logical) {
    logical.clear();
    if (hostPath.empty() || hostPath[0] != '/') return false;
    // Normalised first, so with root "/srv/r" the path "/srv/r/a/../b" gives "/b". "/srv/r/../x"
    // normalises to "/srv/x" and is rejected.
    const std::string n = normalised(hostPath);
    const std::string r = root();
    if (r == "/") {
        logical = n;
        return true;
    }
    if (n.compare(0, r.size(), r) != 0) return false;
    if (n.size() == r.size()) {
        logical = "/";
        return true;
    }
    // The root "/srv/r" must end at a '/', so "/srv/rx" is outside it.
    if (n[r.size()] != '/') return false;
    logical = n.substr(r.size());
    return true;
}

std::string systemAttributeName(const std::string& name) {
    // rfind with position 0 tests only for the prefix, so "user.a" stays and "a" becomes "user.a".
    return name.rfind("user.", 0) == 0 ? name : "user." + name;
}

bool exists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a missing target counts as absent.
    return ::stat(resolve(path).c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(resolve(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool createDirectories(const std::string& path, unsigned mode) {
    const std::string host = resolve(path);
    if (host.empty()) {
        errno = ENOENT;
        return false;
    }
    size_t pos = 0;
    while (true) {
        // The search starts after the leading '/', and each prefix is made in turn: "/srv/r/a/b"
        // makes "/srv", "/srv/r", "/srv/r/a", then the whole path. At npos, substr gives the whole
        // string.
        pos = host.find('/', pos + 1);
        std::string prefix = host.substr(0, pos);
        // EEXIST is accepted even when the existing entry is a file; the stat below then turns
        // that into ENOTDIR.
        if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
        if (pos == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool removeFile(const std::string& path) {
    return ::unlink(resolve(path).c_str()) == 0;
}

// Reads with pread from offset 0 onward, so the descriptor's own offset is neither used nor moved.
// The type and size from fstat are checked before any byte is read.
bool readDescriptor(int fd, std::string& contents, size_t limit) {
    contents.clear();
    auto fail = [&](int err) {
        // Failure frees the buffer as well as emptying it and sets errno last, so the caller sees
        // err.
        contents.clear();
        contents.shrink_to_fit();
        errno = err;
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    // A file already larger than the limit fails before any memory is reserved.
    if (st.st_size < 0 || uint64_t(st.st_size) > limit) return fail(EFBIG);
    contents.reserve(size_t(st.st_size));
    char buffer[65536];
    off_t offset = 0;
    while (true) {
        // At most one byte past the limit, to tell a file that grew past it.
        size_t room = std::min(sizeof buffer, limit - contents.size() + 1);
        ssize_t n = ::pread(fd, buffer, room, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        if (contents.size() + size_t(n) > limit) return fail(EFBIG);
        contents.append(buffer, size_t(n));
        offset += n;
    }
    return true;
}

bool readFile(const std::string& path, std::string& contents, size_t limit) {
    contents.clear();
    // O_NONBLOCK stops open from waiting on a FIFO that has no writer, and readDescriptor then
    // rejects the FIFO with EINVAL. O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(resolve(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    bool ok = readDescriptor(fd, contents, limit);
    // close may overwrite errno, so the read's error is put back.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool writeFileAtomically(const std::string& path, const std::string& contents, unsigned mode) {
    const std::string host = resolve(path);
    // A path ending in '/' names a folder, not a file to write.
    if (host.empty() || host.back() == '/') {
        errno = EISDIR;
        return false;
    }
    std::string temp = host + ".XXXXXX";
    // mkostemp rewrites the XXXXXX in place, so the template needs a writable, NUL-terminated
    // copy.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    // The temporary file sits next to the target so that rename stays within one file system and
    // replaces the target in one step. Readers see either the whole old file or the whole new one.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Every later failure closes and removes the temporary file, keeping the errno that caused it.
    auto fail = [&]() {
        int saved = errno;
        ::close(fd);
        ::unlink(name.data());
        errno = saved;
        return false;
    };
    const char* p = contents.data();
    size_t left = contents.size();
    // write may accept fewer bytes than asked, so the loop resumes at p until nothing is left.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        p += n;
        left -= size_t(n);
    }
    // mkostemp creates the file as 0600; the final mode is set before the rename makes the file
    // visible.
    if (::fchmod(fd, mode_t(mode)) != 0) return fail();
    // Syncing before the rename puts the contents on disk before the name points at them.
    if (::fsync(fd) != 0) return fail();
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(name.data());
        errno = saved;
        return false;
    }
    // On failure the target is untouched and only the temporary file is removed.
    if (::rename(name.data(), host.c_str()) != 0) {
        int saved = errno;
        ::unlink(name.data());
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace telvo::fs
