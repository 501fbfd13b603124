// The system launcher's one poll loop against a local user who tries to hold it: a "copyjob"
// whose open hangs, a flood of connections made again as soon as they are closed, answers the
// user never reads. Meanwhile root's "list", another user's "checkin" and a job's exit are
// measured; each must be served at once, not after the user's hold.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/launchd/LaunchdFixture.h"
#include "platform/launchd/Paths.h"
#include "platform/xpc/Message.h"
#include "support/SignalChild.h"
#include "support/StallingFuse.h"
#include "support/TimeLimit.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

// Seconds on the monotonic clock (safe in a forked child; the probe records on it too).
double monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The user who holds what it can ("nobody"), and another local user whose requests must go
// through meanwhile (a uid without an account serves: the instance believes the kernel's
// credentials, not the password file). Neither needs an account made for the test.
constexpr uid_t kHolder = 65534;
constexpr uid_t kOtherUser = 65533;

// Bounds on the victims' latencies while a user holds what it can. Served at once, a request
// takes milliseconds; held behind the user, seconds. The median must stay under 100 ms, and no
// request may take 2.5 s: below any hold of the old loop (3 s and more), with room for a loaded
// machine running the tests in parallel under AddressSanitizer, where one request in a hundred
// may wait for a processor or a disk far longer than the rest.
constexpr double kMedianBound = 0.1;
constexpr double kMaxBound = 2.5;

struct Latencies {
    std::vector<double> seconds;
    int failed = 0;
    void add(double s) { seconds.push_back(s); }
    double median() const {
        if (seconds.empty()) return 0;
        std::vector<double> s = seconds;
        std::nth_element(s.begin(), s.begin() + long(s.size() / 2), s.end());
        return s[s.size() / 2];
    }
    double max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

void expectPrompt(const Latencies& l, const char* what) {
    std::printf("%s: %zu samples, median %.1f ms, max %.1f ms, %d failed\n", what, l.seconds.size(),
                l.median() * 1000, l.max() * 1000, l.failed);
    EXPECT_GE(l.seconds.size(), 3u) << what;
    EXPECT_EQ(l.failed, 0) << what;
    EXPECT_LT(l.median(), kMedianBound) << what;
    EXPECT_LT(l.max(), kMaxBound) << what;
}

// An answer read by a child, and how long it took from the connect to the end of the answer.
struct Asked {
    bool answered = false;
    double seconds = 0;
    Value answer;
};

class LaunchdLoopHoldTest : public LaunchdFixture {
protected:
    LaunchdLoopHoldTest() : LaunchdFixture("telvo-launchd-hold") {}
    void TearDown() override {
        for (pid_t p : children_) {
            telvo::testing::signalChild(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        children_.clear();
        if (fuse_ >= 0) ::close(fuse_);  // ends the stalled file system's connection
        if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        LaunchdFixture::TearDown();
    }

    // Forks a child as that user (plain system calls only: the test may have threads).
    template <class Body>
    pid_t asUser(uid_t uid, gid_t gid, Body body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0))
                _exit(120);
            body();
            _exit(0);
        }
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    int finish(pid_t pid) {
        int st = 0;
        telvo::testing::waitChild(pid, st, telvo::testing::kCommandLimit, "a forked child of LaunchdLoopHoldTest");
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Starts a child that asks the control socket as that user; collect() reads what it got.
    pid_t startAsking(const Value& request, uid_t uid, gid_t gid, int& readEnd) {
        const std::string bytes = xpc::encodeMessage(request);
        const std::string socketPath = host(launchd::kSystemControlSocket);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return -1;
        pid_t pid = asUser(uid, gid, [&] {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            int on = 1;
            const double t0 = monotonicSeconds();
            if (s < 0 || setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
                connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                write(s, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                _exit(2);
            static char answer[4 << 20];
            size_t got = 0;
            for (;;) {
                pollfd p{s, POLLIN, 0};
                if (poll(&p, 1, 30000) != 1) _exit(3);
                ssize_t n = read(s, answer + got, sizeof answer - got);
                if (n <= 0) break;
                got += size_t(n);
            }
            const double took = monotonicSeconds() - t0;
            if (write(out[1], &took, sizeof took) != ssize_t(sizeof took)) _exit(4);
            for (size_t done = 0; done < got;) {
                ssize_t n = write(out[1], answer + done, got - done);
                if (n <= 0) _exit(4);
                done += size_t(n);
            }
            _exit(0);
        });
        ::close(out[1]);
        readEnd = out[0];
        if (pid < 0) ::close(out[0]);
        return pid;
    }
    Asked collect(pid_t pid, int readEnd) {
        std::string bytes;
        char buf[65536];
        ssize_t n;
        while ((n = read(readEnd, buf, sizeof buf)) > 0) bytes.append(buf, size_t(n));
        ::close(readEnd);
        Asked asked;
        if (finish(pid) != 0 || bytes.size() < sizeof(double)) return asked;
        std::memcpy(&asked.seconds, bytes.data(), sizeof(double));
        xpc::MessageDecoder decoder;
        std::vector<Value> answers = decoder.feed(bytes.data() + sizeof(double), bytes.size() - sizeof(double));
        if (answers.size() != 1) return asked;
        asked.answered = true;
        asked.answer = answers[0];
        return asked;
    }
    Asked ask(const Value& request, uid_t uid = 0, gid_t gid = 0) {
        int readEnd = -1;
        pid_t pid = startAsking(request, uid, gid, readEnd);
        if (pid < 0) return {};
        return collect(pid, readEnd);
    }

    // Root's "list" and another user's "checkin", asked one after the other until `until()`.
    void measureVictims(const std::function<bool()>& until, Latencies& list, Latencies& checkin) {
        const Value listRequest(ValueDictionary{{"command", Value("list")}});
        const Value checkinRequest(ValueDictionary{{"command", Value("checkin")}});
        while (!until()) {
            Asked a = ask(listRequest);
            if (a.answered && a.answer["status"].intValue() == 0) list.add(a.seconds);
            else ++list.failed;
            Asked b = ask(checkinRequest, kOtherUser, kOtherUser);
            if (b.answered && b.answer["status"].intValue() == 0) checkin.add(b.seconds);
            else ++checkin.failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A job that exits as soon as it started, kept alive: the gaps between its starts tell how
    // soon each exit was reaped.
    Value restartingJob() const {
        Value job = probeJob("com.example.restarts", "exit");
        job.set("KeepAlive", Value(true));
        return job;
    }
    // The longest wait between two starts of that job within [from, to], beyond the throttle.
    Latencies exitGaps(double from, double to, double throttle) const {
        Latencies gaps;
        std::vector<ProbeStart> starts = probeStarts(record("com.example.restarts"));
        for (size_t i = 1; i < starts.size(); ++i)
            if (starts[i].time >= from && starts[i - 1].time <= to)
                gaps.add(std::max(0.0, starts[i].time - starts[i - 1].time - throttle));
        return gaps;
    }

    std::vector<pid_t> children_;
    int fuse_ = -1;
    std::string mountPoint_;
};

constexpr double kThrottle = 0.1;

// The user asks for a readable job whose folder now lies in a file system that never answers
// (as a share gone away, or a FUSE daemon of the user's that stopped, would leave it), with all
// its request slots. The opens hang; the instance answers everyone else meanwhile, and refuses
// the user when the limit (3 s here) has passed.
TEST_F(LaunchdLoopHoldTest, AUserWhoseCopyjobOpenHangsHoldsOnlyItsOwnAnswer) {
    // The stalled mount lives in a mount namespace of this test's own, which the instance
    // started from here shares; nothing else on the machine walks into it.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    fuse_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_ < 0) GTEST_SKIP() << "/dev/fuse cannot be opened: " << std::strerror(errno);

    writeJob(root_, "/Library/LaunchDaemons/restarts.plist", restartingJob());
    const std::string folder = "/Library/Jobs/Held";
    writeJob(root_, folder + "/held.plist", probeJob("com.example.held", "exit"), 0, 0644);
    constexpr double kLongestOpen = 3;
    ASSERT_TRUE(startSystem({"--throttle-interval", std::to_string(kThrottle), "--exit-timeout", "1", "--longest-open",
                             std::to_string(kLongestOpen)}));
    CommandResult loaded = launchctl(root_, {"load", folder + "/held.plist"});
    ASSERT_EQ(loaded.status, 0) << loaded.output << instance_->log();
    // Readable to the user until its folder stalls.
    const Value copyjob(ValueDictionary{{"command", Value("copyjob")}, {"label", Value("com.example.held")}});
    Asked before = ask(copyjob, kHolder, kHolder);
    ASSERT_TRUE(before.answered) << instance_->log();
    ASSERT_EQ(before.answer["status"].intValue(), 0) << instance_->log();

    mountPoint_ = host(folder);
    const std::string options = "fd=" + std::to_string(fuse_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("telvo-stalled", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        mountPoint_.clear();
        GTEST_SKIP() << "cannot mount a FUSE file system: " << std::strerror(error);
    }

    // Four at once: as many as a user may have in flight.
    constexpr int kHolders = 4;
    std::vector<std::pair<pid_t, int>> holders;
    const double began = monotonicSeconds();
    for (int i = 0; i < kHolders; ++i) {
        int readEnd = -1;
        pid_t pid = startAsking(copyjob, kHolder, kHolder, readEnd);
        ASSERT_GT(pid, 0);
        holders.emplace_back(pid, readEnd);
    }
    // Measured while the opens hang (the first 2.5 s of the 3 s).
    Latencies list, checkin;
    measureVictims([&] { return monotonicSeconds() - began >= kLongestOpen - 0.5; }, list, checkin);
    const double measuredUntil = monotonicSeconds();
    for (auto& [pid, readEnd] : holders) {
        Asked held = collect(pid, readEnd);
        ASSERT_TRUE(held.answered) << instance_->log();
        EXPECT_EQ(held.answer["status"].intValue(), EPERM) << instance_->log();
        EXPECT_EQ(held.answer["job"].type(), Value().type()) << "the job went to the user";
        std::printf("the holding user's copyjob was refused after %.2f s\n", held.seconds);
        EXPECT_GE(held.seconds, kLongestOpen - 0.1);
        EXPECT_LT(held.seconds, kLongestOpen + 5);
    }
    expectPrompt(list, "root's list");
    expectPrompt(checkin, "another user's checkin");
    expectPrompt(exitGaps(began, measuredUntil, kThrottle), "a job's exit reaped (gap between starts beyond the throttle)");
    EXPECT_TRUE(instance_->logged("as uid " + std::to_string(kHolder) + " took longer than 3 seconds")) << instance_->log();

    // The cut-off children were reaped and the user's requests counted down: once the file
    // system answers again (here: it is gone), the user is answered at once.
    ::close(fuse_);
    fuse_ = -1;
    ASSERT_EQ(::umount2(mountPoint_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mountPoint_.clear();
    Asked after;
    // Once its cut-off children are reaped (a moment after its refusals).
    waitUntil([&] {
        after = ask(copyjob, kHolder, kHolder);
        return !after.answered || after.answer["status"].intValue() != EAGAIN;
    });
    ASSERT_TRUE(after.answered) << instance_->log();
    EXPECT_EQ(after.answer["status"].intValue(), 0) << instance_->log();
    EXPECT_LT(after.seconds, kLongestOpen);
}

// The user connects again as soon as each of its connections is closed, with as many
// connections as its processes may open, sending nothing: the backlog, which every user shares,
// stays full. Root's connection still gets its place in it and its request is read within the
// same moment, since each turn of the loop takes only so many connections before it serves the
// ones it holds.
TEST_F(LaunchdLoopHoldTest, RootIsServedWhileAUserFloodsTheControlSocket) {
    ASSERT_TRUE(startSystem());
    const std::string socketPath = host(launchd::kSystemControlSocket);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    constexpr int kFlooders = 3;
    constexpr double kSeconds = 3;
    for (int i = 0; i < kFlooders; ++i)
        ASSERT_GT(asUser(kHolder, kHolder,
                         [&] {
                             sockaddr_un address{};
                             address.sun_family = AF_UNIX;
                             socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
                             constexpr int kHeld = 256;
                             int fds[kHeld];
                             for (int& f : fds) f = -1;
                             bool told = false;
                             const double t0 = monotonicSeconds();
                             while (monotonicSeconds() - t0 < kSeconds + 10) {
                                 for (int& f : fds) {
                                     if (f >= 0) {
                                         pollfd p{f, POLLRDHUP, 0};
                                         if (poll(&p, 1, 0) == 0) continue;
                                         close(f);  // closed by the instance: connect again at once
                                     }
                                     f = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                                     if (f >= 0 && connect(f, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                                         errno != EINPROGRESS && errno != EAGAIN) {
                                         close(f);
                                         f = -1;
                                     }
                                 }
                                 if (!told) {
                                     told = true;
                                     if (write(ready[1], "r", 1) != 1) _exit(3);
                                 }
                             }
                         }),
                  0);
    for (int i = 0; i < kFlooders; ++i) {
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
    }
    close(ready[0]);
    close(ready[1]);
    // Let the backlog fill before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Latencies list;
    const Value listRequest(ValueDictionary{{"command", Value("list")}});
    const double began = monotonicSeconds();
    while (monotonicSeconds() - began < kSeconds) {
        Asked a = ask(listRequest);
        if (a.answered && a.answer["status"].intValue() == 0) list.add(a.seconds);
        else ++list.failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    expectPrompt(list, "root's list while a user floods the control socket");
    EXPECT_TRUE(instance_->logged("refusing control clients of uid " + std::to_string(kHolder))) << instance_->log();
}

// The user asks, with all its slots, for a readable job whose answer is larger than a socket
// holds, and never reads: each answer is sent as the user's socket takes it, and dropped with
// the connection at the user's deadline, while root is answered at once; root still gets the
// whole of that job.
TEST_F(LaunchdLoopHoldTest, AUserWhoNeverReadsItsAnswersHoldsOnlyItsOwnConnections) {
    Value big = probeJob("com.example.big", "exit");
    const std::string filler(700 * 1024, 'x');
    big.set("EnvironmentVariables", Value(ValueDictionary{{"FILLER", Value(filler)}}));
    writeJob(root_, "/Library/LaunchDaemons/big.plist", big, 0, 0644);
    writeJob(root_, "/Library/LaunchDaemons/restarts.plist", restartingJob());
    ASSERT_TRUE(startSystem({"--throttle-interval", std::to_string(kThrottle), "--exit-timeout", "1"}));
    const Value copyjob(ValueDictionary{{"command", Value("copyjob")}, {"label", Value("com.example.big")}});
    const std::string request = xpc::encodeMessage(copyjob);
    const std::string socketPath = host(launchd::kSystemControlSocket);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    constexpr double kSeconds = 3;
    ASSERT_GT(asUser(kHolder, kHolder,
                     [&] {
                         sockaddr_un address{};
                         address.sun_family = AF_UNIX;
                         socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
                         constexpr int kHeld = 8;  // the user's slots
                         int fds[kHeld];
                         for (int& f : fds) f = -1;
                         bool told = false;
                         const double t0 = monotonicSeconds();
                         while (monotonicSeconds() - t0 < kSeconds + 10) {
                             for (int& f : fds) {
                                 if (f >= 0) {
                                     pollfd p{f, POLLRDHUP, 0};
                                     if (poll(&p, 1, 0) == 0) continue;
                                     close(f);  // dropped by the instance: ask again, never reading
                                 }
                                 f = socket(AF_UNIX, SOCK_STREAM, 0);
                                 int on = 1;
                                 setsockopt(f, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
                                 if (connect(f, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                                     write(f, request.data(), request.size()) != ssize_t(request.size())) {
                                     close(f);
                                     f = -1;
                                 }
                             }
                             if (!told) {
                                 told = true;
                                 if (write(ready[1], "r", 1) != 1) _exit(3);
                             }
                             usleep(1000);
                         }
                     }),
              0);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    Latencies list, checkin;
    const double began = monotonicSeconds();
    measureVictims([&] { return monotonicSeconds() - began >= kSeconds; }, list, checkin);
    const double measuredUntil = monotonicSeconds();
    expectPrompt(list, "root's list");
    expectPrompt(checkin, "another user's checkin");
    expectPrompt(exitGaps(began, measuredUntil, kThrottle), "a job's exit reaped (gap between starts beyond the throttle)");

    Asked whole = ask(copyjob);
    ASSERT_TRUE(whole.answered) << instance_->log();
    EXPECT_EQ(whole.answer["status"].intValue(), 0);
    EXPECT_EQ(whole.answer["job"]["EnvironmentVariables"]["FILLER"].string(), filler);
}

}  // namespace

// A user's process connects to the control socket and then execs holding a close-on-exec file
// of a FUSE mount that never answers: its exec waits, and so would any read of its /proc stat
// or program, which the accept's pinning makes. Root's "list" is answered within the pin's
// deadline (2 s) all the same, and then at once, while the user is refused for a while.
TEST_F(LaunchdLoopHoldTest, RootIsServedWhileAUsersProcessIsStuckInAnExecAtItsAccept) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no usable /dev/fuse: " << std::strerror(errno);
    char folder[] = "/tmp/telvo-launchd-stall-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ::chmod(folder, 0755);
    struct Folder {
        std::string path;
        ~Folder() { ::rmdir(path.c_str()); }
    } removed{folder};
    // Declared after the folder: the file system goes first, whatever happens, which frees the
    // stuck exec and every read waiting on it.
    StallingFuse fuse(folder);
    if (!fuse.mounted()) GTEST_SKIP() << "cannot mount FUSE here: " << fuse.why();
    ASSERT_TRUE(startSystem());
    const std::string socketPath = host(launchd::kSystemControlSocket);

    // The instance is held still while the user's connection waits in its backlog and its
    // process reaches the stall; then it accepts it.
    const pid_t launcher = instance_->pid();
    ASSERT_GT(launcher, 0);
    struct Continued {
        pid_t pid;
        ~Continued() { telvo::testing::signalChild(pid, SIGCONT); }
    } continued{launcher};
    ASSERT_TRUE(telvo::testing::signalChild(launcher, SIGSTOP));
    const std::string file = fuse.file();
    const int device = fuse.device();
    ASSERT_GT(asUser(kHolder, kHolder,
                     [&] {
                         ::close(device);  // a child holding the device would keep the connection
                         int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                         sockaddr_un address{};
                         address.sun_family = AF_UNIX;
                         socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
                         int s = socket(AF_UNIX, SOCK_STREAM, 0);
                         if (held < 0 || s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                             _exit(2);
                         execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                         _exit(3);
                     }),
              0);
    ASSERT_TRUE(waitUntil([&] { return fuse.stalled() > 0; }, 10)) << "the user's exec never reached the flush";
    ASSERT_TRUE(telvo::testing::signalChild(launcher, SIGCONT));

    const Value listRequest(ValueDictionary{{"command", Value("list")}});
    int readEnd = -1;
    pid_t asking = startAsking(listRequest, 0, 0, readEnd);
    ASSERT_GT(asking, 0);
    // Given up after 10 s (the old accept waited until the file system went): it goes, so that
    // the test ends.
    pollfd answered{readEnd, POLLIN, 0};
    if (::poll(&answered, 1, 10000) != 1) fuse.end();
    Asked first = collect(asking, readEnd);
    ASSERT_TRUE(first.answered) << instance_->log();
    std::printf("root's list was answered after %.2f s\n", first.seconds);
    EXPECT_EQ(first.answer["status"].intValue(), 0);
    EXPECT_LT(first.seconds, 3.5) << "root waited for the stuck user's accept";

    // Then at once, for root and for another user, while the stuck user is refused outright.
    Latencies list, checkin;
    const double began = monotonicSeconds();
    measureVictims([&] { return monotonicSeconds() - began >= 1.5; }, list, checkin);
    expectPrompt(list, "root's list after the stuck accept");
    expectPrompt(checkin, "another user's checkin after the stuck accept");
    Asked refused = ask(listRequest, kHolder, kHolder);
    EXPECT_FALSE(refused.answered) << "the stuck user's next connection was served";
}
