#pragma once
// Runs a program by argument vector (no search, no shell) and waits for it: standard input on
// /dev/null, no descriptor of this process but the standard three, every signal at its default
// and none blocked; the environment inherited or exactly the one given; standard output
// optionally read back.
#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace telvo::process {

struct RunOptions {
    // When set, the child gets exactly these "NAME=value" entries; otherwise this process's.
    const std::vector<std::string>* environment = nullptr;
    // Standard output and error on /dev/null (otherwise this process's, or `output`).
    bool discardOutput = false;
    // When set, standard output is appended here, at most `outputLimit` bytes.
    std::string* output = nullptr;
    size_t outputLimit = size_t(64) << 20;
    // When above 0: the program is killed (SIGKILL) once it ran that many seconds, the reading
    // of its output included; output still open then (held by a program it left behind, say)
    // is no longer read, and the run counts as timed out even when the program itself ended.
    // Such a program leads a process group of its own (outside the terminal's job control),
    // and the cut-off kills that whole group: what it started goes with it.
    double timeLimit = 0;
};

struct RunResult {
    bool started = false;       // the program was executed
    bool exited = false;        // it ended by exit(): `status` is its exit status
    int status = -1;
    int signal = 0;             // the signal that ended it, when it did not exit
    bool outputTooLong = false; // it wrote more than `outputLimit` (the rest was read and dropped)
    bool timedOut = false;      // cut off at its time limit (killed, its output maybe incomplete)

    // The exit status; -1 when it did not start, did not exit, wrote too much or was cut off.
    int exitStatus() const { return started && exited && !outputTooLong && !timedOut ? status : -1; }
    // The exit status, 128 + the signal that ended it, or -1 when it did not start (or exited
    // but was cut off all the same, its output still open at the limit).
    int exitOrSignalStatus() const {
        return !started ? -1 : exited ? (timedOut ? -1 : status) : signal ? 128 + signal : -1;
    }
};

RunResult runAndWait(const std::vector<std::string>& argv, const RunOptions& options = {});

// Whether the child `pid` ended within `seconds`; it is left for the caller to reap.
bool waitForExitAtMost(pid_t pid, double seconds);

// Reads `fd` to its end, handing every piece read to `take`, for at most `seconds` (with no limit
// when 0 or below). False when the time ran out before the end.
bool readToEndAtMost(int fd, double seconds, const std::function<void(const char*, size_t)>& take);

// The environment of a tool run on the root side: nothing of the caller's reaches it but the
// file-system root ("PATH" of the system folders, "LC_ALL=C", "TELVO_ROOT").
std::vector<std::string> toolEnvironment();
// runAndWait with that environment (and the time limit, when above 0).
RunResult runWithToolEnvironment(const std::vector<std::string>& argv, double timeLimit = 0);

}  // namespace telvo::process
