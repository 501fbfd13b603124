#pragma once
// A python3 stand-in peer (a fake service on a test's private bus) started as the test's child,
// with what it prints on its standard output read until its first line: "ready" once it serves.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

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
    std::string line;
    char c;
    while (started.pid > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    started.ready = line == "ready";
    return started;
}

}  // namespace telvo::testing
