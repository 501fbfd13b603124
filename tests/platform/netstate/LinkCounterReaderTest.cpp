// The tick's counter reader: the kernel's text of every link, this namespace's links as the
// routing dump sees them, a link gone between the counters and its flags left out without an
// interface ioctl, the flags of the reader's own namespace where /sys shows another, and of the
// host's network read from a user namespace of the reader's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/netstate/LinkCounterReader.h"
#include "platform/netstate/LinkDumpReader.h"
#include "support/TimeLimit.h"

namespace telvo::netstate {
namespace {

namespace stdfs = std::filesystem;

std::string devLine(const std::string& name, uint64_t rx, uint64_t tx) {
    return "  " + name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
}
const char* const kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

std::map<std::string, const LinkInfo*> byName(const std::vector<LinkInfo>& links) {
    std::map<std::string, const LinkInfo*> m;
    for (const auto& l : links) m[l.name] = &l;
    return m;
}

// Runs `work` on a thread of its own in a fresh network namespace (left with the thread) where
// `setup` (shell lines run there by ip(8)) made its links; answers why it could not, or "".
// /sys stays the one mounted for this process's namespace, as after setns without a remount.
std::string inFreshNamespace(const std::string& setup, const std::function<void()>& work) {
    std::string failure;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "cannot make a network namespace (needs root)";
            return;
        }
        if (!setup.empty() && telvo::testing::runShell(setup) != 0) {
            failure = "cannot make the namespace's links with ip(8): " + setup;
            return;
        }
        work();
    }).join();
    return failure;
}

// From now on every interface ioctl (SIOC*) of the calling thread fails with EPERM; false when
// the filter could not be installed.
bool refuseInterfaceIoctls() {
#if defined(__x86_64__)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff00),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x8900, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // For this thread alone (no TSYNC); it ends with the thread.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#else
    return false;
#endif
}

// Takes the capabilities out of the calling thread's effective set (they stay permitted).
bool dropEffective(const std::vector<unsigned>& caps) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (unsigned cap : caps) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool upInTheMountedSysfs(const std::string& name) {
    std::ifstream in("/sys/class/net/" + name + "/flags");
    unsigned long flags = 0;
    return in >> std::hex >> flags && (flags & IFF_UP);
}

TEST(LinkCounterReaderTest, ParsesEveryLinkLineAndSkipsTheRest) {
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo: 1234       10    0    0    0     0          0         0     1234      10    0    0    0     0       0          0\n"
        "  eth0:18446744073709551615 7 0 0 0 0 0 0 42 3 0 0 0 0 0 0\n"
        "br-lan.10:5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
        " short: 1 2 3\n"
        " bad: 1 2 3 4 5 6 7 8 x 1 0 0 0 0 0 0\n"
        "no colon here 1 2 3\n"
        ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
        " last: 7 0 0 0 0 0 0 0 8 0 0 0 0 0 0 0";  // no line feed at the end
    const auto links = LinkCounterReader::parse(text);
    struct Want {
        const char* name;
        uint64_t rx, tx;
    };
    const Want wants[] = {{"lo", 1234, 1234}, {"eth0", 18446744073709551615ull, 42}, {"br-lan.10", 5, 6}, {"last", 7, 8}};
    ASSERT_EQ(links.size(), std::size(wants));
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(wants[i].name);
        EXPECT_EQ(links[i].name, wants[i].name);
        EXPECT_TRUE(links[i].hasStats);
        EXPECT_EQ(links[i].rxBytes, wants[i].rx);
        EXPECT_EQ(links[i].txBytes, wants[i].tx);
        EXPECT_EQ(links[i].flags, 0u);
    }
    EXPECT_TRUE(LinkCounterReader::parse("").empty());
}

TEST(LinkCounterReaderTest, ThisNamespacesLinksWithTheDumpsFlagsAndCountersThatOnlyGrow) {
    LinkDumpReader dump;
    std::vector<LinkInfo> before, counted, after;
    ASSERT_TRUE(dump.read(before)) << std::strerror(errno);
    LinkCounterReader reader;
    ASSERT_TRUE(reader.read(counted)) << std::strerror(errno);
    ASSERT_TRUE(dump.read(after)) << std::strerror(errno);
    std::map<std::string, const LinkInfo*> first, last;
    for (const auto& l : before) first[l.name] = &l;
    for (const auto& l : after) last[l.name] = &l;
    bool sawLoopback = false;
    for (const auto& l : counted) {
        SCOPED_TRACE(l.name);
        // (another test may add or take a link of this namespace meanwhile)
        if (!first.count(l.name) || !last.count(l.name)) continue;
        EXPECT_EQ(l.flags & (IFF_UP | IFF_LOOPBACK), last[l.name]->flags & (IFF_UP | IFF_LOOPBACK));
        EXPECT_GE(l.rxBytes, first[l.name]->rxBytes);
        EXPECT_LE(l.rxBytes, last[l.name]->rxBytes);
        EXPECT_GE(l.txBytes, first[l.name]->txBytes);
        EXPECT_LE(l.txBytes, last[l.name]->txBytes);
        sawLoopback = sawLoopback || (l.name == "lo" && (l.flags & IFF_LOOPBACK));
    }
    EXPECT_TRUE(sawLoopback);
    ASSERT_TRUE(reader.read(counted));  // the kept socket answers again
    EXPECT_FALSE(counted.empty());
}

// A link listed by the counters and gone before its flags are read is left out; the others keep
// their flags and counters. The flags come from their sysfs files: no interface ioctl is made
// (each fails here), since one on a name that is gone makes the kernel ask for a module.
TEST(LinkCounterReaderTest, ALinkGoneBetweenTheTwoReadsIsLeftOutWithoutAnInterfaceIoctl) {
    char folder[] = "/tmp/telvo-link-counters-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const stdfs::path root = folder;
    // A fixture tree: the counters list lo, eth0 and gone0; gone0's sysfs folder is gone.
    std::ofstream(root / "dev") << kDevHeader << devLine("lo", 10, 10) << devLine("gone0", 5, 6) << devLine("eth0", 300, 400);
    stdfs::create_directories(root / "net/lo");
    stdfs::create_directories(root / "net/eth0");
    std::ofstream(root / "net/lo/flags") << "0x9\n";
    std::ofstream(root / "net/eth0/flags") << "0x1003\n";
    std::vector<LinkInfo> fixture;
    bool fixtureRead = false;
    // This namespace's own flags, the counters' file naming a link it never had.
    std::vector<LinkInfo> own;
    bool ownRead = false, filtered = false;
    const std::string failure = inFreshNamespace("ip link add tvc0 type veth peer name tvc1 && ip link set tvc0 up", [&] {
        std::ofstream(root / "own-dev") << kDevHeader << devLine("lo", 0, 0) << devLine("tvgone0", 7, 8) << devLine("tvc0", 0, 0);
        filtered = refuseInterfaceIoctls();
        if (!filtered) return;
        LinkCounterReader fromFixture((root / "dev").string(), (root / "net").string());
        fixtureRead = fromFixture.read(fixture);
        LinkCounterReader ownFlags((root / "own-dev").string());
        ownRead = ownFlags.read(own);
    });
    stdfs::remove_all(root);
    if (!failure.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << failure;
    if (!filtered) GTEST_SKIP() << "SKIPPED LOUDLY: cannot refuse this thread's ioctls with seccomp here";

    ASSERT_TRUE(fixtureRead) << std::strerror(errno);
    auto links = byName(fixture);
    ASSERT_EQ(links.size(), 2u) << "gone0 must be left out";
    ASSERT_TRUE(links.count("lo") && links.count("eth0"));
    EXPECT_EQ(links["lo"]->flags, uint32_t(IFF_UP | IFF_LOOPBACK));
    EXPECT_EQ(links["eth0"]->flags, 0x1003u);
    EXPECT_EQ(links["eth0"]->rxBytes, 300u);
    EXPECT_EQ(links["eth0"]->txBytes, 400u);

    ASSERT_TRUE(ownRead) << std::strerror(errno);
    links = byName(own);
    EXPECT_FALSE(links.count("tvgone0"));
    ASSERT_TRUE(links.count("lo") && links.count("tvc0")) << "flags not read from this namespace's own sysfs (an ioctl, refused here, or the mounted /sys)";
    EXPECT_EQ(links["lo"]->flags & (IFF_UP | IFF_LOOPBACK), uint32_t(IFF_LOOPBACK)) << "a new namespace's loopback is down";
    EXPECT_EQ(links["tvc0"]->flags & (IFF_UP | IFF_LOOPBACK), uint32_t(IFF_UP));
}

// A thread in another network namespace than the one /sys was mounted in (as after setns
// without mounting sysfs again) reads its own namespace's links and flags: its loopback down
// and its veth up, never the mounted /sys's loopback of the same name, which is up. Without a
// sysfs of its own (no CAP_SYS_ADMIN) a caller that cannot make the kernel load modules reads
// the flags by ioctl; one that could (CAP_NET_ADMIN) reads nothing.
TEST(LinkCounterReaderTest, TheReadersOwnNamespacesFlagsWhereSysShowsAnother) {
    if (!upInTheMountedSysfs("lo")) GTEST_SKIP() << "SKIPPED LOUDLY: the mounted /sys shows no loopback that is up";
    struct Case {
        const char* what;
        std::vector<unsigned> dropped;
        bool reads;
    };
    const Case cases[] = {
        {"with its own sysfs", {}, true},
        {"no sysfs of its own, unable to load modules", {CAP_SYS_ADMIN, CAP_NET_ADMIN, CAP_SYS_MODULE}, true},
        {"no sysfs of its own, able to load modules", {CAP_SYS_ADMIN}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LinkInfo> links;
        bool read = false, dropped = false;
        int error = 0;
        const std::string failure = inFreshNamespace("ip link add tvc0 type veth peer name tvc1 && ip link set tvc0 up", [&] {
            dropped = dropEffective(c.dropped);
            if (!dropped) return;
            LinkCounterReader reader;
            read = reader.read(links);
            error = errno;
            // Read again from the kept descriptors.
            if (read) read = reader.read(links);
        });
        if (!failure.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << failure;
        ASSERT_TRUE(dropped) << "cannot drop this thread's capabilities";
        if (!c.reads) {
            EXPECT_FALSE(read);
            EXPECT_EQ(error, EPERM);
            EXPECT_TRUE(links.empty());
            continue;
        }
        ASSERT_TRUE(read) << std::strerror(error);
        auto named = byName(links);
        EXPECT_EQ(named.size(), 3u) << "lo, tvc0, tvc1 and nothing of the mounted /sys's namespace";
        ASSERT_TRUE(named.count("lo") && named.count("tvc0") && named.count("tvc1"));
        EXPECT_EQ(named["lo"]->flags & (IFF_UP | IFF_LOOPBACK), uint32_t(IFF_LOOPBACK)) << "the mounted /sys's loopback";
        EXPECT_EQ(named["tvc0"]->flags & (IFF_UP | IFF_LOOPBACK), uint32_t(IFF_UP));
        EXPECT_EQ(named["tvc1"]->flags & IFF_UP, 0u);
    }
}

// What a child forked into user namespaces of its own (`unshareFlags`, CLONE_NEWUSER among
// them), still in this network namespace, reads through a reader of its own namespace: "read
// <flags of lo>", "failed <errno>", "unshare <errno>", or "" when it gave no answer in time (it
// is then killed). The child's capabilities are full in its new user namespace and none in the
// initial one.
std::string readInAUserNamespaceOfItsOwn(int unshareFlags) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe " + std::to_string(errno);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer;
        if (::unshare(unshareFlags) != 0) {
            answer = "unshare " + std::to_string(errno);
        } else {
            LinkCounterReader reader;
            std::vector<LinkInfo> links;
            if (!reader.read(links)) {
                answer = "failed " + std::to_string(errno);
            } else {
                answer = "read none";
                for (const auto& l : links)
                    if (l.name == "lo") answer = "read " + std::to_string(l.flags);
            }
        }
        const ssize_t written = ::write(fds[1], answer.data(), answer.size());
        ::_exit(written == ssize_t(answer.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "fork " + std::to_string(errno);
    }
    std::string answer;
    char buffer[128];
    pollfd p{fds[0], POLLIN, 0};
    // Generous: the child reads a few files and exits.
    while (::poll(&p, 1, 30000) > 0) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);  // pid > 0: the child this test forked
        ::waitpid(pid, &status, 0);
    }
    return answer;
}

// A daemon in a user namespace of its own that shares the host's network (a container given the
// host's network): no sysfs can be made for a network namespace its user namespace does not own,
// and the capabilities it holds in its own user namespace never make the kernel load a module
// (that takes them in the initial one), so it reads the flags by ioctl: loopback's as the host
// reads them. With and without a mount namespace of its own.
TEST(LinkCounterReaderTest, AReaderInAUserNamespaceOfItsOwnReadsTheHostNetworksFlags) {
    LinkCounterReader hostReader;
    std::vector<LinkInfo> host;
    ASSERT_TRUE(hostReader.read(host)) << std::strerror(errno);
    const auto hostLinks = byName(host);
    ASSERT_TRUE(hostLinks.count("lo"));
    const uint32_t want = hostLinks.at("lo")->flags & (IFF_UP | IFF_LOOPBACK);
    ASSERT_TRUE(want & IFF_LOOPBACK);
    struct Case {
        const char* what;
        int flags;
    };
    const Case cases[] = {
        {"a user namespace of its own", CLONE_NEWUSER},
        {"a user and a mount namespace of its own", CLONE_NEWUSER | CLONE_NEWNS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = readInAUserNamespaceOfItsOwn(c.flags);
        if (answer.rfind("unshare ", 0) == 0)
            GTEST_SKIP() << "SKIPPED LOUDLY: cannot make a user namespace here: " << std::strerror(std::stoi(answer.substr(8)));
        ASSERT_NE(answer, "") << "the child gave no answer";
        if (answer.rfind("failed ", 0) == 0) {
            ADD_FAILURE() << "the reader read nothing: " << std::strerror(std::stoi(answer.substr(7)));
            continue;
        }
        ASSERT_EQ(answer.rfind("read ", 0), 0u) << answer;
        ASSERT_NE(answer, "read none") << "no loopback among the links read";
        EXPECT_EQ(std::stoul(answer.substr(5)) & (IFF_UP | IFF_LOOPBACK), want);
    }
}

TEST(LinkCounterReaderTest, AFileThatCannotBeReadFailsWithNothing) {
    LinkCounterReader reader("/nonexistent/net/dev");
    std::vector<LinkInfo> links{LinkInfo{}};
    EXPECT_FALSE(reader.read(links));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(links.empty());
}

}  // namespace
}  // namespace telvo::netstate
