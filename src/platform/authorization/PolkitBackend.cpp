// pkcheck and pkexec.
#include "platform/authorization/PolkitBackend.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "platform/authorization/ChildProcess.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"

namespace telvo::authorization {

namespace {

std::mutex gCheckMutex;
std::string gPkcheckOverride;
double gCheckTimeLimitOverride = 0;

// pkcheck's own agent fails outright (126) without a terminal to ask on.
bool hasControllingTerminal() {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// The bundle that holds this program ("<bundle>/Contents/MacOS/<name>"), as a host path.
std::string ownBundle() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, size_t(n));
    size_t name = path.find_last_of('/');
    if (name == std::string::npos) return {};
    path.erase(name);
    const std::string tail = "/Contents/MacOS";
    if (path.size() <= tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) return {};
    return path.substr(0, path.size() - tail.size());
}

// pkaction asks polkit and nobody else: one that hangs is stopped like a check that asks nobody.
bool actionKnown(const std::string& action) {
    ChildRun run = runChild({kPkactionPath, "--action-id", action}, false, true, kPolkitCheckTimeLimit);
    if (run.timedOut)
        SystemLog("authorization: pkaction gave no answer about %@ within %d seconds: taken as unknown", action,
                  int(kPolkitCheckTimeLimit));
    return run.started && run.error == 0 && !run.timedOut && exitCodeOf(run.waitStatus) == 0;
}

bool ourActionsKnown() {
    return actionKnown("com.kestro.telvoserver.blesshelper") && actionKnown("com.kestro.telvoserver.uninstall");
}

// On a machine that never had the system, or whose policy is older than one of our actions,
// our actions are missing: the bundle's trampoline is run once, through polkit's stock action,
// to put them (and itself) in place.
OSStatus placePolicyOnce() {
    static std::mutex mutex;
    static bool tried = false;
    static bool known = false;
    static OSStatus outcome = errAuthorizationSuccess;
    std::lock_guard<std::mutex> lock(mutex);
    if (tried || known) return outcome;
    if (access(kPolicyInstallPath, F_OK) == 0 && ourActionsKnown()) {
        known = true;
        return outcome;
    }
    const std::string bundle = ownBundle();
    const std::string trampoline = bundle + "/Contents/Resources/" + kTrampolineFileName;
    if (bundle.empty() || access(trampoline.c_str(), X_OK) != 0) return outcome;
    tried = true;
    SystemLog("authorization: our polkit actions are missing; placing them with %@", trampoline);
    // The trampoline places the policy built into it, and itself; it reads nothing of the bundle.
    ChildRun run = runChild({kPkexecPath, trampoline, "--place-policy"}, false, false);
    if (!run.started || run.error != 0) {
        outcome = errAuthorizationInternal;
    } else if (int code = exitCodeOf(run.waitStatus); code != 0) {
        // pkexec: 126 the dialog was dismissed, 127 not authorised; the trampoline's own 1.
        outcome = code == 126 ? errAuthorizationCanceled : errAuthorizationDenied;
        SystemLog("authorization: the polkit actions were not placed (exit status %d)", code);
    } else {
        // polkitd reads the new file on its own; the answer holds once it knows our action.
        double deadline = platform::Clock::monotonic() + 20;
        while (!ourActionsKnown() && platform::Clock::monotonic() < deadline)
            usleep(50 * 1000);
    }
    return outcome;
}

}  // namespace

void setPolkitCheckForTesting(const std::string& pkcheck, double timeLimit) {
    std::lock_guard<std::mutex> lock(gCheckMutex);
    gPkcheckOverride = pkcheck;
    gCheckTimeLimitOverride = timeLimit;
}

std::string polkitActionFor(const std::string& right) {
    if (right == kAuthorizationRightExecute) return "com.kestro.telvoserver.admin";
    if (right == kSMRightBlessPrivilegedHelper) return "com.kestro.telvoserver.blesshelper";
    if (right == kRightUninstall) return "com.kestro.telvoserver.uninstall";
    return {};
}

OSStatus PolkitBackend::obtain(const Subject& subject, const std::string& right, bool interactionAllowed,
                               bool self) {
    std::string action = polkitActionFor(right);
    if (action.empty()) return errAuthorizationDenied;
    if (self && geteuid() != 0) {
        OSStatus placed = placePolicyOnce();
        if (placed != errAuthorizationSuccess) return placed;
    }
    std::string pkcheck = kPkcheckPath;
    double timeLimit = kPolkitCheckTimeLimit;
    {
        std::lock_guard<std::mutex> lock(gCheckMutex);
        if (!gPkcheckOverride.empty()) pkcheck = gPkcheckOverride;
        if (gCheckTimeLimitOverride > 0) timeLimit = gCheckTimeLimitOverride;
    }
    std::vector<std::string> argv = {pkcheck, "--action-id", action, "--process",
                                     std::to_string(subject.pid) + "," + std::to_string(subject.startTime) + "," +
                                         std::to_string(subject.uid)};
    if (interactionAllowed) {
        argv.push_back("--allow-user-interaction");
        // Without an agent in the session, a process with a terminal is asked there.
        if (self && hasControllingTerminal()) argv.push_back("--enable-internal-agent");
    }
    // Where nobody is asked, polkit's answer is a matter of a moment: a check that hangs is
    // stopped. A dialog waits for its user.
    ChildRun run = runChild(argv, false, true, interactionAllowed ? 0 : timeLimit);
    if (!run.started || (run.error != 0 && !run.timedOut)) {
        std::fprintf(stderr, "authorization: cannot run %s: %s\n", pkcheck.c_str(), std::strerror(run.error));
        return errAuthorizationInternal;
    }
    if (run.timedOut) {
        SystemLog("authorization: polkit gave no answer about %@ for process %d within %d seconds: refused", action,
                  int(subject.pid), int(timeLimit));
        return errAuthorizationTimedOut;
    }
    switch (exitCodeOf(run.waitStatus)) {
        case 0: return errAuthorizationSuccess;
        case 1: return errAuthorizationDenied;
        case 2: return errAuthorizationInteractionNotAllowed;  // needs a user, none may be asked
        case 3: return errAuthorizationCanceled;
        default: return errAuthorizationInternal;  // polkit unreachable, action not installed
    }
}

std::vector<std::string> PolkitBackend::launcherPrefix() const { return {kPkexecPath}; }

OSStatus PolkitBackend::launcherFailure(int waitStatus) const {
    return exitCodeOf(waitStatus) == 126 ? errAuthorizationCanceled : errAuthorizationDenied;
}

}  // namespace telvo::authorization
