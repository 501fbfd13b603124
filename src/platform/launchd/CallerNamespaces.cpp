// The namespace check of a pinned control client, read through its /proc folder.
#include "platform/launchd/CallerNamespaces.h"

#include <unistd.h>

#include <cerrno>

#include "platform/process/Namespaces.h"

namespace telvo::launchd {

ErrorPtr checkCallerNamespaces(const xpc::PeerCredentials& caller) {
    if (!caller.pidfd || !caller.pidfd->valid()) return makeError("launchd", ESRCH, "the caller could not be pinned");
    const int folder = process::openProcessFolder(caller.pidfd->pid());
    // Opened while the pinned process still ran: the folder is that process's.
    if (folder < 0 || !caller.alive()) {
        if (folder >= 0) ::close(folder);
        return makeError("launchd", ESRCH, "the caller's process is gone");
    }
    std::string why;
    const bool same = process::sharesOwnNamespaces(folder, why);
    ::close(folder);
    if (!same) return makeError("launchd", EPERM, "the caller is refused: " + why + " than the launcher's");
    return nullptr;
}

}  // namespace telvo::launchd
