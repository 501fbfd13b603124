// The connect time of a ppp link from pppd's pid file.
#include "platform/netstate/PppdPidFile.h"

#include <sys/stat.h>

#include <string_view>

#include "platform/host/ProcFile.h"
#include "platform/host/ProcRoot.h"
#include "platform/time/Clock.h"

namespace telvo::netstate {

namespace {

// The pid on the file's first line; 0 when it holds none.
uint64_t pidIn(const std::string& text) {
    std::string_view view(text);
    uint64_t pid = 0;
    if (!host::parseUnsigned(view, pid)) return 0;
    return pid;
}

bool runsPppd(uint64_t pid, std::string& buffer) {
    if (pid == 0 || pid > 0x7fffffff) return false;
    if (!host::readProcFile("/proc/" + std::to_string(pid) + "/comm", buffer)) return false;
    return std::string_view(buffer).substr(0, buffer.find('\n')) == "pppd";
}

}  // namespace

std::optional<double> pppdConnectTime(const std::string& interfaceName) {
    if (interfaceName.empty() || interfaceName.find('/') != std::string::npos || interfaceName[0] == '.')
        return std::nullopt;
    std::string buffer;
    for (const char* folder : {"/run/", "/var/run/"}) {
        const std::string path = folder + interfaceName + ".pid";
        struct stat st;
        if (::stat(host::ProcRoot::path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!host::readProcFile(path, buffer) || !runsPppd(pidIn(buffer), buffer)) continue;
        const double written = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        double age = platform::Clock::now() - written;
        if (age < 0) age = 0;  // written "later" than now: the wall clock was set back since
        const double sinceBoot = platform::Clock::sinceBoot();
        if (age > sinceBoot) return std::nullopt;  // left from before this boot
        return sinceBoot - age;
    }
    return std::nullopt;
}

}  // namespace telvo::netstate
