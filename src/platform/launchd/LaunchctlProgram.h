#pragma once
// Where the client of our job launcher lies: installed beside the launcher (under the
// file-system root in use), or the one of this build.
#include <string>

namespace telvo::launchd {

std::string launchctlProgram();
// Tests point it at another program; an empty path restores it.
void setLaunchctlProgramForTesting(const std::string& path);

}  // namespace telvo::launchd
