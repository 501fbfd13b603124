#pragma once
// A signed program's clean start: before any library reads its variables, the program keeps
// only the environment a desktop session needs (an allow-list, PATH fixed, plus the sockets the
// launcher hands over: LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES) and, when anything
// else was set, executes itself again through the descriptor of its own executable, so that no
// library loads code or configuration a user named (OPENSSL_CONF, QT_PLUGIN_PATH, GCONV_PATH,
// LD_PRELOAD, ...) and /proc/<pid>/environ shows the environment it really runs with.
//
// Each signed program calls it from a constructor of the highest priority in its main file:
//     __attribute__((constructor(101))) static void cleanStart(int argc, char** argv, char** envp) {
//         telvo::process::startClean(argc, argv, envp);
//     }
#include <string>
#include <string_view>
#include <vector>

namespace telvo::process {

// The PATH a clean start sets, whatever was given.
inline constexpr const char* kCleanPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a clean start keeps of an environment ("NAME=value" entries), in its order: the first
// entry of each allowed name whose value is acceptable, with PATH set to kCleanPath (added at
// the end when missing). Applied to its own result it answers that result again.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& environment);

// True for an entry ("NAME=value", or a bare name) that names code or configuration for a
// library or the loader to load: LD_*, OPENSSL_*, QT_*PLUGIN*, QT_STYLE_OVERRIDE, QT_IM_MODULE,
// QT_QPA_PLATFORMTHEME, GCONV_PATH, GIO_*, GTK*. The process check refuses a caller that
// carries one.
bool isLoaderVariable(std::string_view entry);

// Answers when the environment is clean; otherwise executes /proc/self/exe's file again with
// the same arguments and the clean environment. Should that fail, it cleans this process's
// environment in place, says so on standard error, and answers.
void startClean(int argc, char** argv, char** envp);

}  // namespace telvo::process
