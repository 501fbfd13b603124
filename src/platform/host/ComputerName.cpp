/*
 * Picks a name to show for the machine. It takes the non-empty PRETTY_HOSTNAME from
 * "/etc/machine-info", read through the file-system root with a 64 KiB cap. Otherwise it takes
 * ProcessIdentity's host name, and gives none when that is empty or "(none)".
 */
#include "platform/host/ComputerName.h"

#include "platform/fs/Root.h"
#include "platform/host/EnvironmentFile.h"
#include "platform/process/ProcessIdentity.h"

namespace telvo::host {

std::optional<std::string> prettyHostName() {
    std::string text;
    if (!fs::readFile("/etc/machine-info", text, 64 * 1024)) return std::nullopt;
    auto values = parseEnvironmentFile(text);
    auto it = values.find("PRETTY_HOSTNAME");
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::optional<std::string> computerName() {
    if (auto pretty = prettyHostName()) return pretty;
    std::string host = platform::ProcessIdentity::hostName();
    if (host.empty() || host == "(none)") return std::nullopt;
    return host;
}

}  // namespace telvo::host
