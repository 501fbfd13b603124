#pragma once
// A python3 stand-in peer (a fake service on a test's private bus) started as the test's child,
// with what it prints on its standard output read until its first line: "ready" once it serves.
// A script that has not said so within a minute is named on standard error and not ready.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/TimeLimit.h"

namespace telvo::testing {

struct ReadyScript {
    pid_t pid = -1;
    bool ready = false;
};

// Runs `python3 script argument` and waits for its first line.
inline ReadyScript startReadyScript(const std::string& script, const std::string& argument) {
    ReadyScript started;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return started;
    started.pid = fork();
    if (started.pid == 0) {
        dup2(out[1], 1);
        execl("/usr/bin/python3", "python3", script.c_str(), argument.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    const std::string line =
        started.pid > 0 ? firstLine(out[0], std::chrono::seconds(60), "python3 " + script) : std::string();
    close(out[0]);
    started.ready = line == "ready";
    return started;
}

}  // namespace telvo::testing
