// The network collector's per-second counters and flags, without the routing lock or an
// interface ioctl that could load a module.
#include "platform/netstate/LinkCounterReader.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/ProcFile.h"

namespace telvo::netstate {
namespace {

// The calling thread's namespace's counters (/proc/self is the process's first thread's).
constexpr const char* kOwnDevFile = "/proc/thread-self/net/dev";

// The class/net folder of a sysfs made for the calling thread's network namespace and mounted
// nowhere: the descriptor alone keeps it. -1 (errno set) where none can be made.
int ownNetClassFolder() {
    const int context = ::fsopen("sysfs", FSOPEN_CLOEXEC);
    if (context < 0) return -1;
    int mount = -1;
    if (::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0)
        mount = ::fsmount(context, FSMOUNT_CLOEXEC,
                          MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
    int saved = errno;
    ::close(context);
    if (mount < 0) {
        errno = saved;
        return -1;
    }
    const int folder = ::openat(mount, "class/net", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    saved = errno;
    ::close(mount);
    errno = saved;
    return folder;
}

// The initial user namespace's inode among the namespaces (the kernel's fixed
// PROC_USER_INIT_INO); every user namespace made later is given another.
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDu;

// Whether the calling thread is in the initial user namespace, read from its own ns/user (the
// same whichever pid namespace /proc was mounted for). Where that cannot be read it is taken to
// be, so that the capabilities alone decide.
bool inInitialUserNamespace() {
    const int fd = ::open("/proc/thread-self/ns/user", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat status{};
    struct statfs system{};
    const bool known = ::fstat(fd, &status) == 0 && ::fstatfs(fd, &system) == 0 && system.f_type == NSFS_MAGIC;
    ::close(fd);
    return !known || status.st_ino == kInitialUserNamespace;
}

// Whether the calling thread holds CAP_NET_ADMIN or CAP_SYS_MODULE in the initial user
// namespace: for such a caller an interface ioctl on a name that does not exist makes the kernel
// ask for a module. The kernel judges those capabilities in the initial user namespace alone,
// where a thread of any other holds none, whatever it holds in its own.
bool mayLoadModules() {
    if (!inInitialUserNamespace()) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return true;
    const auto holds = [&](unsigned cap) { return (data[cap / 32].effective >> (cap % 32)) & 1u; };
    return holds(CAP_NET_ADMIN) || holds(CAP_SYS_MODULE);
}

// A link's sysfs "flags" ("0x1003\n").
bool parseFlags(std::string_view text, uint32_t& flags) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    uint32_t value = 0;
    size_t digits = 0;
    for (; digits < text.size() && digits < 8; ++digits) {
        const char c = text[digits];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        value = value << 4 | uint32_t(d);
    }
    if (digits == 0 || (digits < text.size() && text[digits] != '\n')) return false;
    flags = value;
    return true;
}

}  // namespace

LinkCounterReader::LinkCounterReader(std::string devFile, std::string netClassFolder)
    : classFolder_(std::move(netClassFolder)),
      counters_(host::KeptFile::atHostPath(devFile.empty() ? kOwnDevFile : std::move(devFile))) {}

LinkCounterReader::~LinkCounterReader() {
    if (netClass_ >= 0) ::close(netClass_);
    if (socket_ >= 0) ::close(socket_);
}

std::vector<LinkInfo> LinkCounterReader::parse(std::string_view text) {
    // "  eth0: rxbytes rxpackets rxerrs rxdrop fifo frame compressed multicast
    //          txbytes txpackets ..." after two header lines without a colon before a '|'.
    std::vector<LinkInfo> links;
    for (std::string_view line; host::nextLine(text, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        host::skipBlanks(name);
        if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of(" \t|") != std::string_view::npos) continue;
        uint64_t values[16];
        std::string_view rest = line.substr(colon + 1);
        bool whole = true;
        for (uint64_t& v : values) whole = whole && host::parseUnsigned(rest, v);
        if (!whole) continue;
        LinkInfo link;
        link.name = std::string(name);
        link.hasStats = true;
        link.rxBytes = values[0];
        link.txBytes = values[8];
        links.push_back(std::move(link));
    }
    return links;
}

bool LinkCounterReader::prepare() {
    if (!classFolder_.empty()) {
        netClass_ = ::open(classFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        prepared_ = netClass_ >= 0;
        return prepared_;
    }
    netClass_ = ownNetClassFolder();
    if (netClass_ < 0) {
        // Never the mounted /sys (it may show another namespace), and no ioctl that could load
        // a module: without a sysfs of its own, only a caller the kernel loads nothing for reads.
        const int why = errno;
        if (mayLoadModules()) {
            errno = why;
            return false;
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return false;
    }
    prepared_ = true;
    return true;
}

bool LinkCounterReader::readFlags(const std::string& name, uint32_t& flags) {
    if (socket_ >= 0) {
        ifreq request{};
        std::memcpy(request.ifr_name, name.data(), name.size());
        if (::ioctl(socket_, SIOCGIFFLAGS, &request) != 0) return false;
        flags = uint16_t(request.ifr_flags) & ~uint32_t(IFF_RUNNING);
        return true;
    }
    // Opened by name each time: a descriptor kept on a link's file would follow the link
    // through a rename, and read its flags under a name another link has taken since.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    char path[IFNAMSIZ + 8];
    std::snprintf(path, sizeof path, "%s/flags", name.c_str());
    const int fd = ::openat(netClass_, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // gone since, or renamed
    char text[32];
    ssize_t n;
    do {
        n = ::pread(fd, text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 && parseFlags(std::string_view(text, size_t(n)), flags);
}

bool LinkCounterReader::read(std::vector<LinkInfo>& out) {
    out.clear();
    // The flags' source first: both are then of the namespace the reading thread is in.
    if (!prepared_ && !prepare()) return false;
    if (!counters_.read()) return false;
    std::vector<LinkInfo> links = parse(counters_.text());
    out.reserve(links.size());
    for (LinkInfo& link : links) {
        if (!readFlags(link.name, link.flags)) continue;  // gone since the counters were read
        out.push_back(std::move(link));
    }
    return true;
}

}  // namespace telvo::netstate
