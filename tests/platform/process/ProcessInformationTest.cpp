// The information dictionary of running processes: a program in an application bundle (its
// Info.plist read only as a plain file), a program outside one, and ids that are no process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/ProcessInformation.h"
#include "support/SignalChild.h"

// Declared so that start() can hand each child this process's own environment through posix_spawn.
extern char** environ;

namespace telvo {
namespace {

namespace stdfs = std::filesystem;

// The Info.plist written into a bundle. It carries a boolean key as well as strings, so the test
// can show that only the named string keys are copied.
const char* const kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>probe</string>
	<key>CFBundleIdentifier</key>
	<string>com.example.probe</string>
	<key>CFBundleName</key>
	<string>Probe</string>
	<key>CFBundleVersion</key>
	<string>1.2</string>
	<key>LSUIElement</key>
	<true/>
</dict>
</plist>
)";

// Each test works in its own temporary folder. Every pid started is recorded in children_, so
// TearDown kills and reaps it even when an assertion ends the test early.
class ProcessInformationTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/telvo-procinfo-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place. If it fails, the ASSERT stops the test
        // before folder_ is used.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder_ = tmpl;
    }
    void TearDown() override {
        // Each recorded child is killed and then waited for, so no zombie outlives the test. The
        // folder is removed only after that.
        for (pid_t pid : children_) {
            telvo::testing::signalChild(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        stdfs::remove_all(folder_);
    }

    // "<folder>/<name>.app" with a copy of sleep as its program; answers the program's path.
    std::string makeBundle(const std::string& name) {
        // The layout is <name>.app/Contents/MacOS/probe, three levels below the .app folder that
        // BundlePath must answer.
        const std::string program = folder_ + "/" + name + ".app/Contents/MacOS/probe";
        stdfs::create_directories(stdfs::path(program).parent_path());
        // A copy of sleep keeps the process alive while it is examined. Mode 0755 lets posix_spawn
        // execute it.
        stdfs::copy_file("/bin/sleep", program);
        stdfs::permissions(program, stdfs::perms(0755));
        return program;
    }
    std::string infoPath(const std::string& name) { return folder_ + "/" + name + ".app/Contents/Info.plist"; }

    // Runs the program as "probe 600", which sleeps for ten minutes. Answers the pid, or -1 when
    // spawning fails or the kernel has not named the process probe within 30 seconds.
    pid_t start(const std::string& program) {
        char arg0[] = "probe";
        char arg1[] = "600";
        char* argv[] = {arg0, arg1, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        children_.push_back(pid);
        // posix_spawn returns as the exec replaces the child's memory, before the kernel names
        // the new program: until then /proc shows this test program's command name.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            // /proc/<pid>/comm holds the kernel's command name followed by a newline, which
            // getline drops.
            if (std::getline(comm, name) && name == "probe") break;
            // A child that times out stays in children_, so TearDown still kills it.
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pid;
    }

    std::string folder_;
    std::vector<pid_t> children_;
};

TEST_F(ProcessInformationTest, AProgramInABundleIsDescribedByItsInfoPlist) {
    const std::string program = makeBundle("Probe");
    std::ofstream(infoPath("Probe")) << kInfo;
    const pid_t pid = start(program);
    ASSERT_GT(pid, 0);
    const Value info = process::processInformation(pid);
    ASSERT_TRUE(info.isDictionary());
    EXPECT_EQ(info["pid"].intValue(), pid);
    // CFBundleExecutable answers the running program's full path, not the file name the plist
    // gives.
    EXPECT_EQ(info["CFBundleExecutable"].stringValue(), program);
    EXPECT_EQ(info["BundlePath"].stringValue(), folder_ + "/Probe.app");
    EXPECT_EQ(info["CFBundleName"].stringValue(), "Probe");
    EXPECT_EQ(info["CFBundleIdentifier"].stringValue(), "com.example.probe");
    EXPECT_EQ(info["CFBundleVersion"].stringValue(), "1.2");
    // LSUIElement is in the plist but is a boolean, not one of the named string keys.
    EXPECT_FALSE(info.has("LSUIElement")) << "only the texts named are taken";

    telvo::testing::signalChild(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The child is already reaped, so it is removed from children_; otherwise TearDown would
    // signal a pid that may since belong to another process.
    children_.clear();
    EXPECT_TRUE(process::processInformation(pid).isNull()) << "an ended process has none";
}

// An Info.plist that is a link, a pipe or no dictionary is not read: the bundle is named,
// the process by its command name, and nothing waits on the pipe.
TEST_F(ProcessInformationTest, AnInfoPlistThatIsNoPlainDictionaryFileIsLeftOut) {
    // A well-formed plist outside the bundle. The Link case points Info.plist at it, so the
    // refusal rests on the file's type, not its content.
    const std::string elsewhere = folder_ + "/elsewhere.plist";
    std::ofstream(elsewhere) << kInfo;
    struct Case {
        const char* name;
        void (*make)(const std::string& info, const std::string& elsewhere);
    } cases[] = {
        {"Link", [](const std::string& info, const std::string& target) { stdfs::create_symlink(target, info); }},
        {"Pipe", [](const std::string& info, const std::string&) { ASSERT_EQ(mkfifo(info.c_str(), 0644), 0); }},
        {"Array", [](const std::string& info, const std::string&) {
             // Valid plist syntax, but the root is an array rather than a dictionary.
             std::ofstream(info) << "<plist version=\"1.0\"><array><string>x</string></array></plist>";
         }},
        {"Missing", [](const std::string&, const std::string&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = makeBundle(c.name);
        c.make(infoPath(c.name), elsewhere);
        const pid_t pid = start(program);
        ASSERT_GT(pid, 0);
        const Value info = process::processInformation(pid);
        ASSERT_TRUE(info.isDictionary());
        EXPECT_EQ(info["BundlePath"].stringValue(), folder_ + "/" + c.name + ".app");
        // With no usable plist, the name falls back to the command name probe, while BundlePath is
        // still found from the program's path.
        EXPECT_EQ(info["CFBundleName"].stringValue(), "probe");
        EXPECT_FALSE(info.has("CFBundleIdentifier"));
        EXPECT_FALSE(info.has("CFBundleVersion"));
    }
}

TEST_F(ProcessInformationTest, AProgramOutsideABundleAndIdsThatAreNoProcess) {
    const Value self = process::processInformation(getpid());
    ASSERT_TRUE(self.isDictionary());
    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(self["pid"].intValue(), getpid());
    EXPECT_EQ(self["CFBundleExecutable"].stringValue(), exe);
    // The command name is the executable's file name cut to 15 characters, the longest name the
    // kernel keeps for a process.
    EXPECT_EQ(self["CFBundleName"].stringValue(), stdfs::path(exe).filename().string().substr(0, 15));
    EXPECT_FALSE(self.has("BundlePath"));
    EXPECT_FALSE(self.has("CFBundleIdentifier"));

    pid_t thread = 0;
    // The id of a thread that has already ended by the time join returns.
    std::thread([&] { thread = pid_t(syscall(SYS_gettid)); }).join();
    // The thread has ended, and a live one is no process either.
    pid_t live = 0;
    bool stop = false;
    std::mutex m;
    std::condition_variable cv;
    // This thread publishes its id under the lock and then stays alive until stop is set, so a
    // live thread's id can be probed.
    std::thread running([&] {
        std::unique_lock lock(m);
        live = pid_t(syscall(SYS_gettid));
        cv.notify_all();
        cv.wait(lock, [&] { return stop; });
    });
    {
        std::unique_lock lock(m);
        // The main thread waits until the id is published before probing it.
        cv.wait(lock, [&] { return live != 0; });
    }
    // Zero, -1, a live thread's id and an ended thread's id all yield a null value, not a
    // dictionary.
    for (pid_t pid : {pid_t(0), pid_t(-1), live, thread}) EXPECT_TRUE(process::processInformation(pid).isNull()) << pid;
    {
        // stop is set under the lock so that the thread's wait predicate cannot miss it. It is
        // then woken and joined.
        std::lock_guard lock(m);
        stop = true;
    }
    cv.notify_all();
    running.join();
}

}  // namespace
}  // namespace telvo
