#pragma once
// When pppd brought a ppp link up, from the pid file it writes as it makes the interface
// ("/run/<interface>.pid", on older systems "/var/run/<interface>.pid", under host::ProcRoot):
// the file's modification time, believed only while the pppd it names still runs.
#include <optional>
#include <string>

namespace telvo::netstate {

// Seconds since boot (platform::Clock::sinceBoot's scale) at which pppd made `interfaceName`;
// none when there is no such pid file, its process is gone or is no pppd, or its time lies
// before this boot.
std::optional<double> pppdConnectTime(const std::string& interfaceName);

}  // namespace telvo::netstate
