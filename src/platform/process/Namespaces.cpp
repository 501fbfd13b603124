// Comparing a process's user and pid namespaces with this process's own.
#include "platform/process/Namespaces.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/host/ProcRoot.h"

namespace telvo::process {

int openProcessFolder(pid_t pid) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::open(host::ProcRoot::path("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool sharesOwnNamespaces(int processFolder, std::string& why) {
    for (const char* kind : {"user", "pid"}) {
        const std::string entry = std::string("ns/") + kind;
        struct stat own{}, theirs{};
        // The links lead to the namespaces themselves: the same one has the same device and inode.
        if (::stat(("/proc/self/" + entry).c_str(), &own) != 0) {
            why = "cannot read this process's " + std::string(kind) + " namespace: " + std::strerror(errno);
            return false;
        }
        if (::fstatat(processFolder, entry.c_str(), &theirs, 0) != 0) {
            why = "cannot read the process's " + std::string(kind) + " namespace: " + std::strerror(errno);
            return false;
        }
        if (own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino) {
            why = "the process runs in another " + std::string(kind) + " namespace";
            return false;
        }
    }
    return true;
}

}  // namespace telvo::process
