#pragma once
// A shell command's standard output, for tests that read what a script or a tool printed; the
// command is time-limited (support/TimeLimit.h).
#include <chrono>
#include <string>
#include <utility>

#include "support/TimeLimit.h"

namespace telvo::testing {

// Runs `command` with /bin/sh; its output, and in `status` its wait status (-1 when it could not
// be started or was cut off at `limit`, which is then named on standard error).
inline std::string commandOutput(const std::string& command, int& status,
                                 std::chrono::milliseconds limit = kCommandLimit) {
    CommandRun run = runCommand(command, limit);
    status = run.cutOff ? -1 : run.status;
    return std::move(run.output);
}

// The same, its status not wanted.
inline std::string commandOutput(const std::string& command, std::chrono::milliseconds limit = kCommandLimit) {
    int status = 0;
    return commandOutput(command, status, limit);
}

}  // namespace telvo::testing
