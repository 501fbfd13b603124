// What a signed program keeps of the environment it is started with, and which variables the
// process check takes as a library's loading of its owner's code or configuration.
#include "platform/process/CleanStart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// True in an AddressSanitizer build. GCC reports this through __SANITIZE_ADDRESS__ and Clang
// through __has_feature. It decides whether the ASAN, UBSAN and LSAN option variables are expected
// to survive cleaning.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
// The same detection for ThreadSanitizer, which decides only whether TSAN_OPTIONS is kept.
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif

namespace telvo::process {
namespace {

// The one PATH entry a cleaned environment carries, whatever PATH it was given. Each case below
// passes it along, so every expected result ends with it.
const std::string kPath = std::string("PATH=") + kCleanPath;

// Each entry is cleaned on its own together with kPath. A kept entry yields {entry, kPath} in that
// order, and a dropped one yields {kPath} alone. A known name is not enough to be kept:
// LISTEN_FDS=1;x, an empty LISTEN_PID, a LANG that is a path and a QT_QPA_PLATFORM with options
// are all dropped, so values are checked as well as names.
TEST(CleanStartTest, KeepsTheSessionsVariablesAndDropsEverythingElse) {
    struct Case {
        std::string entry;
        bool kept;
    } cases[] = {
        {"HOME=/home/ann", true},
        {"USER=ann", true},
        {"LOGNAME=ann", true},
        {"LANG=de_DE.UTF-8", true},
        {"LC_ALL=C", true},
        {"LC_MESSAGES=sr_RS@latin", true},
        {"LANGUAGE=de:en_GB", true},
        {"DISPLAY=:0", true},
        {"XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.ABC", true},
        {"WAYLAND_DISPLAY=wayland-0", true},
        {"XDG_RUNTIME_DIR=/run/user/1000", true},
        {"XDG_SESSION_TYPE=wayland", true},
        {"XDG_CURRENT_DESKTOP=GNOME", true},
        {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", true},
        {"TMPDIR=/tmp/ann", true},
        {"QT_QPA_PLATFORM=offscreen", true},
        {"TELVO_ROOT=/srv/root", true},
        {"TELVO_APP_BUNDLE=/srv/bundle", true},
        {"TELVO_OS_VERSION=10.7.5", true},
        {"TELVO_AGENT_FIRST_CHECK=0.5", true},
        {"TELVO_NETSTATE_FILE=/nonexistent", true},
        {"TELVO_SCRIPTED_ACTIONS=/tmp/actions", true},
        {"TELVO_TEST_CLOCK_OFFSET_FILE=/tmp/offset", true},
        // The sockets the launcher hands a job.
        {"LISTEN_PID=4711", true},
        {"LISTEN_FDS=1", true},
        {"LISTEN_FDNAMES=KESTRO1234.com.kestro.telvo.server.agent", true},
        {"LISTEN_FDS=1;x", false},
        {"LISTEN_PID=", false},
        {"LISTEN_FDNAMES=/home/ann", false},
        // The sanitizer runtime's options, in a sanitizer build only.
        {"ASAN_OPTIONS=detect_leaks=1", kSanitized},
        {"UBSAN_OPTIONS=print_stacktrace=1", kSanitized},
        {"LSAN_OPTIONS=suppressions=/tmp/lsan.supp", kSanitized},
        {"TSAN_OPTIONS=suppressions=/tmp/tsan.supp", kThreadSanitized},
        // What libraries obey to load code or configuration.
        {"OPENSSL_CONF=/home/ann/openssl.cnf", false},
        {"OPENSSL_MODULES=/home/ann/ossl-modules", false},
        {"QT_PLUGIN_PATH=/home/ann/plugins", false},
        {"QT_QPA_PLATFORM_PLUGIN_PATH=/home/ann/platforms", false},
        {"QT_STYLE_OVERRIDE=payload", false},
        {"QT_IM_MODULE=payload", false},
        {"QT_QPA_PLATFORMTHEME=gtk3", false},
        {"GCONV_PATH=/home/ann/gconv", false},
        {"GIO_EXTRA_MODULES=/home/ann/gio", false},
        {"GTK_MODULES=payload", false},
        {"GTK3_MODULES=payload", false},
        {"LD_PRELOAD=/home/ann/payload.so", false},
        {"LD_LIBRARY_PATH=/home/ann/lib", false},
        // Values that would name files: locales by path, a platform plug-in with options.
        {"LANG=/home/ann/locale", false},
        {"LC_CTYPE=../../home/ann/locale", false},
        {"LANGUAGE=de:/home/ann", false},
        {"QT_QPA_PLATFORM=xcb:plugin=/home/ann", false},
        {"QT_QPA_PLATFORM=", false},
        // Anything else a session or a user sets.
        {"SHELL=/bin/bash", false},
        {"XDG_CONFIG_HOME=/home/ann/.config", false},
        {"XDG_DATA_DIRS=/home/ann/share", false},
        {"TELVO_UNKNOWN=1", false},
        {"PYTHONPATH=/home/ann", false},
        {"NO_EQUALS_SIGN", false},
        {"=value", false},
    };
    for (const Case& c : cases) {
        // One loop covers every case, so the trace puts the entry being tested into any failure
        // message.
        SCOPED_TRACE(c.entry);
        const std::vector<std::string> clean = cleanEnvironment({c.entry, kPath});
        // Kept entries keep their position ahead of PATH, so the comparison also checks that
        // cleaning does not reorder.
        const std::vector<std::string> expected =
            c.kept ? std::vector<std::string>{c.entry, kPath} : std::vector<std::string>{kPath};
        EXPECT_EQ(clean, expected);
    }
}

// The fixed PATH takes the place of the first PATH. The second PATH, the second HOME and
// LD_PRELOAD are dropped. Six entries in, three out: {kPath, HOME=/home/..., LANG=C.UTF-8}.
TEST(CleanStartTest, PathIsFixedTheFirstOfANameCountsAndACleanEnvironmentStaysAsItIs) {
    const std::vector<std::string> given{"PATH=/home/ann/bin:/usr/bin", "HOME=/home/ann", "HOME=/root",
                                         "LD_PRELOAD=/x.so", "PATH=/usr/bin", "LANG=C.UTF-8"};
    const std::vector<std::string> clean = cleanEnvironment(given);
    EXPECT_EQ(clean, (std::vector<std::string>{kPath, "HOME=/home/ann", "LANG=C.UTF-8"}));
    // What a clean start gives the program it starts again is clean: no second start.
    EXPECT_EQ(cleanEnvironment(clean), clean);
    // No PATH at all: the fixed one is added.
    EXPECT_EQ(cleanEnvironment({"HOME=/home/ann"}), (std::vector<std::string>{"HOME=/home/ann", kPath}));
    // Even an empty environment gets the fixed PATH.
    EXPECT_EQ(cleanEnvironment({}), std::vector<std::string>{kPath});
}

// The argument may be a whole NAME=value entry or a bare name such as LD_AUDIT. Only the name
// before '=' is judged.
TEST(CleanStartTest, LoaderVariablesByName) {
    for (const char* name : {"LD_PRELOAD=", "LD_AUDIT", "LD_BIND_NOW=1", "OPENSSL_CONF=/x", "OPENSSL_ENGINES=/x",
                             "QT_PLUGIN_PATH=/x", "QT_QPA_GENERIC_PLUGINS=evdev", "QT_STYLE_OVERRIDE=x", "QT_IM_MODULE=x",
                             "QT_QPA_PLATFORMTHEME=x", "GCONV_PATH=/x", "GIO_MODULE_DIR=/x", "GTK_PATH=/x",
                             "GTK_IM_MODULE=x"})
        EXPECT_TRUE(isLoaderVariable(name)) << name;
    // The name must match from its start and as a whole. XLD_PRELOAD and MY_OPENSSL_CONF are not
    // loader variables, nor is an entry whose name is empty. QT_QPA_PLATFORM is refused while
    // QT_QPA_PLATFORMTHEME is accepted, and QT_SCALE_FACTOR is refused, so a QT_ prefix alone does
    // not decide.
    for (const char* name : {"HOME=/home/ann", "QT_QPA_PLATFORM=offscreen", "PATH=/usr/bin", "XLD_PRELOAD=/x",
                             "MY_OPENSSL_CONF=/x", "TELVO_ROOT=/", "QT_SCALE_FACTOR=2", "=LD_PRELOAD"})
        EXPECT_FALSE(isLoaderVariable(name)) << name;
}

}  // namespace
}  // namespace telvo::process
