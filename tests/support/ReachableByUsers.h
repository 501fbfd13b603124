#pragma once
// What a test runs or reads as another user, reachable by that user wherever the build lies: a
// clone inside a home only its owner may enter (root's, or any that adduser made: 0700) keeps
// its build and sources from every other user. reachableCopy() copies a file of the build into
// a folder of this test process under /tmp (root's, 0755, removed when the process ends);
// whyUnreachable() says in one line what stops a user from a path.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/SignalChild.h"

namespace telvo::testing {

namespace reachable_detail {

struct Copies {
    std::mutex mutex;
    std::string folder;                        // made at the first copy
    pid_t maker = 0;                           // a forked child's exit removes nothing
    std::map<std::string, std::string> made;   // source -> copy
    std::set<std::string> names;               // the names taken in the folder itself
    int subfolders = 0;
    ~Copies() {
        if (folder.empty() || ::getpid() != maker) return;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

inline Copies& copies() {
    static Copies shared;
    return shared;
}

// "drwx------ root:root" of a path, for the message.
inline std::string describe(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    std::string owner = std::to_string(st.st_uid), members = std::to_string(st.st_gid);
    if (struct passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
    if (struct group* gr = ::getgrgid(st.st_gid)) members = gr->gr_name;
    return std::string("mode ") + mode + ", " + owner + ":" + members;
}

}  // namespace reachable_detail

// Empty when the user `uid` (in its own groups) can search every folder on the way to `path`
// and then `access(path, mode)`; else one line that names the user, the path and the first
// folder (or the file) that stops it. Checked for real, in a child that becomes the user.
inline std::string whyUnreachable(const std::string& path, uid_t uid, int mode = X_OK) {
    std::string name = std::to_string(uid);
    gid_t gid = gid_t(uid);
    std::vector<gid_t> groups;
    if (passwd* pw = ::getpwuid(uid)) {
        name = pw->pw_name;
        gid = pw->pw_gid;
        int count = 64;
        groups.resize(size_t(count));
        if (::getgrouplist(pw->pw_name, gid, groups.data(), &count) < 0) {
            groups.resize(size_t(count));
            ::getgrouplist(pw->pw_name, gid, groups.data(), &count);
        }
        groups.resize(size_t(count));
    } else {
        return "the test user " + name + " does not exist, so it cannot reach " + path;
    }
    // The folders on the way, then the path itself; made before the fork.
    std::vector<std::string> steps;
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    std::filesystem::path walked;
    for (const auto& part : absolute.parent_path()) {
        walked /= part;
        steps.push_back(walked.string());
    }
    steps.push_back(absolute.string());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
        for (size_t i = 0; i < steps.size(); ++i)
            if (::access(steps[i].c_str(), i + 1 < steps.size() ? X_OK : mode) != 0) ::_exit(int(std::min<size_t>(i + 1, 250)));
        ::_exit(0);
    }
    if (child < 0) return "cannot fork to check what the test user '" + name + "' reaches: " + std::strerror(errno);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > end) {
            signalChild(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "the check of what the test user '" + name + "' reaches on the way to " + path + " did not end in 30 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return "cannot become the test user '" + name + "' to check that it reaches " + path;
    const int failed = WEXITSTATUS(status);
    if (failed == 0) return {};
    const std::string& step = steps[size_t(failed - 1)];
    const std::string what = size_t(failed) == steps.size() ? std::string(mode == X_OK ? "it is not executable"
                                                                                        : "it is not readable")
                                                            : "the folder " + step + " is not searchable";
    return "the test user '" + name + "' cannot reach " + path + ": " + what + " by it (" +
           reachable_detail::describe(step) + ")";
}

// A copy of the file `source` (a program or a data file of the build or the sources) that
// every user can reach and read, or run when the source is executable: made once per test
// process under the same name in a root-owned folder of mode 0755 under /tmp, so programs
// that compare names see the build's; answers `source` itself, with `why` set, when the copy
// cannot be made.
inline std::string reachableCopy(const std::string& source, std::string* why = nullptr) {
    reachable_detail::Copies& copies = reachable_detail::copies();
    std::lock_guard<std::mutex> lock(copies.mutex);
    if (auto found = copies.made.find(source); found != copies.made.end()) return found->second;
    auto fail = [&](const std::string& reason) {
        if (why) *why = "cannot copy " + source + " where other users reach it: " + reason;
        return source;
    };
    if (copies.folder.empty()) {
        char pattern[] = "/tmp/telvo-reachable-XXXXXX";
        if (!::mkdtemp(pattern)) return fail(std::string("mkdtemp: ") + std::strerror(errno));
        copies.folder = pattern;
        copies.maker = ::getpid();
        if (::chmod(pattern, 0755) != 0) return fail(std::string("chmod: ") + std::strerror(errno));
    }
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return fail(std::strerror(errno));
    const std::string name = std::filesystem::path(source).filename().string();
    std::string folder = copies.folder;
    if (!copies.names.insert(name).second) {
        folder += "/" + std::to_string(++copies.subfolders);
        if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0)
            return fail(folder + ": " + std::strerror(errno));
    }
    const std::string copy = folder + "/" + name;
    std::error_code error;
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing, error);
    if (error) return fail(error.message());
    if (::chmod(copy.c_str(), (st.st_mode & 0111) ? 0755 : 0644) != 0) return fail(std::strerror(errno));
    copies.made.emplace(source, copy);
    return copy;
}

}  // namespace telvo::testing
