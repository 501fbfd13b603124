#include "helper/HelperTrash.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "helper/UserFileChild.h"
#include "platform/fs/FileTree.h"
#include "platform/fs/Root.h"
#include "platform/process/RunProgram.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::helper {
using namespace fs;  // the descriptor-based file operations

namespace {

// What touches the caller's home (opening the Trash, a rename into it, reserving a name) is a
// matter of a moment. Longer, the caller's file system does not answer (a share gone, a FUSE
// daemon of theirs that stopped): the child is killed and the step fails.
constexpr double kLongestInstant = 5;
// The longest the background copy into a Trash on another file system may take, in seconds:
// an application's files copy in far less.
constexpr double kLongestTrashCopy = 300;
// Beside the application, on its file system: root's alone.
constexpr char kHoldingFolder[] = ".trash-held";
// Deeper trees than this are not copied: each level holds a descriptor and a listing buffer.
constexpr int kDeepest = 256;
constexpr int kFolderFlags = child::kFolderFlags;
using child::fileSystemUser;

// ---- The child: system calls only, on memory the parent prepared or this file reserves. ----
// It is forked from a process with threads, so it allocates nothing and takes no lock.

enum Kind : int { kMoved = 1, kCopying, kCopied, kFailed };
enum Stage : int {
    kIdentity = 1,
    kRoot,
    kHome,
    kHomeOwner,
    kTrash,
    kTrashOwner,
    kRename,
    kNoName,
    kReserve,
    kRead,
    kWrite,
    kMake,
    kMode,
    kKind,
    kReplaced,
    kTooDeep,
};

// One report through the pipe: written whole (it is smaller than PIPE_BUF).
struct Report {
    int kind = 0;
    int counter = 0;
    int stage = 0;
    int error = 0;
    char entry[256] = {};
};

// What the parent prepared for the child.
struct Plan {
    const char* root = nullptr;                // host path of the file-system root
    const std::vector<const char*>* parts{};  // the components of "<home>/.Trash"
    size_t homeParts = 0;                      // how many of them are the home's
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    int holding = -1;  // the holding folder
    const char* heldName = nullptr;
    int held = -1;  // the held application itself
    const char* leaf = nullptr;
    const char* stem = nullptr;
    const char* extension = nullptr;  // "" for none
    int report = -1;
};

// A listing buffer per level and one buffer of file data. Only a child writes them: each child
// has its own copy of this process's memory, and the helper itself never touches them.
char gListings[kDeepest + 2][4096];
char gData[1 << 16];

struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

void note(Report& r, int stage, int error, const char* entry = nullptr) {
    r.kind = kFailed;
    r.stage = stage;
    r.error = error;
    size_t i = 0;
    if (entry)
        for (; entry[i] && i + 1 < sizeof r.entry; ++i) r.entry[i] = entry[i];
    r.entry[i] = '\0';
}

void send(int fd, const Report& r) {
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void finish(const Plan& plan, const Report& r) {
    send(plan.report, r);
    ::_exit(r.kind == kFailed ? 1 : 0);
}

// "<stem>", then "<stem> (2).<extension>", ... into `out`.
bool candidate(const Plan& plan, int counter, char* out, size_t size) {
    size_t at = 0;
    auto put = [&](const char* s) {
        for (size_t i = 0; s[i]; ++i) {
            if (at + 1 >= size) return false;
            out[at++] = s[i];
        }
        return true;
    };
    if (counter < 2) {
        if (!put(plan.leaf)) return false;
        out[at] = '\0';
        return at <= 255;
    }
    if (!put(plan.stem)) return false;
    {
        char digits[16];
        int n = 0;
        for (int v = counter; v > 0 && n < 15; v /= 10) digits[n++] = char('0' + v % 10);
        char number[20] = {' ', '('};
        int k = 2;
        while (n > 0) number[k++] = digits[--n];
        number[k++] = ')';
        number[k] = '\0';
        if (!put(number)) return false;
    }
    if (plan.extension[0] && (!put(".") || !put(plan.extension))) return false;
    out[at] = '\0';
    return at <= 255;
}

bool isDots(const char* name) { return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')); }

bool copyInto(int from, int to, int depth, Report& r);

// Copies the entry `name` of `from` to the new entry of the same name in `to`: regular files and
// folders only, with their permission bits but group and other write and the special bits.
bool copyEntry(int from, const char* name, int to, int depth, Report& r) {
    struct stat st {};
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        note(r, kRead, errno, name);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        note(r, kKind, 0, name);
        return false;
    }
    Descriptor source(::openat(from, name, S_ISDIR(st.st_mode) ? kFolderFlags : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!source || ::fstat(source.get(), &opened) != 0) {
        note(r, kRead, errno, name);
        return false;
    }
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        note(r, kReplaced, 0, name);
        return false;
    }
    if (S_ISREG(opened.st_mode)) {
        Descriptor out(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) {
            note(r, kMake, errno, name);
            return false;
        }
        for (;;) {
            const ssize_t n = ::read(source.get(), gData, sizeof gData);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                note(r, kRead, errno, name);
                return false;
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.get(), gData + done, size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    note(r, kWrite, w < 0 ? errno : ENOSPC, name);
                    return false;
                }
                done += w;
            }
        }
        if (::fchmod(out.get(), opened.st_mode & 0755) != 0) {
            note(r, kMode, errno, name);
            return false;
        }
        return true;
    }
    if (::mkdirat(to, name, 0700) != 0) {
        note(r, kMake, errno, name);
        return false;
    }
    Descriptor made(::openat(to, name, kFolderFlags));
    if (!made) {
        note(r, kMake, errno, name);
        return false;
    }
    if (!copyInto(source.get(), made.get(), depth + 1, r)) return false;
    if (::fchmod(made.get(), (opened.st_mode & 0755) | 0700) != 0) {
        note(r, kMode, errno, name);
        return false;
    }
    return true;
}

// Copies what the folder `from` holds into the folder `to`.
bool copyInto(int from, int to, int depth, Report& r) {
    if (depth > kDeepest) {
        note(r, kTooDeep, 0);
        return false;
    }
    char* listing = gListings[depth];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, from, listing, sizeof gListings[0]);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            note(r, kRead, errno);
            return false;
        }
        if (n == 0) return true;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const LinuxDirent64*>(listing + at);
            at += e->d_reclen;
            if (isDots(e->d_name)) continue;
            if (!copyEntry(from, e->d_name, to, depth, r)) return false;
        }
    }
}

// Removes what the folder `folder` holds (a partial copy), never following a link.
void emptyFolder(int folder, int depth) {
    if (depth > kDeepest) return;
    char* listing = gListings[depth];
    // Listed again from the start after each batch: names removed meanwhile move the others.
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
        ::lseek(folder, 0, SEEK_SET);
        const long n = ::syscall(SYS_getdents64, folder, listing, sizeof gListings[0]);
        if (n <= 0) return;
        bool removed = false;
        for (long at = 0; at < n;) {
            const auto* e = reinterpret_cast<const LinuxDirent64*>(listing + at);
            at += e->d_reclen;
            if (isDots(e->d_name)) continue;
            if (::unlinkat(folder, e->d_name, 0) == 0) {
                removed = true;
                continue;
            }
            Descriptor inner(::openat(folder, e->d_name, kFolderFlags));
            if (inner) emptyFolder(inner.get(), depth + 1);
            if (::unlinkat(folder, e->d_name, AT_REMOVEDIR) == 0) removed = true;
        }
        if (!removed) return;
    }
}

// Opens "<home>/.Trash" as LogFolder does for a log: component by component from the root,
// no link followed; above the home only root's or the caller's folders, the home and the Trash
// the caller's; the Trash made (0700) where missing. Run with the caller's file-system identity.
int openTrash(const Plan& plan, Report& r) {
    const std::vector<const char*>& parts = *plan.parts;
    int failure = 0, error = 0;
    size_t at = 0;
    const int folder = child::openOwnedFolder(plan.root, parts.data(), parts.size(), plan.homeParts, plan.uid, 0700,
                                              false, failure, error, at);
    if (folder >= 0) return folder;
    const bool trash = at >= plan.homeParts;
    switch (failure) {
    case child::kWalkRoot: note(r, kRoot, error); break;
    case child::kWalkOwner: note(r, trash ? kTrashOwner : kHomeOwner, 0, parts[at]); break;
    default: note(r, trash ? kTrash : kHome, error, parts[at]); break;
    }
    return -1;
}

[[noreturn]] void runChild(const Plan& plan) {
    child::closeOthers(plan.holding, plan.held, plan.report);
    Report r;
    // Root's real, effective and saved ids stay.
    if (!child::takeFileSystemIdentity(plan.uid, plan.gid, plan.groups, plan.groupCount)) {
        note(r, kIdentity, errno);
        finish(plan, r);
    }
    const int trash = openTrash(plan, r);
    if (trash < 0) finish(plan, r);
    char name[300];
    bool otherFileSystem = false;
    for (int counter = 1; counter <= 999999; ++counter) {
        if (!candidate(plan, counter, name, sizeof name)) {
            note(r, kNoName, ENAMETOOLONG);
            finish(plan, r);
        }
        if (!otherFileSystem) {
            // The holding folder is root's alone: the rename is root's, into the Trash the
            // caller's identity opened and checked.
            if (!fileSystemUser(0)) {
                note(r, kIdentity, errno);
                finish(plan, r);
            }
            const int moved = ::renameat2(plan.holding, plan.heldName, trash, name, RENAME_NOREPLACE);
            const int error = errno;
            if (!fileSystemUser(plan.uid)) {
                note(r, kIdentity, errno);
                finish(plan, r);
            }
            if (moved == 0) {
                r.kind = kMoved;
                r.counter = counter;
                finish(plan, r);
            }
            if (error == EEXIST) continue;
            if (error != EXDEV) {
                note(r, kRename, error);
                finish(plan, r);
            }
            otherFileSystem = true;
        }
        // The caller's own folder, made by the caller's identity, reserves the name.
        if (::mkdirat(trash, name, 0700) != 0) {
            if (errno == EEXIST) continue;
            note(r, kReserve, errno);
            finish(plan, r);
        }
        Descriptor top(::openat(trash, name, kFolderFlags));
        if (!top) {
            note(r, kReserve, errno);
            finish(plan, r);
        }
        r.kind = kCopying;
        r.counter = counter;
        send(plan.report, r);
        // The copy: what the caller could not read in the application stays out of it.
        Report outcome;
        struct stat st {};
        bool copied = ::fstat(plan.held, &st) == 0 && copyInto(plan.held, top.get(), 0, outcome);
        if (copied && ::fchmod(top.get(), (st.st_mode & 0755) | 0700) != 0) {
            note(outcome, kMode, errno);
            copied = false;
        }
        if (!copied) {
            if (outcome.kind != kFailed) note(outcome, kRead, errno);
            emptyFolder(top.get(), 0);
            ::unlinkat(trash, name, AT_REMOVEDIR);
            outcome.counter = counter;
            finish(plan, outcome);
        }
        outcome.kind = kCopied;
        outcome.counter = counter;
        finish(plan, outcome);
    }
    note(r, kNoName, EEXIST);
    finish(plan, r);
}

// ---- The helper's side. ----

std::string stageText(const Report& r) {
    static const char* const names[] = {"",
                                        "taking the caller's identity",
                                        "opening the file-system root",
                                        "opening the home folder",
                                        "the home folder is not the caller's",
                                        "opening the Trash",
                                        "the Trash is not the caller's",
                                        "moving into the Trash",
                                        "no free name in the Trash",
                                        "making the copy's folder",
                                        "reading",
                                        "writing",
                                        "making",
                                        "setting the mode of",
                                        "only regular files and folders are copied:",
                                        "replaced while it was copied:",
                                        "the application lies too deep"};
    std::string text = r.stage > 0 && size_t(r.stage) < std::size(names) ? names[r.stage] : "failing";
    const std::string entry(r.entry, strnlen(r.entry, sizeof r.entry));
    if (!entry.empty()) text += " " + entry;
    if (r.error) text += std::string(": ") + std::strerror(r.error);
    return text;
}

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

// The children not reaped yet: their watcher threads count them.
std::mutex gWatchMutex;
std::condition_variable gWatchEnded;
int gWatching = 0;

// What a watcher knows of its child.
struct Watched {
    pid_t pid = -1;
    Descriptor report;  // the read end of the child's reports
    bool copying = false;
    Descriptor holding;
    std::string heldName, heldShown, file, target, userName;
};

// Reaps the child off the queue; for a copy, waits for it at most kLongestTrashCopy, logs its
// outcome, and removes the held application after a copy that succeeded.
void watch(Watched watched) {
    {
        std::lock_guard<std::mutex> lock(gWatchMutex);
        ++gWatching;
    }
    std::thread([w = std::move(watched)]() mutable {
        bool cutOff = false;
        if (w.copying && !process::waitForExitAtMost(w.pid, kLongestTrashCopy)) {
            ::kill(w.pid, SIGKILL);  // our own child, not reaped yet
            cutOff = true;
        }
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (w.copying) {
            // Its last report, written before it ended (none when it was killed).
            Report r;
            ::fcntl(w.report.get(), F_SETFL, O_NONBLOCK);
            const bool read = ::read(w.report.get(), &r, sizeof r) == ssize_t(sizeof r);
            const bool copied = !cutOff && read && r.kind == kCopied && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (copied) {
                std::string why;
                if (removeTreeAt(w.holding.get(), w.heldName, why))
                    SystemLog("The copy of %s into %s for %s is done", w.file, w.target, w.userName);
                else
                    SystemLog("The copy of %s into %s for %s is done; the held application stays at %s: %s", w.file,
                              w.target, w.userName, w.heldShown, why);
            } else {
                const std::string why = cutOff ? "it took longer than " + std::to_string(int(kLongestTrashCopy)) +
                                                     " seconds and was stopped"
                                        : read && r.kind == kFailed ? stageText(r)
                                                                    : "the copying process ended without a word";
                SystemLog("The copy of %s into %s for %s failed (%s): the application is kept at %s", w.file, w.target,
                          w.userName, why, w.heldShown);
            }
        }
        std::lock_guard<std::mutex> lock(gWatchMutex);
        if (--gWatching == 0) gWatchEnded.notify_all();
    }).detach();
}

// Opens (makes where missing) the holding folder in the opened folder `parent`: root's, 0700.
bool openHolding(int parent, Descriptor& holding, std::string& why) {
    if (::mkdirat(parent, kHoldingFolder, 0700) != 0 && errno != EEXIST) {
        why = std::string("cannot make the holding folder: ") + std::strerror(errno);
        return false;
    }
    holding.reset(::openat(parent, kHoldingFolder, kFolderFlags));
    struct stat st {};
    if (!holding || ::fstat(holding.get(), &st) != 0) {
        why = std::string("cannot open the holding folder: ") + std::strerror(errno);
        return false;
    }
    if (st.st_uid != 0 || !S_ISDIR(st.st_mode)) {
        why = "the holding folder is not root's";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(holding.get(), 0700) != 0) {
        why = std::string("cannot close the holding folder to others: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A report within `seconds`: 1, with it in `r`; 0 when none came in time (the child hangs);
// -1 when the child ended without one.
int readReport(int fd, double seconds, Report& r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const int ready =
            child::readableWithin(fd, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
        if (ready <= 0) return ready;
        const ssize_t n = ::read(fd, &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        return n == ssize_t(sizeof r) ? 1 : -1;
    }
}

}  // namespace

bool trashForUser(const std::string& file, const PeerUser& user, std::string& target, std::string& why) {
    const std::string trashPath = trashFolder(user);
    const std::vector<std::string> home = child::componentsOf(user.home);
    std::vector<std::string> parts = child::componentsOf(trashPath);
    if (user.home.empty() || user.home[0] != '/' || home.empty() || parts.size() != home.size() + 1 ||
        !std::equal(home.begin(), home.end(), parts.begin())) {
        why = trashPath + " is not a folder in the home folder " + user.home;
        return false;
    }
    for (const std::string& c : parts) {
        if (c == "." || c == "..") {
            why = trashPath + " holds \".\" or \"..\"";
            return false;
        }
    }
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
    // Held before the move: what is given to the caller or copied is this folder.
    Descriptor held(::openat(parent.get(), leaf.c_str(), kFolderFlags));
    if (!held) {
        why = file + ": " + std::strerror(errno);
        return false;
    }
    Descriptor holding;
    if (!openHolding(parent.get(), holding, why)) return false;
    // Out of its place at once, so that the list's later steps find it gone.
    static std::atomic<unsigned> serial{0};
    std::string heldName;
    for (int attempt = 0;; ++attempt) {
        heldName = std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        if (::renameat2(parent.get(), leaf.c_str(), holding.get(), heldName.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno != EEXIST || attempt > 16) {
            why = "moving " + file + " out of its place: " + std::strerror(errno);
            return false;
        }
    }
    const size_t slash = file.rfind('/');
    const std::string heldShown = file.substr(0, slash) + "/" + kHoldingFolder + "/" + heldName;
    auto putBack = [&](const std::string& failure) {
        why = failure;
        if (::renameat2(holding.get(), heldName.c_str(), parent.get(), leaf.c_str(), RENAME_NOREPLACE) != 0)
            why += "; the application is kept at " + heldShown + " (" + std::strerror(errno) + ")";
        return false;
    };

    // Everything the child reads, prepared here.
    const std::string rootHost = fs::resolve("/");
    std::vector<const char*> partPointers;
    for (const std::string& p : parts) partPointers.push_back(p.c_str());
    std::string stem = leaf, extension;
    if (size_t dot = leaf.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = leaf.substr(0, dot);
        extension = leaf.substr(dot + 1);
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return putBack(std::string("pipe: ") + std::strerror(errno));
    Descriptor reports(pipeFds[0]), childEnd(pipeFds[1]);
    Plan plan;
    plan.root = rootHost.c_str();
    plan.parts = &partPointers;
    plan.homeParts = home.size();
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.groups = user.groups.data();
    plan.groupCount = user.groups.size();
    plan.holding = holding.get();
    plan.heldName = heldName.c_str();
    plan.held = held.get();
    plan.leaf = leaf.c_str();
    plan.stem = stem.c_str();
    plan.extension = extension.c_str();
    plan.report = childEnd.get();
    const pid_t child = ::fork();
    if (child < 0) return putBack(std::string("fork: ") + std::strerror(errno));
    if (child == 0) runChild(plan);
    childEnd.reset();

    Report r;
    const int answer = readReport(reports.get(), kLongestInstant, r);
    const bool answered = answer > 0;
    Watched watched;
    watched.pid = child;
    watched.userName = user.name;
    watched.file = file;
    if (!answered || r.kind == kFailed) {
        if (!answered) ::kill(child, SIGKILL);  // our own child, not reaped yet: the watcher reaps it
        watch(std::move(watched));
        return putBack(answered      ? "the trash for user " + user.name + " failed: " + stageText(r)
                       : answer == 0 ? "the caller's Trash did not answer within " + std::to_string(int(kLongestInstant)) +
                                           " seconds: stopped"
                                     : "the trash for user " + user.name + " ended without a word");
    }
    target = trashPath + "/" + candidate(leaf, r.counter);
    if (r.kind == kMoved) {
        watch(std::move(watched));
        // The installed copy was root's: in the caller's Trash it is the caller's to empty.
        std::string failure;
        if (!giveTree(held.get(), user, 0, failure)) why = "the trashed copy stays root's: " + failure;
        return true;
    }
    // Being copied: the list goes on while the watcher waits for the copy.
    watched.copying = true;
    watched.report = std::move(reports);
    watched.holding = std::move(holding);
    watched.heldName = heldName;
    watched.heldShown = heldShown;
    watched.target = target;
    watch(std::move(watched));
    return true;
}

bool trashCopiesEndedWithin(double seconds) {
    std::unique_lock<std::mutex> lock(gWatchMutex);
    return gWatchEnded.wait_for(lock, std::chrono::duration<double>(seconds), [] { return gWatching == 0; });
}

}  // namespace telvo::helper
