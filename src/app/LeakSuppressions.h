#pragma once
// LeakSanitizer suppressions for the Qt programs, kept narrow: LeakSanitizer matches a line
// against every frame of an allocation's stack, so a whole Qt library listed here would also
// hide a leak of ours made inside a Qt callback. Listed are only the libraries our code never
// calls into: Qt's D-Bus thread (its session-bus connection, kept for the life of the process,
// which libdbus allocates below it; these programs reach libdbus only through Qt) and
// fontconfig's caches. A program opts in by answering LeakSanitizer's hook:
//   extern "C" const char* __lsan_default_suppressions() { return telvo::app::kQtLeakSuppressions; }
// and AddressSanitizer's, for the options below:
//   extern "C" const char* __asan_default_options() { return telvo::app::kQtSanitizerOptions; }
namespace telvo::app {

inline constexpr const char* kQtLeakSuppressions =
    "leak:libQt6DBus.so\n"
    "leak:libdbus-1.so\n"
    "leak:libfontconfig.so\n";

// Allocation stacks taken by the full unwinder. Qt's libraries are built without frame
// pointers, so the fast one stops at the first Qt frame, below any frame a line above could
// match: the data of Qt D-Bus's thread, allocated in libQt6Core beneath libQt6DBus, is left
// behind at exit whenever libQt6Core's finalizer runs before that thread's own end (Qt ends it
// at exit and waits only for its event loop), and was then reported as a leak of ours. The
// options given in ASAN_OPTIONS still apply over these.
inline constexpr const char* kQtSanitizerOptions = "fast_unwind_on_malloc=0";

}  // namespace telvo::app
