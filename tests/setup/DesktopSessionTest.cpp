// The signed application as a user runs it on each common desktop: under Xvfb on the xcb
// platform, with Debian's recommended Qt packages (the GTK platform theme among them) and the
// desktop's variables set, as a `useradd` user whose GTK settings name a module of theirs.
// Whatever the desktop, the application maps no code from no file and from no platform-theme,
// style or input-method plug-in, the user's module never runs, and the helper admits it:
// Install and then Uninstall (from a new process, as after a restart) succeed end to end under
// our launchd with the administrator saying yes, one prompt each.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "AppInstallFixture.h"
#include "codesign/ChildProcess.h"
#include "codesign/MOLCodesignChecker.h"
#include "support/CommandOutput.h"
#include "support/SignalChild.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

constexpr const char* kQtPlugins = "/usr/lib/x86_64-linux-gnu/qt6/plugins";
constexpr const char* kGtkTheme = "/usr/lib/x86_64-linux-gnu/qt6/plugins/platformthemes/libqgtk3.so";

// A GTK module of the user's: loaded, it leaves its marker (the path is built in: the clean
// start passes no variable of the user's).
const char* kModuleSource = R"C(
#include <stdio.h>
__attribute__((constructor)) static void loaded(void) {
    FILE* f = fopen(MARKER, "w");
    if (f) { fputs("loaded\n", f); fclose(f); }
}
void gtk_module_init(int* argc, char*** argv) { (void)argc; (void)argv; }
)C";

// One desktop session: what XDG_CURRENT_DESKTOP says (empty: none), and the variables its
// session manager sets besides (the clean start keeps none of them, but the user may set them).
struct Desktop {
    const char* name;
    const char* current;
    std::vector<std::string> extra;
};

std::ostream& operator<<(std::ostream& out, const Desktop& d) { return out << d.name; }

// Xvfb on a display it chooses itself, in this test's namespaces; anyone may connect.
class VirtualDisplay {
public:
    // A few tries: on a loaded machine Xvfb now and then fails its keymap's compile and ends.
    bool start(std::string& why) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (startOnce(why)) return true;
            int status = 0;
            if (pid_ > 0) telvo::testing::waitChild(pid_, status, std::chrono::seconds(30), "Xvfb that did not start");
            pid_ = -1;
        }
        return false;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            telvo::testing::signalChild(pid_, SIGTERM);
            int status = 0;
            telvo::testing::waitChild(pid_, status, std::chrono::seconds(30), "Xvfb, sent SIGTERM");
        }
    }
    const std::string& display() const { return display_; }

private:
    bool startOnce(std::string& why) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            why = std::strerror(errno);
            return false;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            const std::string fd = std::to_string(pipeFds[1]);
            // No reset when the last client goes: the next application would connect while the
            // server starts over.
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-ac", "-noreset", "-screen", "0",
                    "1100x700x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        std::string number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(pipeFds[0]);
        if (number.empty()) {
            why = "Xvfb did not start";
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    pid_t pid_ = -1;
    std::string display_;
};

class DesktopSessionTest : public AppInstallFixture, public ::testing::WithParamInterface<Desktop> {
protected:
    void SetUp() override {
        if (::access(kGtkTheme, R_OK) != 0)
            GTEST_SKIP() << "qt6-gtk-platformtheme is not installed (scripts/install-deps.sh installs it)";
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is needed for the xcb platform";
        if (telvo::testing::runShell("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "cc is needed to build the user's module";
        AppInstallFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        ASSERT_TRUE(display_.start(why)) << why;
        // The user's GTK module, named in their GTK settings.
        marker_ = hostPath(home_ + "/gtk-module-ran");
        const std::string source = hostPath(home_ + "/module.c"), module = hostPath(home_ + "/libtelvo-user-module.so");
        std::ofstream(source) << kModuleSource;
        ASSERT_EQ(commandOutput("cc -shared -fPIC -DMARKER='\"" + marker_ + "\"' -o '" + module + "' '" + source +
                                "' 2>&1 && echo built"),
                  "built\n");
        std::filesystem::create_directories(hostPath(home_ + "/.config/gtk-3.0"));
        std::ofstream(hostPath(home_ + "/.config/gtk-3.0/settings.ini")) << "[Settings]\ngtk-modules=" << module << "\n";
    }
    void TearDown() override {
        for (auto& app : running_) app->finish();
        running_.clear();
        AppInstallFixture::TearDown();
    }

    // The application of that bundle as the user, in the desktop's session on the display.
    ChildProcess& start(const std::string& app, const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> env{"TELVO_ROOT=" + root_, "HOME=" + home_, "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display_.display(),
                                     "XDG_SESSION_TYPE=x11", "TELVO_SCRIPTED_ACTIONS=" + actions_,
                                     "TELVO_NETSTATE_FILE=/nonexistent"};
        if (*GetParam().current) env.push_back(std::string("XDG_CURRENT_DESKTOP=") + GetParam().current);
        env.insert(env.end(), GetParam().extra.begin(), GetParam().extra.end());
        // Nothing of this test program's own session.
        const std::vector<std::string> unset{"TELVO_ROOT=", "HOME=", "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY=",
                                             "XDG_CURRENT_DESKTOP=", "XDG_SESSION_TYPE=", "QT_QPA_PLATFORM=", "DESKTOP_SESSION="};
        running_.push_back(std::make_unique<ChildProcess>(hostPath(app) + "/Contents/MacOS/Telvo Server", arguments, env, uid_,
                                                          gid_, unset));
        return *running_.back();
    }
    int waitEnded(ChildProcess& app, double seconds) {
        std::optional<int> status;
        waitUntil([&] { return (status = app.reaped()).has_value(); }, seconds);
        if (!status) return -1;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // What the process maps that it must not: code from no file, or any plug-in of a platform
    // theme, style or input method, or GTK; one line each.
    static std::string forbiddenMappings(pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::string line, found;
        while (std::getline(maps, line)) {
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            const bool code = perms.size() > 2 && perms[2] == 'x';
            const bool fromNoFile = path.empty() || (path[0] != '/' && path != "[vdso]" && path != "[vsyscall]");
            bool plugin = false;
            for (const char* folder : {"/platformthemes/", "/styles/", "/platforminputcontexts/"})
                plugin = plugin || (path.rfind(kQtPlugins, 0) == 0 && path.find(folder) != std::string::npos);
            if ((code && fromNoFile) || plugin || path.find("libgtk-3") != std::string::npos ||
                path.find("libtelvo-user-module") != std::string::npos)
                found += line + "\n";
        }
        return found;
    }

    VirtualDisplay display_;
    std::string marker_;
    std::vector<std::unique_ptr<ChildProcess>> running_;
};

TEST_P(DesktopSessionTest, TheApplicationLoadsNothingOfTheDesktopsAndInstallsAndUninstalls) {
    setPolicy(bothRights("allow"));
    const std::string app = makeApplication(kInstalledApplication);
    ASSERT_EQ(telvo::testing::runShell("chown -R " + user_ + ": '" + hostPath(kInstalledApplication) + "'"), 0);

    // Up with its install offer: everything a theme would load is loaded by then. Qt's own
    // options on its command line name a theme and a style too.
    script({});
    ChildProcess& first = start(app, {"-platformtheme", "gtk3", "-style", "gtk3"});
    const pid_t pid = first.pid();
    ASSERT_TRUE(waitRecorded(pid, "shown installPage", 120)) << recordText() << first.output();
    EXPECT_EQ(forbiddenMappings(pid), "");
    EXPECT_FALSE(std::filesystem::exists(marker_)) << "the user's GTK module ran in the signed application";
    // The helper's own check of its caller admits it as it runs.
    ErrorPtr error;
    EXPECT_TRUE(MOLCodesignChecker::initWithPID(pid, &error)) << (error ? error->message : "");

    // Install: one prompt, the completion page.
    script({"installButton"});
    waitUntil([&] { return recorded(pid, "shown donePage") || recorded(pid, "shown errorPage"); }, 120);
    ASSERT_TRUE(recorded(pid, "shown donePage")) << recordText() << launchd_->log() << first.output();
    EXPECT_EQ(prompts().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(hostPath(kSupportFolder + "/TelvoServerDaemon")));
    telvo::testing::signalChild(pid, SIGTERM);
    EXPECT_EQ(waitEnded(first, 30), 128 + SIGTERM);

    // Uninstall from the installed copy, started anew: one more prompt, it quits and
    // everything is gone.
    script({"actionUninstall", "uninstallButton"});
    ChildProcess& second = start(kInstalledApplication);
    const pid_t secondPid = second.pid();
    ASSERT_TRUE(waitRecorded(secondPid, "shown mainWindow", 120))
        << recordText() << second.output() << commandOutput("ps -o pid,stat,wchan:32,args -p " + std::to_string(secondPid) +
                                                            "; cat /proc/" + std::to_string(secondPid) + "/stack 2>&1; ls -la /proc/" +
                                                            std::to_string(secondPid) + "/fd 2>&1");
    EXPECT_EQ(forbiddenMappings(secondPid), "");
    EXPECT_EQ(waitEnded(second, 120), 0) << recordText() << launchd_->log() << second.output();
    EXPECT_EQ(prompts().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(hostPath(kSupportFolder)));
    EXPECT_FALSE(std::filesystem::exists(hostPath(kInstalledApplication)));
    EXPECT_FALSE(std::filesystem::exists(hostPath("/Library/LaunchDaemons/com.kestro.telvoserverdaemon.plist")));
    EXPECT_FALSE(std::filesystem::exists(marker_)) << "the user's GTK module ran in the signed application";
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopSessionTest,
    ::testing::Values(Desktop{"GNOME", "GNOME", {"DESKTOP_SESSION=gnome", "GNOME_DESKTOP_SESSION_ID=this-is-deprecated"}},
                      Desktop{"Xfce", "XFCE", {"DESKTOP_SESSION=xfce"}},
                      Desktop{"Cinnamon", "X-Cinnamon", {"DESKTOP_SESSION=cinnamon"}},
                      Desktop{"MATE", "MATE", {"DESKTOP_SESSION=mate"}},
                      Desktop{"KDE", "KDE", {"DESKTOP_SESSION=plasma", "KDE_FULL_SESSION=true", "KDE_SESSION_VERSION=5"}},
                      Desktop{"None", "", {}}),
    [](const ::testing::TestParamInfo<Desktop>& info) { return std::string(info.param.name); });

}  // namespace
