// The allow-list of a signed program's environment and the one re-execution that applies it.
// startClean runs from a constructor before the program's other static objects exist: it uses
// nothing here but constant tables.
#include "platform/process/CleanStart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TELVO_CLEAN_START_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TELVO_CLEAN_START_SANITIZED 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TELVO_CLEAN_START_THREAD_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TELVO_CLEAN_START_THREAD_SANITIZED 1
#endif

namespace telvo::process {

namespace {

// Kept as they are.
constexpr const char* kKept[] = {
    "HOME", "USER", "LOGNAME", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
    "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "TMPDIR",
    // The project's own settings.
    "TELVO_ROOT", "TELVO_APP_BUNDLE", "TELVO_OS_VERSION", "TELVO_AGENT_FIRST_CHECK", "TELVO_NETSTATE_FILE",
    "TELVO_SCRIPTED_ACTIONS", "TELVO_TEST_CLOCK_OFFSET_FILE",
#ifdef TELVO_CLEAN_START_SANITIZED
    // A sanitizer build's runtime reads its options before any of this runs; the tests set them.
    "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
#endif
#ifdef TELVO_CLEAN_START_THREAD_SANITIZED
    // The thread sanitizer's, with the suppressions the tests name.
    "TSAN_OPTIONS",
#endif
};

// Prefixes of names a library obeys to load code or configuration.
constexpr const char* kLoaderPrefixes[] = {"LD_", "OPENSSL_", "GIO_", "GTK"};
constexpr const char* kLoaderNames[] = {"QT_STYLE_OVERRIDE", "QT_IM_MODULE", "QT_QPA_PLATFORMTHEME", "GCONV_PATH"};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only these characters, and at least one when `nonEmpty`.
bool madeOf(std::string_view value, std::string_view extra, bool nonEmpty) {
    if (nonEmpty && value.empty()) return false;
    for (char c : value) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Whether an entry of this name and value is kept (PATH is handled by the caller).
bool kept(std::string_view name, std::string_view value) {
    if (isLoaderVariable(name)) return false;
    // Locales by name only ("en_US.UTF-8", "de_DE@euro", "C"): a name with a "/" is a folder
    // of locale data the C library would read.
    if (name == "LANG" || startsWith(name, "LC_")) return madeOf(value, ".@", false);
    // The preferred languages, read for the order of localisations ("de:en").
    if (name == "LANGUAGE") return madeOf(value, ".@:", false);
    // The platform plug-in by its plain name ("offscreen", "xcb"), without options.
    if (name == "QT_QPA_PLATFORM") return madeOf(value, "", true);
    // The sockets the launcher hands a job with services (they stay open across the new
    // start, which keeps the process id LISTEN_PID names).
    if (name == "LISTEN_PID" || name == "LISTEN_FDS")
        return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
    if (name == "LISTEN_FDNAMES") return madeOf(value, ".:", false);
    for (const char* k : kKept)
        if (name == k) return true;
    return false;
}

}  // namespace

bool isLoaderVariable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const char* prefix : kLoaderPrefixes)
        if (startsWith(name, prefix)) return true;
    for (const char* n : kLoaderNames)
        if (name == n) return true;
    // QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH, QT_QPA_GENERIC_PLUGINS, ...
    return startsWith(name, "QT_") && name.find("PLUGIN", 3) != std::string_view::npos;
}

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& environment) {
    std::vector<std::string> out;
    std::vector<std::string_view> seen;
    bool havePath = false;
    for (const std::string& entry : environment) {
        const size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        const std::string_view name = std::string_view(entry).substr(0, equals);
        bool again = false;
        for (std::string_view s : seen) again = again || s == name;
        if (again) continue;
        seen.push_back(name);
        if (name == "PATH") {
            out.push_back(std::string("PATH=") + kCleanPath);
            havePath = true;
        } else if (kept(name, std::string_view(entry).substr(equals + 1))) {
            out.push_back(entry);
        }
    }
    if (!havePath) out.push_back(std::string("PATH=") + kCleanPath);
    return out;
}

void startClean(int argc, char** argv, char** envp) {
    std::vector<std::string> given;
    for (char** e = envp; e && *e; ++e) given.emplace_back(*e);
    const std::vector<std::string> clean = cleanEnvironment(given);
    if (clean == given) return;
    std::vector<char*> cleanPointers;
    for (const std::string& entry : clean) cleanPointers.push_back(const_cast<char*>(entry.c_str()));
    cleanPointers.push_back(nullptr);
    std::vector<char*> arguments;
    for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.push_back(argv[i]);
    if (arguments.empty()) arguments.push_back(const_cast<char*>("telvo"));
    arguments.push_back(nullptr);
    // The file this process runs, opened once (as a path: a program its user may run but not
    // read starts again too): nobody can put another program under its name meanwhile.
    const int self = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    if (self >= 0) {
        ::fexecve(self, arguments.data(), cleanPointers.data());
        const int error = errno;
        ::close(self);
        errno = error;
    }
    const int error = errno;
    ::clearenv();
    for (const std::string& entry : clean) {
        const size_t equals = entry.find('=');
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
    std::fprintf(stderr, "%s: cannot start again with a clean environment (%s); cleaned it in place\n",
                 arguments[0], std::strerror(error));
}

}  // namespace telvo::process
