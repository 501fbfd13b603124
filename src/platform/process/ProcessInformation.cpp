#include "platform/process/ProcessInformation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/bundle/MainBundle.h"
#include "platform/fs/Root.h"
#include "platform/host/ProcFile.h"
#include "platform/host/ProcRoot.h"
#include "platform/values/PropertyList.h"

namespace telvo::process {

namespace {

constexpr size_t kInfoLimit = size_t(1) << 20;

std::string procFile(pid_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// The Tgid line of /proc/<pid>/status: the process a task id belongs to; -1 when unreadable.
pid_t threadGroupOf(pid_t pid) {
    std::string status;
    if (!host::readProcFile(procFile(pid, "status"), status)) return -1;
    const size_t at = status.find("\nTgid:");
    if (at == std::string::npos) return -1;
    return pid_t(std::strtol(status.c_str() + at + 6, nullptr, 10));
}

// A host file read as a regular file without following a link at its own name, without
// blocking on a pipe; false for anything else or beyond the limit.
bool readRegularFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fs::readDescriptor(fd, out, kInfoLimit);
    ::close(fd);
    return ok;
}

void copyText(const Value& from, const char* key, Value& to) {
    const Value& v = from[key];
    if (v.isString()) to.set(key, v);
}

}  // namespace

Value processInformation(pid_t pid) {
    if (pid <= 0) return Value();
    // A task of a process answers under /proc too, but it is no process.
    if (threadGroupOf(pid) != pid) return Value();
    std::string command;
    if (!host::readProcFile(procFile(pid, "comm"), command)) return Value();
    while (!command.empty() && command.back() == '\n') command.pop_back();

    Value info(ValueDictionary{});
    info.set("pid", Value(int64_t(pid)));
    info.set("CFBundleName", Value(command));

    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(host::ProcRoot::path(procFile(pid, "exe")).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return info;
    std::string executable(buffer, size_t(n));
    const std::string deleted = " (deleted)";
    if (executable.size() > deleted.size() && executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0)
        executable.resize(executable.size() - deleted.size());
    info.set("CFBundleExecutable", Value(executable));

    const std::string bundle = bundle::MainBundle::bundleOfExecutable(executable);
    if (bundle.empty()) return info;
    info.set("BundlePath", Value(bundle));
    std::string text;
    if (!readRegularFile(bundle + "/Contents/Info.plist", text)) return info;
    const Value plist = plist::parse(text);
    if (!plist.isDictionary()) return info;
    copyText(plist, "CFBundleName", info);
    copyText(plist, "CFBundleIdentifier", info);
    copyText(plist, "CFBundleVersion", info);
    return info;
}

}  // namespace telvo::process
