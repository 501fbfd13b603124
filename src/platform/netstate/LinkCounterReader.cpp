// The network collector's per-second counters, without the routing lock.
#include "platform/netstate/LinkCounterReader.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/Root.h"
#include "platform/host/ProcFile.h"

namespace telvo::netstate {

LinkCounterReader::LinkCounterReader(std::string devFile) : devFile_(std::move(devFile)) {}

LinkCounterReader::~LinkCounterReader() {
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

bool LinkCounterReader::read(std::vector<LinkInfo>& out) {
    out.clear();
    if (socket_ < 0) {
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return false;
    }
    const int fd = ::open(devFile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = fs::readDescriptor(fd, text_);
    const int saved = errno;
    ::close(fd);
    if (!read) {
        errno = saved;
        return false;
    }
    std::vector<LinkInfo> links = parse(text_);
    out.reserve(links.size());
    for (LinkInfo& link : links) {
        ifreq request{};
        std::memcpy(request.ifr_name, link.name.data(), link.name.size());
        if (::ioctl(socket_, SIOCGIFFLAGS, &request) != 0) continue;  // gone since, or renamed
        link.flags = uint16_t(request.ifr_flags);
        out.push_back(std::move(link));
    }
    return true;
}

}  // namespace telvo::netstate
