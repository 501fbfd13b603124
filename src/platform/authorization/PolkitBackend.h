#pragma once
// The desktop backend: polkit answers through pkcheck, and pkexec starts the trampoline as
// root after polkit authorised the calling process for our action.
#include "platform/authorization/Backend.h"

namespace telvo::authorization {

// Our polkit action for a right, empty for a right we do not know.
std::string polkitActionFor(const std::string& right);

class PolkitBackend : public Backend {
public:
    OSStatus obtain(const Subject& subject, const std::string& right, bool interactionAllowed, bool self) override;
    std::vector<std::string> launcherPrefix() const override;
    // pkexec: 126 the dialog was dismissed, anything else not authorised.
    OSStatus launcherFailure(int waitStatus) const override;
};

constexpr const char* kPkcheckPath = "/usr/bin/pkcheck";
constexpr const char* kPkexecPath = "/usr/bin/pkexec";
constexpr const char* kPkactionPath = "/usr/bin/pkaction";
// A check that asks nobody (a service's about its caller) is stopped after this long, like
// every program root runs: the right is refused
// (errAuthorizationTimedOut) and the system log says so.
constexpr double kPolkitCheckTimeLimit = 60;
// Tests: another pkcheck program and time limit; an empty path and 0 restore the defaults.
void setPolkitCheckForTesting(const std::string& pkcheck, double timeLimit);

}  // namespace telvo::authorization
