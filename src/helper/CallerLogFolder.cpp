#include "helper/CallerLogFolder.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>
#include "helper/UserFileChild.h"
#include "platform/fs/FileTree.h"
#include "platform/fs/Root.h"

namespace telvo::helper {

namespace {

// The child's word: sent whole in one datagram, with the folder's descriptor when it opened it.
struct Word {
    int opened = 0;
    int identity = 0;  // 1: the caller's identity could not be taken
    int failure = 0;
    int error = 0;
    size_t at = 0;
};

struct Plan {
    const char* root = nullptr;
    const char* const* parts = nullptr;
    size_t count = 0;
    size_t homeParts = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    int socket = -1;
};

// Forked from a process with threads: system calls only, nothing allocated, no lock taken.
[[noreturn]] void runChild(const Plan& plan) {
    child::closeOthers(plan.socket, plan.socket, plan.socket);
    Word word;
    int folder = -1;
    if (!child::takeFileSystemIdentity(plan.uid, plan.gid, plan.groups, plan.groupCount)) {
        word.identity = 1;
        word.error = errno;
    } else {
        folder = child::openOwnedFolder(plan.root, plan.parts, plan.count, plan.homeParts, plan.uid, 0755, true,
                                        word.failure, word.error, word.at);
        word.opened = folder >= 0;
    }
    iovec io{&word, sizeof word};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (folder >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &folder, sizeof folder);
    }
    while (::sendmsg(plan.socket, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::_exit(word.opened ? 0 : 1);
}

// Reaped off the caller's queue: a killed child may take a moment to leave a file system.
void reap(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

LogFolderPtr openCallerLogFolder(const std::string& path, const PeerUser& user, std::string& why) {
    const std::vector<std::string> all = child::componentsOf(path);
    const std::vector<std::string> home = child::componentsOf(user.home);
    if (path.empty() || path[0] != '/' || user.home.empty() || user.home[0] != '/' || home.size() > all.size() ||
        !std::equal(home.begin(), home.end(), all.begin())) {
        why = path + " is not an absolute path below " + user.home;
        return nullptr;
    }
    for (const std::string& c : all) {
        if (c == "." || c == "..") {
            why = path + " holds \".\" or \"..\"";
            return nullptr;
        }
    }
    // Everything the child reads, prepared here.
    const std::string rootHost = fs::resolve("/");
    std::vector<const char*> parts;
    for (const std::string& p : all) parts.push_back(p.c_str());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("socketpair: ") + std::strerror(errno);
        return nullptr;
    }
    fs::Descriptor words(pair[0]), childEnd(pair[1]);
    Plan plan;
    plan.root = rootHost.c_str();
    plan.parts = parts.data();
    plan.count = parts.size();
    plan.homeParts = home.size();
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.groups = user.groups.data();
    plan.groupCount = user.groups.size();
    plan.socket = childEnd.get();
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) runChild(plan);
    childEnd.reset();

    const int ready = child::readableWithin(words.get(), kLongestLogFolderOpen);
    Word word;
    int folder = -1;
    bool read = false;
    if (ready > 0) {
        iovec io{&word, sizeof word};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n;
        while ((n = ::recvmsg(words.get(), &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
        }
        read = n == ssize_t(sizeof word);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) continue;
            int received = -1;
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
            if (folder >= 0) ::close(folder);
            folder = received;
        }
    }
    if (ready == 0) ::kill(pid, SIGKILL);  // our own child, not reaped yet
    reap(pid);
    if (read && word.opened && folder >= 0) return LogFolder::adopt(folder, path, user.uid, user.gid);
    if (folder >= 0) ::close(folder);
    if (ready == 0) {
        why = "the log folder " + path + " did not answer within " + std::to_string(int(kLongestLogFolderOpen)) +
              " seconds: stopped";
    } else if (!read) {
        why = "opening the log folder " + path + " ended without a word";
    } else if (word.identity) {
        why = std::string("cannot take the caller's identity: ") + std::strerror(word.error);
    } else {
        std::string walked;
        for (size_t i = 0; i <= word.at && i < all.size(); ++i) walked += "/" + all[i];
        switch (word.failure) {
        case child::kWalkRoot: why = std::string("the root folder cannot be opened: ") + std::strerror(word.error); break;
        case child::kWalkMake: why = walked + " cannot be made: " + std::strerror(word.error); break;
        case child::kWalkOwner: why = walked + " belongs to another user than " + std::to_string(user.uid); break;
        case child::kWalkNoFolder: why = walked + " is no folder"; break;
        default:
            if (word.error == ELOOP || word.error == ENOTDIR) why = walked + " is no folder (a link?)";
            else why = walked + " cannot be opened: " + std::strerror(word.error);
        }
    }
    return nullptr;
}

}  // namespace telvo::helper
