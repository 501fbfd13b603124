#include "platform/launchd/LaunchctlProgram.h"

#include <unistd.h>

#include <mutex>

#include "platform/fs/Root.h"

namespace telvo::launchd {

namespace {

std::mutex gMutex;
std::string gOverride;

}  // namespace

std::string launchctlProgram() {
    {
        std::lock_guard lock(gMutex);
        if (!gOverride.empty()) return gOverride;
    }
    // Installed on the file-system root in use: a test's root holds its own copy, which its
    // users reach wherever the build lies.
    const std::string installed = fs::resolve(TELVO_INSTALLED_LAUNCHCTL);
    if (::access(installed.c_str(), X_OK) == 0) return installed;
    return TELVO_BUILD_LAUNCHCTL;
}

void setLaunchctlProgramForTesting(const std::string& path) {
    std::lock_guard lock(gMutex);
    gOverride = path;
}

}  // namespace telvo::launchd
