// Telvo Server: the desktop control application. It shows the daemon's clients, its state and
// versions, and (through its panels) changes the daemon's settings.
#include "app/LeakSuppressions.h"
#include "app/delegate/Startup.h"
#include "platform/codesign/ProtectSelf.h"
#include "platform/process/CleanStart.h"

// Before any library reads its variables: only the allowed environment, started afresh when
// anything else was set.
__attribute__((constructor(101))) static void cleanStart(int argc, char** argv, char** envp) {
    telvo::process::startClean(argc, argv, envp);
}

// Qt's and fontconfig's own process-lifetime allocations are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return telvo::app::kQtLeakSuppressions; }
// With allocation stacks those suppressions can match (see LeakSuppressions.h).
extern "C" const char* __asan_default_options() { return telvo::app::kQtSanitizerOptions; }

int main(int argc, char** argv) {
    // A signed program protects itself before anything else.
    telvo::codesign::protectSelf();
    return telvo::app::runApplication(argc, argv);
}
