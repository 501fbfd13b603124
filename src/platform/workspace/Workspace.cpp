/*
 * Starts application bundles, opens web addresses in a helper tool, and moves items into a Trash
 * folder in the user's home. An application is found through the executable named in its bundle's
 * Info.plist, checked for permission to run, and then started as a detached process after an
 * optional delay. Opening a web address also spawns a detached process: the open tool, whose path
 * is shared under a mutex so that tests can swap it. Moving to the Trash renames the item in place
 * when it can, and falls back to copying it into a staging folder when the Trash is on another
 * file system.
 */
#include "platform/workspace/Workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fs/Root.h"
#include "platform/process/DetachedChild.h"
#include "platform/process/RunProgram.h"
#include "platform/values/Format.h"
#include "platform/values/PropertyList.h"

namespace telvo::workspace {
namespace {

// Guards gOpenTool, which openURL reads and setOpenToolForTesting writes.
std::mutex gToolMutex;
std::string gOpenTool = "/usr/bin/xdg-open";

// A null error pointer means the caller wants no details.
void setError(ErrorPtr* error, long code, const std::string& message) {
    if (error) *error = makeError("Workspace", code, message);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Runs a tool by argument vector, its output discarded; its exit status, -1 when it did not exit.
int runAndWait(const std::vector<std::string>& argv) {
    process::RunOptions options;
    options.discardOutput = true;
    return process::runAndWait(argv, options).exitStatus();
}

}  // namespace

std::string bundleExecutable(const std::string& bundlePath) {
    // When the key comes out empty, as with a missing entry, the result is empty.
    Value info = plist::readFile(bundlePath + "/Contents/Info.plist");
    const std::string name = info["CFBundleExecutable"].stringValue();
    // Names with a slash, "." or ".." are refused so that the path stays inside Contents/MacOS.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
    return bundlePath + "/Contents/MacOS/" + name;
}

bool launchApplication(const std::string& application, double delaySeconds, ErrorPtr* error) {
    std::string bundle = application;
    // A bare name is looked up in /Applications: "Mail" and "Mail.app" both become
    // /Applications/Mail.app. Any name with a slash is used as a path.
    if (application.find('/') == std::string::npos) {
        bundle = "/Applications/" + application + (endsWith(application, ".app") ? "" : ".app");
    }
    bundle = fs::resolve(bundle);
    const std::string executable = bundleExecutable(bundle);
    if (executable.empty()) {
        setError(error, ENOENT, "no application at " + bundle);
        return false;
    }
    // Checks run permission before spawning, so that failure is reported with a reason here.
    if (access(executable.c_str(), X_OK) != 0) {
        setError(error, errno, executable + " cannot be run: " + std::strerror(errno));
        return false;
    }
    return process::spawnDetached({executable}, delaySeconds, error);
}

bool openURL(const std::string& url, ErrorPtr* error) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        setError(error, EINVAL, "only http and https addresses are opened");
        return false;
    }
    std::string tool;
    {
        std::lock_guard lock(gToolMutex);
        // Copied under the lock so that a concurrent test setter cannot change it during the
        // spawn.
        tool = gOpenTool;
    }
    return process::spawnDetached({tool, url}, 0, error);
}

bool recycle(const std::string& path, std::string* trashedPath, ErrorPtr* error) {
    const std::string trash = fs::expandTilde("~/.Trash");
    if (mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, errno, "cannot make " + trash);
        return false;
    }
    struct stat st;
    // lstat rejects a symbolic link named .Trash; it must be a real folder owned by the effective
    // user.
    if (lstat(trash.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        setError(error, EPERM, trash + " is not a folder of this user");
        return false;
    }
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    name = name.substr(name.rfind('/') + 1);
    std::string stem = name, ext;
    size_t dot = name.rfind('.');
    // dot > 0 keeps ".bashrc" whole as the stem with no extension. A clash on "report.txt" tries
    // "report 2.txt", then "report 3.txt".
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // Moves `from` into the Trash under the first free name; errno tells why not.
    auto moveIn = [&](const std::string& from) -> bool {
        for (int n = 1; n < 100000; ++n) {
            const std::string target = trash + "/" + (n == 1 ? name : format("%@ %d%@", stem, n, ext));
            // RENAME_NOREPLACE: never over a name another process took meanwhile.
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
                if (trashedPath) *trashedPath = target;
                return true;
            }
            // Any error other than a taken name stops the search, and errno still holds that error
            // for the caller.
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    };
    if (moveIn(path)) return true;
    // EXDEV means rename cannot cross file systems; every other failure is final.
    if (errno != EXDEV) {
        const int code = errno;
        setError(error, code, code == EEXIST ? std::string("no free name in the Trash")
                                             : "cannot move " + path + " to the Trash: " + std::strerror(code));
        return false;
    }
    // The Trash is on another file system: copy the item (links, modes and times kept) into a
    // private folder of the Trash, move it to its name there, and only then remove the
    // original. Any failure before the removal leaves the item where it was.
    std::string staging = trash + "/.recycling-XXXXXX";
    // mkdtemp replaces the XXXXXX in place inside staging's buffer.
    if (!mkdtemp(staging.data())) {
        setError(error, errno, "cannot move " + path + " to the Trash: " + std::strerror(errno));
        return false;
    }
    const std::string copy = staging + "/" + name;
    // -T copies onto the name copy itself rather than into a folder of that name.
    if (runAndWait({"/bin/cp", "-a", "-T", "--", path, copy}) != 0) {
        runAndWait({"/bin/rm", "-rf", "--", staging});
        setError(error, EXDEV, "cannot copy " + path + " to the Trash on another file system; it stays in place");
        return false;
    }
    // The staging folder lies inside the Trash, so this rename stays on one file system.
    if (!moveIn(copy)) {
        const int code = errno;
        runAndWait({"/bin/rm", "-rf", "--", staging});
        setError(error, code, "cannot move " + path + " to the Trash: " + std::strerror(code));
        return false;
    }
    // The staging folder is empty once the copy has moved out.
    rmdir(staging.c_str());
    if (runAndWait({"/bin/rm", "-rf", "--", path}) != 0) {
        setError(error, EIO, "copied " + path + " to the Trash but could not remove it all");
        return false;
    }
    return true;
}

void setOpenToolForTesting(const std::string& path) {
    std::lock_guard lock(gToolMutex);
    // An empty path restores the default tool.
    gOpenTool = path.empty() ? std::string("/usr/bin/xdg-open") : path;
}

}  // namespace telvo::workspace
