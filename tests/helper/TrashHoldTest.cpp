// The helper's "trash" into a Trash on another file system, against the user who owns that
// Trash: the user tries to stop every process the helper starts for it, or makes the Trash a
// file system that never answers; another user's list is answered within seconds all the same,
// the user's copy is still made (the user's own files), and what the user could not read stays
// out of it. The service runs in this process (root) with signed clients run as real users.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "HelperClient.h"
#include "SignedClient.h"
#include "codesign/TestPki.h"
#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "helper/HelperController.h"
#include "helper/HelperService.h"
#include "helper/HelperTrash.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/process/ProcessIdentity.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/PropertyList.h"
#include "support/SignalChild.h"
#include "support/TemporaryUser.h"

namespace telvo::helper {
namespace {

using testing::TestPki;

// How long another user's list may wait behind a trash whose user does their worst: the
// helper's own limit for what touches a home is 5 s; a loaded machine under sanitizers gets the
// rest. The helper before this bound waited 300 s for a stopped copy, and without end for a
// Trash that never answers.
constexpr auto kAnswerBound = std::chrono::seconds(20);
// When the test stops waiting and releases what holds the helper (the stopped processes, the
// file system that does not answer), so that a helper that waits ends its list at all.
constexpr auto kRelease = std::chrono::seconds(40);

class TrashHoldTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and checks callers by process id";
        if (!TestPki::shared().ok) GTEST_SKIP() << "no test PKI: " << TestPki::shared().failure;
        // Mounts of this test alone: the Trash's file system is gone with the namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
        root_ = TestPki::shared().root;
        fs::setRootForTesting(root_);
        testing::run("chmod 755 '" + root_ + "' && mkdir -p '" + root_ + "/Users'");
        owner_ = std::make_unique<testing::TemporaryUser>("tvt", root_ + "/Users");
        other_ = std::make_unique<testing::TemporaryUser>("tvo", root_ + "/Users");
        ASSERT_TRUE(owner_->made() && other_->made()) << "useradd failed";
        scratch_ = "/trash-scratch-" + std::to_string(getpid());
        testing::run("mkdir -p '" + root_ + scratch_ + "' && chmod 755 '" + root_ + scratch_ + "'");
        systemlog::setCaptureForTesting([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            systemLog_.push_back(line);
        });
        HelperController::sharedHelper().resetForTesting();
        platform::ProcessIdentity::setBundleIdentifier(HelperService::kLabel);
        DDLogFileManagerDefault::resetForTesting();
        HelperService::Settings settings;
        settings.refusalInterval = 0;
        settings.consent = [](const xpc::PeerCredentials&, const std::string&, std::string&) { return true; };
        service_ = std::make_shared<HelperService>(HelperController::sharedHelper(), settings);
        ErrorPtr error = service_->start();
        ASSERT_FALSE(error) << error->description();
        good_ = signedClientCopy(root_, scratch_ + "/good", "leaf", "devIdCA", "com.kestro.TelvoServer");
        trash_ = root_ + home(*owner_) + "/.Trash";
    }
    void TearDown() override {
        if (!service_) return;
        EXPECT_TRUE(trashCopiesEndedWithin(60)) << "a child of the trash was not reaped";
        HelperController& helper = HelperController::sharedHelper();
        if (helper.listener) helper.listener->invalidate();
        if (const xpc::ConnectionPtr connection = helper.connection.load()) connection->invalidate();
        dispatch::MainLoop::runUntil([] { return false; }, 0.2);
        helper.listener.reset();
        helper.connection.store(nullptr);
        if (helper.fileLogger) DDLog::removeLogger(helper.fileLogger);
        helper.fileLogger.reset();
        helper.resetForTesting();
        service_.reset();
        DDLog::resetForTesting();
        systemlog::setCaptureForTesting(nullptr);
        platform::ProcessIdentity::resetForTesting();
        DDLogFileManagerDefault::resetForTesting();
        ::umount2(trash_.c_str(), MNT_DETACH);
        owner_.reset();
        other_.reset();
        testing::run("rm -rf '" + root_ + scratch_ + "' '" + root_ + "/Applications'");
        fs::setRootForTesting("");
    }

    static std::string home(const testing::TemporaryUser& user) { return "/Users/" + user.name(); }
    static Value step(const std::string& name, ValueDictionary keys = {}) {
        keys["command"] = Value(name);
        return Value(keys);
    }
    Value trashStep() const {
        return step("trash", {{"file", Value("/Applications/Telvo Server.app")}, {"dest", Value(home(*owner_) + "/.Trash")}});
    }
    std::unique_ptr<Client> start(const testing::TemporaryUser& user, const ValueArray& list) {
        static int counter = 0;
        const std::string path = root_ + scratch_ + "/list-" + std::to_string(counter++) + ".plist";
        std::ofstream(path) << plist::serialize(Value(list));
        auto client = std::make_unique<Client>(good_, std::vector<std::string>{path},
                                               std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + home(user)},
                                               user.uid(), user.gid());
        EXPECT_TRUE(client->waitFor("ready\n"));
        return client;
    }
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const std::string& line : systemLog_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::string log() {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::string all;
        for (const std::string& line : systemLog_) all += line + "\n";
        return all;
    }
    // The owner's list (the trash) runs first; the other user's list is sent once the owner's
    // has begun, and how long it waited for its answer is measured from then.
    // `begun` tells that the owner's list reached what holds it (by default: its consent).
    std::chrono::milliseconds otherUsersWait(Client& owner, Client& other, const std::function<void()>& release,
                                             std::function<bool()> begun = nullptr) {
        if (!begun) begun = [this] { return logged("consented to an uninstall for " + owner_->name()); };
        std::atomic<bool> sent{false};
        std::chrono::steady_clock::time_point sentAt;
        std::atomic<bool> finished{false};
        std::thread sendOther([&] {
            for (int i = 0; i < 6000 && !begun(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sentAt = std::chrono::steady_clock::now();
            other.send("go");
            sent = true;
            // A helper that waits on its queue is let go at last, so that the test ends.
            for (auto end = sentAt + kRelease; !finished && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!finished) release();
        });
        owner.send("go");
        const bool answered = dispatch::MainLoop::runUntil([&] { return sent && other.has("done\n"); }, 120);
        const auto waited = std::chrono::steady_clock::now();
        finished = true;
        sendOther.join();
        EXPECT_TRUE(answered) << other.output();
        EXPECT_TRUE(other.has("reply 0 ''")) << other.output();
        return std::chrono::duration_cast<std::chrono::milliseconds>(waited - sentAt);
    }
    void makeApplication(const std::string& extra) {
        const std::string app = root_ + "/Applications/Telvo Server.app";
        ASSERT_EQ(testing::run("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources' && echo program > '" + app +
                               "/Contents/MacOS/Telvo Server' && chmod 755 '" + app + "/Contents/MacOS/Telvo Server'" + extra),
                  0);
    }

    std::string root_, scratch_, good_, trash_;
    std::unique_ptr<testing::TemporaryUser> owner_, other_;
    std::shared_ptr<HelperService> service_;
    std::mutex logMutex_;
    std::vector<std::string> systemLog_;
};

// A process run as `user` that, until `stop` reads an end, sends SIGSTOP to every child of
// `parent` but the pids in `spared`, and writes "stopped <pid>" or "refused <pid>" once per pid.
// Only system calls between its fork and its end: this test has threads.
pid_t startStopper(uid_t uid, gid_t gid, pid_t parent, std::vector<pid_t> spared, int stop, int out) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    // Nothing of the test's but the two pipe ends: the helper's sockets and the clients' pipes
    // stay the test's.
    const int stopCopy = ::fcntl(stop, F_DUPFD, 100), outCopy = ::fcntl(out, F_DUPFD, 100);
    if (stopCopy < 0 || outCopy < 0 || ::dup2(stopCopy, 3) != 3 || ::dup2(outCopy, 4) != 4) ::_exit(4);
    stop = 3;
    out = 4;
    ::syscall(SYS_close_range, 5U, ~0U, 0U);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
        ::_exit(2);
    const pid_t self = pid_t(::syscall(SYS_getpid));
    pid_t seen[256];
    int seenCount = 0;
    char listing[16384];
    for (;;) {
        pollfd p{stop, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) ::_exit(0);
        const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0) ::_exit(3);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, proc, listing, sizeof listing);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                struct Entry {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* e = reinterpret_cast<const Entry*>(listing + at);
                at += e->reclen;
                pid_t pid = 0;
                bool number = e->name[0] != '\0';
                for (const char* c = e->name; *c; ++c) {
                    if (*c < '0' || *c > '9') number = false;
                    else pid = pid * 10 + (*c - '0');
                }
                if (!number || pid <= 1 || pid == self) continue;
                bool skip = false;
                for (pid_t s : spared) skip = skip || s == pid;
                for (int i = 0; i < seenCount; ++i) skip = skip || seen[i] == pid;
                if (skip) continue;
                // The parent's pid is the fourth field of "stat", after the name in parentheses.
                char path[64], stat[512];
                std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
                const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                const ssize_t got = ::read(fd, stat, sizeof stat - 1);
                ::close(fd);
                if (got <= 0) continue;
                stat[got] = '\0';
                const char* close = std::strrchr(stat, ')');
                int ppid = 0;
                if (!close || std::sscanf(close + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
                const bool stopped = ::kill(pid, SIGSTOP) == 0;
                char line[64];
                const int length = std::snprintf(line, sizeof line, "%s %d\n", stopped ? "stopped" : "refused", int(pid));
                (void)!::write(out, line, size_t(length));
                if (seenCount < 256) seen[seenCount++] = pid;
            }
        }
        ::close(proc);
    }
}

std::string readAll(int fd) {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, size_t(n));
    return all;
}

// The user stops every process the helper starts for its trash: none of them is the user's to
// stop, the other user's list is answered within the bound, and the user's copy is made, its
// files the user's; the held application goes once the copy is done.
TEST_F(TrashHoldTest, TheUserCannotStopTheCopyOrHoldAnotherUsersListAndGetsItsOwnCopy) {
    ASSERT_EQ(::mkdir(trash_.c_str(), 0700), 0);
    const std::string options = "size=512m,mode=0700,uid=" + std::to_string(owner_->uid()) + ",gid=" + std::to_string(owner_->gid());
    ASSERT_EQ(::mount("tmpfs", trash_.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
    // Large enough that its copy lasts a while (its source is sparse: reading it costs nothing).
    makeApplication(" && truncate -s 192M '" + root_ + "/Applications/Telvo Server.app/Contents/Resources/data'");
    auto owner = start(*owner_, {trashStep(), step("finish", {{"reply", Value(true)}})});
    auto other = start(*other_, {step("finish", {{"reply", Value(true)}})});
    int stop[2], out[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t stopper = startStopper(owner_->uid(), owner_->gid(), ::getpid(), {owner->pid(), other->pid()}, stop[0], out[1]);
    ASSERT_GT(stopper, 0);
    ::close(out[1]);
    std::mutex stoppedMutex;
    std::string stoppedLines;  // read by the release, which continues what the user stopped
    const auto waited = otherUsersWait(*owner, *other, [&] {
        std::lock_guard<std::mutex> lock(stoppedMutex);
        stoppedLines += readAll(out[0]);
        for (size_t at = stoppedLines.find("stopped "); at != std::string::npos; at = stoppedLines.find("stopped ", at + 1))
            telvo::testing::signalChild(pid_t(std::atol(stoppedLines.c_str() + at + 8)), SIGKILL);
    });
    EXPECT_LT(waited, kAnswerBound) << "the other user's list waited " << waited.count() << " ms";
    ASSERT_TRUE(owner->waitFor("done\n")) << owner->output();
    ::close(stop[1]);
    int status = 0;
    EXPECT_TRUE(telvo::testing::waitChild(stopper, status, std::chrono::seconds(30), "the stopper"));
    ::close(stop[0]);
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(stoppedMutex);
        lines = stoppedLines + readAll(out[0]);
    }
    ::close(out[0]);
    EXPECT_EQ(lines.find("stopped"), std::string::npos) << "the user stopped a process of the helper:\n" << lines;
    EXPECT_NE(lines.find("refused"), std::string::npos) << "the user never saw the copying process";
    EXPECT_TRUE(owner->has("reply 1 ''")) << owner->output() << log();

    ASSERT_TRUE(trashCopiesEndedWithin(120));
    EXPECT_TRUE(logged("into " + home(*owner_) + "/.Trash/Telvo Server.app for " + owner_->name() + " is done")) << log();
    struct stat st {};
    EXPECT_NE(::lstat((root_ + "/Applications/Telvo Server.app").c_str(), &st), 0) << "the original is gone";
    for (const char* file : {"", "/Contents/MacOS/Telvo Server", "/Contents/Resources/data"}) {
        ASSERT_EQ(::lstat((trash_ + "/Telvo Server.app" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, owner_->uid()) << file << ": the copy is the user's";
        EXPECT_EQ(st.st_gid, owner_->gid()) << file;
    }
    EXPECT_EQ(st.st_size, 192 << 20);
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/Applications/.trash-held")) << "the held application was removed";

    // What the user may not read (root's 0600) never reaches the user's Trash: the copy fails,
    // its part is removed, and the application is kept, held.
    makeApplication(" && echo secret > '" + root_ + "/Applications/Telvo Server.app/Contents/Resources/secret' && chmod 600 '" +
                    root_ + "/Applications/Telvo Server.app/Contents/Resources/secret'");
    auto again = start(*owner_, {trashStep(), step("finish", {{"reply", Value(true)}})});
    again->send("go");
    ASSERT_TRUE(again->waitFor("done\n")) << again->output();
    ASSERT_TRUE(trashCopiesEndedWithin(120));
    EXPECT_TRUE(logged("Telvo Server (2).app for " + owner_->name() + " failed (reading secret: Permission denied)")) << log();
    EXPECT_NE(::lstat((trash_ + "/Telvo Server (2).app").c_str(), &st), 0) << "the partial copy was removed";
    EXPECT_FALSE(std::filesystem::is_empty(root_ + "/Applications/.trash-held")) << "the application is kept";
}

// On the application's own file system the trash is a rename into the Trash (made for the
// user where missing), and what was renamed is given to the user.
TEST_F(TrashHoldTest, OnTheSameFileSystemTheApplicationIsRenamedIntoTheUsersTrashAndGiven) {
    makeApplication("");
    struct stat before {};
    ASSERT_EQ(::lstat((root_ + "/Applications/Telvo Server.app").c_str(), &before), 0);
    auto owner = start(*owner_, {trashStep(), step("finish", {{"reply", Value(true)}})});
    owner->send("go");
    ASSERT_TRUE(owner->waitFor("done\n")) << owner->output();
    EXPECT_TRUE(owner->has("reply 1 ''")) << owner->output() << log();
    struct stat st {};
    ASSERT_EQ(::lstat(trash_.c_str(), &st), 0) << "the Trash was made";
    EXPECT_EQ(st.st_uid, owner_->uid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((trash_ + "/Telvo Server.app").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino) << "renamed, not copied";
    for (const char* file : {"", "/Contents", "/Contents/MacOS/Telvo Server"}) {
        ASSERT_EQ(::lstat((trash_ + "/Telvo Server.app" + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, owner_->uid()) << file << ": given to the user";
    }
    EXPECT_NE(::lstat((root_ + "/Applications/Telvo Server.app").c_str(), &st), 0);
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/Applications/.trash-held"));
}

// The user's Trash is a file system that never answers (a FUSE mount whose daemon never answers
// the kernel's first request): the trash fails within seconds, the application back in its
// place, and the other user's list is answered within the bound.
TEST_F(TrashHoldTest, ATrashThatNeverAnswersHoldsNoOtherUsersList) {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    ASSERT_EQ(::mkdir(trash_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(trash_.c_str(), owner_->uid(), owner_->gid()), 0);
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" + std::to_string(owner_->uid()) +
                                ",group_id=" + std::to_string(owner_->gid()) + ",allow_other";
    if (::mount("telvo-stalled", trash_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        ::close(fuse);
        GTEST_SKIP() << "cannot mount a FUSE file system: " << std::strerror(error);
    }
    makeApplication("");
    auto owner = start(*owner_, {trashStep(), step("finish", {{"reply", Value(true)}})});
    auto other = start(*other_, {step("finish", {{"reply", Value(true)}})});
    std::atomic<int> device{fuse};
    // Closing the device ends every wait in the mount.
    const auto waited = otherUsersWait(*owner, *other, [&] { ::close(device.exchange(-1)); });
    EXPECT_LT(waited, kAnswerBound) << "the other user's list waited " << waited.count() << " ms";
    ASSERT_TRUE(owner->waitFor("done\n")) << owner->output();
    EXPECT_TRUE(owner->has("reply 1 '1'")) << owner->output();
    EXPECT_TRUE(logged("did not answer within 5 seconds")) << log();
    struct stat st {};
    EXPECT_EQ(::lstat((root_ + "/Applications/Telvo Server.app/Contents/MacOS/Telvo Server").c_str(), &st), 0)
        << "the application is back in its place";
    if (const int fd = device.exchange(-1); fd >= 0) ::close(fd);
    EXPECT_EQ(::umount2(trash_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// The caller's "~/Library" is a FUSE mount whose daemon never answers: the caller's "config" is
// refused within seconds (its list runs without the log), and another user's list is answered
// within the bound. Whatever happens, the test aborts the connection at its end.
TEST_F(TrashHoldTest, ALogFolderThatNeverAnswersHoldsNoOtherUsersList) {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);
    const std::string library = root_ + home(*owner_) + "/Library";
    ASSERT_EQ(::mkdir(library.c_str(), 0700), 0);
    ASSERT_EQ(::chown(library.c_str(), owner_->uid(), owner_->gid()), 0);
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" + std::to_string(owner_->uid()) +
                                ",group_id=" + std::to_string(owner_->gid()) + ",allow_other";
    if (::mount("telvo-stalled", library.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        ::close(fuse);
        GTEST_SKIP() << "cannot mount a FUSE file system: " << std::strerror(error);
    }
    // The connection's control folder, named by the mount's device minor (read from mountinfo:
    // a stat of the mount would wait for the daemon).
    ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);  // already there: EBUSY
    std::string control;
    {
        std::ifstream mounts("/proc/self/mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            unsigned major = 0, minor = 0;
            char point[4096];
            if (std::sscanf(line.c_str(), "%*d %*d %u:%u %*s %4095s", &major, &minor, point) == 3 && library == point)
                control = "/sys/fs/fuse/connections/" + std::to_string(minor);
        }
    }
    std::atomic<int> device{fuse};
    auto release = [&] {
        if (!control.empty()) std::ofstream(control + "/abort") << "1\n";
        if (const int fd = device.exchange(-1); fd >= 0) ::close(fd);
    };
    struct Ending {
        std::function<void()> run;
        ~Ending() { run(); }
    } ending{[&] {
        release();
        ::umount2(library.c_str(), MNT_DETACH);
    }};
    auto waiting = [&] {
        std::ifstream count(control + "/waiting");
        int n = 0;
        return bool(count >> n) && n > 0;
    };
    const bool countsWaits = !control.empty() && std::ifstream(control + "/waiting").good();
    const auto sentAt = std::chrono::steady_clock::now();
    auto owner = start(*owner_, {step("config", {{"log", Value(home(*owner_) + "/Library/Logs/Telvo Server/InstallerHelper")}}),
                                 step("finish", {{"reply", Value(true)}})});
    auto other = start(*other_, {step("finish", {{"reply", Value(true)}})});
    // Sent once a request of the helper's waits in the mount (or, uncounted, a second after).
    const auto waited = otherUsersWait(*owner, *other, release, [&] {
        return countsWaits ? waiting() : std::chrono::steady_clock::now() - sentAt > std::chrono::seconds(1);
    });
    EXPECT_LT(waited, kAnswerBound) << "the other user's list waited " << waited.count() << " ms";
    ASSERT_TRUE(owner->waitFor("done\n")) << owner->output();
    EXPECT_TRUE(logged("did not answer within 5 seconds")) << log();
    EXPECT_FALSE(HelperController::sharedHelper().fileLogger) << "no log of the caller's is kept";
}

}  // namespace
}  // namespace telvo::helper
