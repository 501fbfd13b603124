#pragma once
// Who is at the machine's console: the user of the active session on the graphical seat
// ("seat0"), from logind's state files, or (without logind) from the login records of the
// X displays. None while a login screen holds the seat or nobody is logged in there.
#include <optional>
#include <string>

namespace telvo::host {

// `root` is the folder the system's "/run" and "/var/run" are found under ("/" on the machine,
// a fixture tree in tests).
std::optional<std::string> consoleUser(const std::string& root = "/");

}  // namespace telvo::host
