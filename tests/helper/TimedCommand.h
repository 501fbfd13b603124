#pragma once
// A shell command of the helper's tests, run with a time limit: `timeout -k 10 <seconds>` around
// /bin/sh, its wait status returned as std::system returns it; a command cut off at its limit
// is named on the test's error output.
#include <sys/wait.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace telvo::helper {

// `text` as one word of the shell, between single quotes.
inline std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

inline int timedSystem(const std::string& command, int seconds = 300) {
    const int status =
        std::system(("timeout -k 10 " + std::to_string(seconds) + " /bin/sh -c " + shellWord(command)).c_str());
    // timeout's own statuses for a command it stopped (TERM, then KILL).
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 124 || WEXITSTATUS(status) == 137))
        std::cerr << "cut off after " << seconds << " s: " << command << "\n";
    return status;
}

}  // namespace telvo::helper
