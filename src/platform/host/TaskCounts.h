#pragma once
// The machine's task and thread counts, the stand-in for the processor set's load record:
// tasks are the processes (the numeric entries of /proc, as the process sampler last listed
// them if that was less than a second ago), threads the kernel's scheduling entities (the
// total of "running/total" in /proc/loadavg).
#include <string>

#include "platform/host/KeptFile.h"

namespace telvo::host {

class TaskCountReader {
public:
    // False when /proc cannot be listed; `tasks` is then left as it was.
    bool readTasks(int& tasks);
    // False when /proc/loadavg cannot be read or has no "running/total" field.
    bool readThreads(int& threads);

private:
    KeptFile loadavg_{"/proc/loadavg"};
};

}  // namespace telvo::host
