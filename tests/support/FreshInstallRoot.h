#pragma once
// What every end-to-end install test needs around a fresh file-system root, in one place: this
// process in network and mount namespaces of its own (loopback only, the system bus hidden),
// a real user made with useradd whose home is inside the root, and the maker's test anchor in
// the root's anchor store, as root's.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "support/TimeLimit.h"

namespace telvo::testing {

// The namespaces (and working folder) this process had before it first entered private ones,
// held open to go back to; -1 while it is in the machine's own.
struct OriginalNamespaces {
    int mount = -1, network = -1, folder = -1;
};
inline OriginalNamespaces& originalNamespaces() {
    static OriginalNamespaces original;
    return original;
}

// Back in the namespaces this process had before enterPrivateNetworkAndBus() (nothing to do
// when it never entered them): what a test mounted in its private ones (the bus folder, a
// private polkit's actions and "/usr/libexec") is not seen by the next test that this process
// runs, which would otherwise start from them. False with `why` set when the way back failed.
inline bool leavePrivateNetworkAndBus(std::string& why) {
    OriginalNamespaces& original = originalNamespaces();
    if (original.mount < 0) return true;
    bool back = true;
    if (::setns(original.mount, CLONE_NEWNS) != 0 || ::setns(original.network, CLONE_NEWNET) != 0) {
        why = std::string("cannot return to the machine's namespaces: ") + std::strerror(errno);
        back = false;
    } else if (::fchdir(original.folder) != 0) {
        // Entering a mount namespace moves the working folder to its root.
        why = std::string("cannot return to the working folder: ") + std::strerror(errno);
        back = false;
    }
    ::close(original.mount);
    ::close(original.network);
    ::close(original.folder);
    original = OriginalNamespaces{};
    return back;
}

// This process (and what it starts) in a network namespace with only loopback up, and a mount
// namespace where the system bus is an empty folder, until leavePrivateNetworkAndBus().
inline bool enterPrivateNetworkAndBus(std::string& why) {
    OriginalNamespaces& original = originalNamespaces();
    if (original.mount < 0) {
        original.mount = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        original.network = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        original.folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (original.mount < 0 || original.network < 0 || original.folder < 0) {
            why = std::string("cannot keep this process's namespaces to return to: ") + std::strerror(errno);
            for (int fd : {original.mount, original.network, original.folder})
                if (fd >= 0) ::close(fd);
            original = OriginalNamespaces{};
            return false;
        }
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = std::string("cannot make network and mount namespaces: ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (std::filesystem::exists("/run/dbus") && ::mount("tmpfs", "/run/dbus", "tmpfs", 0, "size=64k") != 0)) {
        why = std::string("cannot hide the system bus: ") + std::strerror(errno);
        return false;
    }
    if (telvo::testing::runShell("ip link set lo up") != 0) {
        why = "cannot bring loopback up in the new network namespace";
        return false;
    }
    return true;
}

// A user "tvs<n>" whose home is "/Users/<name>" inside the root (made by useradd -m); false
// when useradd failed. The caller removes it with removeTestUser().
struct TestUser {
    std::string name, home;  // home: the logical path
    uid_t uid = 0;
    gid_t gid = 0;
};
inline bool makeTestUser(const std::string& root, TestUser& user) {
    std::random_device random;
    user.name = "tvs" + std::to_string(random() % 1000000);
    user.home = "/Users/" + user.name;
    std::filesystem::create_directories(root + "/Users");
    if (telvo::testing::runShell("useradd -m -d '" + root + user.home + "' " + user.name + " >/dev/null 2>&1") != 0) return false;
    struct passwd* pw = ::getpwnam(user.name.c_str());
    if (!pw) return false;
    user.uid = pw->pw_uid;
    user.gid = pw->pw_gid;
    return true;
}
inline void removeTestUser(const TestUser& user) {
    if (!user.name.empty()) telvo::testing::runShell("userdel " + user.name + " >/dev/null 2>&1");
}

// The anchor PEM as "/etc/telvo/codesign/anchors/maker.pem" of the root, every folder on the
// way root's and 0755, the file 0644.
inline bool installMakersAnchor(const std::string& root, const std::string& anchorPem) {
    const std::string anchors = root + "/etc/telvo/codesign/anchors";
    std::filesystem::create_directories(anchors);
    return telvo::testing::runShell(("cp '" + anchorPem + "' '" + anchors + "/maker.pem' && chmod 755 '" + root + "/etc' '" + root +
                        "/etc/telvo' '" + root + "/etc/telvo/codesign' '" + anchors + "' && chmod 644 '" + anchors +
                        "/maker.pem'")) == 0;
}

}  // namespace telvo::testing
