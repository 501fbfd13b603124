/*
 * Reads an interface's speed, duplex and autonegotiation through SIOCETHTOOL ioctls on a
 * short-lived AF_INET datagram socket, and turns them into a media-options dictionary.
 * readLinkModes first tries ETHTOOL_GLINKSETTINGS with its two-step size exchange, then falls back
 * to ETHTOOL_GSET. Both answers pass through take, which keeps only known speed and duplex values.
 * activeMediaOptions works from the resulting LinkModes alone and touches no socket.
 */
#include "platform/netstate/LinkModes.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

namespace telvo::netstate {

namespace {

// The kernel's settings followed by room for its three link-mode bitmaps (at most 127 words
// each).
struct LinkSettingsRequest {
    // 127 is the largest count the signed 8-bit link_mode_masks_nwords can carry, so the second
    // request always has room for the kernel's bitmaps. alignas keeps the cast in settings() on a
    // correctly aligned struct.
    alignas(ethtool_link_settings) unsigned char bytes[sizeof(ethtool_link_settings) + 3 * 127 * sizeof(uint32_t)] = {};
    ethtool_link_settings& settings() { return *reinterpret_cast<ethtool_link_settings*>(bytes); }
};

class Socket {
public:
    // fd_ stays -1 when socket() fails; readLinkModes checks valid() before any ask.
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ask(const std::string& name, void* data) const {
        ifreq request{};
        // readLinkModes has already refused names of IFNAMSIZ bytes or more, so the zeroed request
        // keeps its terminating NUL.
        std::memcpy(request.ifr_name, name.data(), name.size());
        request.ifr_data = static_cast<char*>(data);
        return ioctl(fd_, SIOCETHTOOL, &request) == 0;
    }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

void take(LinkModes& out, uint32_t speed, uint8_t duplex, uint8_t autoneg) {
    // Zero and SPEED_UNKNOWN leave speed unset: a down link reporting 0xFFFFFFFF keeps none. A
    // duplex that is neither full nor half (DUPLEX_UNKNOWN) leaves fullDuplex unset.
    if (speed != 0 && speed != uint32_t(SPEED_UNKNOWN)) out.speed = speed;
    if (duplex == DUPLEX_FULL) out.fullDuplex = true;
    else if (duplex == DUPLEX_HALF) out.fullDuplex = false;
    out.autonegotiation = autoneg == AUTONEG_ENABLE;
}

}  // namespace

std::optional<LinkModes> readLinkModes(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
    Socket socket;
    if (!socket.valid()) return std::nullopt;
    LinkModes out;
    // The current request first: asked with no bitmap words, the kernel answers how many it
    // wants (negated); asked again with them, it fills the settings.
    LinkSettingsRequest request;
    request.settings().cmd = ETHTOOL_GLINKSETTINGS;
    // The first ask carries nwords 0, and the kernel answers with the negated count it wants. An
    // answer of -3, for example, means 3 words per bitmap.
    if (socket.ask(name, request.bytes) && request.settings().link_mode_masks_nwords < 0) {
        const int words = -request.settings().link_mode_masks_nwords;
        if (words > 0 && words <= 127) {
            // Clears the first answer, so the second request carries only the command and the word
            // count.
            request = LinkSettingsRequest{};
            request.settings().cmd = ETHTOOL_GLINKSETTINGS;
            request.settings().link_mode_masks_nwords = int8_t(words);
            // A positive nwords confirms that the kernel accepted the size and filled the
            // settings.
            if (socket.ask(name, request.bytes) && request.settings().link_mode_masks_nwords > 0) {
                const ethtool_link_settings& s = request.settings();
                take(out, s.speed, s.duplex, s.autoneg);
                return out;
            }
        }
    }
    // Drivers that know only the older request.
    ethtool_cmd legacy{};
    legacy.cmd = ETHTOOL_GSET;
    if (!socket.ask(name, &legacy)) return std::nullopt;
    take(out, ethtool_cmd_speed(&legacy), legacy.duplex, legacy.autoneg);
    return out;
}

Value activeMediaOptions(const LinkModes& modes) {
    Value out(ValueDictionary{});
    ValueArray options;
    if (modes.fullDuplex) options.push_back(Value(*modes.fullDuplex ? "full-duplex" : "half-duplex"));
    if (modes.speed) {
        out.set("MediaSubType", Value(std::to_string(*modes.speed) + "baseT"));
        out.set("Speed", Value(int64_t(*modes.speed)));
    }
    out.set("MediaOptions", Value(std::move(options)));
    out.set("AutoNegotiation", Value(modes.autonegotiation));
    return out;
}

}  // namespace telvo::netstate
