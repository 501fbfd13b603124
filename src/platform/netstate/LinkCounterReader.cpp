// The network collector's per-second counters, without the routing lock.
#include "platform/netstate/LinkCounterReader.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace telvo::netstate {

namespace {

// The next whitespace-separated unsigned number of `line` from `at`; false at the end or on
// anything that is not one.
bool nextNumber(std::string_view line, size_t& at, uint64_t& value) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const char* begin = line.data() + at;
    const char* end = line.data() + line.size();
    auto [stop, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || stop == begin) return false;
    at += size_t(stop - begin);
    return true;
}

}  // namespace

LinkCounterReader::LinkCounterReader(std::string devFile) : devFile_(std::move(devFile)) {}

LinkCounterReader::~LinkCounterReader() {
    if (socket_ >= 0) ::close(socket_);
}

std::vector<LinkInfo> LinkCounterReader::parse(std::string_view text) {
    // "  eth0: rxbytes rxpackets rxerrs rxdrop fifo frame compressed multicast
    //          txbytes txpackets ..." after two header lines without a colon before a '|'.
    std::vector<LinkInfo> links;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        size_t nameAt = 0;
        while (nameAt < colon && line[nameAt] == ' ') ++nameAt;
        const std::string_view name = line.substr(nameAt, colon - nameAt);
        if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of(" \t|") != std::string_view::npos) continue;
        uint64_t values[16];
        size_t at = colon + 1;
        bool whole = true;
        for (uint64_t& v : values) whole = whole && nextNumber(line, at, v);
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
    text_.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        text_.append(chunk, size_t(n));
    }
    ::close(fd);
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
