#include "platform/launchd/LaunchctlProgram.h"

#include <unistd.h>

#include <mutex>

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
    if (::access(TELVO_INSTALLED_LAUNCHCTL, X_OK) == 0) return TELVO_INSTALLED_LAUNCHCTL;
    return TELVO_BUILD_LAUNCHCTL;
}

void setLaunchctlProgramForTesting(const std::string& path) {
    std::lock_guard lock(gMutex);
    gOverride = path;
}

}  // namespace telvo::launchd
