#pragma once
// The process the system launcher runs for a job, as the launcher itself lists it: the one
// process a "kill" step may stop (never every process of a name, which any user can start).
#include <sys/types.h>
#include <string>

namespace telvo::helper {

// The daemon's job and the program name the install list's "kill" names.
constexpr const char* kDaemonJobLabel = "com.kestro.telvoserverdaemon";
constexpr const char* kDaemonProgramName = "TelvoServerDaemon";
constexpr const char* kDaemonJobFile = "/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist";

// The pid the system launcher lists for the job; 0 when it runs none (or cannot be asked).
pid_t launchedJobPid(const std::string& label);

// Whether the system launcher has the job loaded (false when it cannot be asked).
bool launchedJobLoaded(const std::string& label);
// Whether the launcher lists a process for the job that has not ended (one that ended and that
// the launcher has not yet reaped does not run).
bool launchedJobRuns(const std::string& label);

// Stops the job's process with SIGTERM, held by a process descriptor taken while the launcher
// still listed it, and waits up to `seconds` for it to end. True when none runs afterwards.
bool stopLaunchedJob(const std::string& label, double seconds, std::string& why);

}  // namespace telvo::helper
