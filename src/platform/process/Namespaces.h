#pragma once
// Whether another process lives in this process's own user and pid namespaces. Inside a user
// namespace of its own, a user holds every capability over what runs there (tracing a program
// that made itself non-dumpable, naming another process in SCM_CREDENTIALS), so root believes
// no caller from another one. The other process is read through its /proc/<pid> folder, opened
// once by the caller while that process was pinned.
#include <sys/types.h>

#include <string>

namespace telvo::process {

// /proc/<pid> as a directory descriptor (close-on-exec), or -1 with errno.
int openProcessFolder(pid_t pid);

// True when ns/user and ns/pid below `processFolder` are this process's own; false with `why`
// ("it runs in another user namespace", or why they cannot be read).
bool sharesOwnNamespaces(int processFolder, std::string& why);

}  // namespace telvo::process
