#pragma once
// The information dictionary of a running process, as the desktop's process manager gives it:
//   "pid"                 the process id (a number)
//   "CFBundleName"        the bundle's name when the program runs from an application bundle
//                         ("<name>.app/Contents/MacOS/<program>") that names itself, else the
//                         process's command name as the kernel keeps it (at most 15 bytes)
//   "CFBundleExecutable"  the path of its executable, when it may be read (another user's
//                         process needs root)
//   "BundlePath", "CFBundleIdentifier", "CFBundleVersion"
//                         for a program in a bundle: the bundle's folder and the texts of its
//                         Info.plist (each only when present as a text)
// The Info.plist is read only as a regular file of at most 1 MiB reached without a link at
// its own name; a bundle whose Info.plist cannot be read so gives "BundlePath" alone.
#include <sys/types.h>

#include "platform/values/Value.h"

namespace telvo::process {

// Null when no process has that id (a thread's id included) or it cannot be read.
Value processInformation(pid_t pid);

}  // namespace telvo::process
