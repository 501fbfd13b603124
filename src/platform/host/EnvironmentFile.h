#pragma once
// The assignments of an environment-style file ("/etc/machine-info", "/etc/os-release") read
// as systemd reads them: shell-like quoting with single and double quotes, backslash escapes
// and line continuations, comments from "#" or ";" at a line's start; a later assignment of
// a key replaces an earlier one; a value still open at the file's end (a quote never closed,
// a last backslash) is kept as far as it goes.
#include <map>
#include <string>

namespace telvo::host {

std::map<std::string, std::string> parseEnvironmentFile(const std::string& text);

}  // namespace telvo::host
