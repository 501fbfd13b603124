#pragma once
// The name a user gave this machine: the pretty host name systemd-hostnamed keeps
// (PRETTY_HOSTNAME in "/etc/machine-info"), else the kernel's host name.
#include <optional>
#include <string>

namespace telvo::host {

// PRETTY_HOSTNAME of "/etc/machine-info"; none when the file or the value is missing or empty.
std::optional<std::string> prettyHostName();
// The pretty host name, else the host name; none when neither is set (the kernel says
// "(none)" for a host name never set).
std::optional<std::string> computerName();

}  // namespace telvo::host
