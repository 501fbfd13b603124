#pragma once
// The link modes a network interface runs at (speed, duplex, autonegotiation) as its driver
// reports them through SIOCETHTOOL, and their form as an interface's active media options.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/values/Value.h"

namespace telvo::netstate {

struct LinkModes {
    std::optional<uint32_t> speed;   // megabits per second; none while unknown (link down)
    std::optional<bool> fullDuplex;  // none while unknown
    bool autonegotiation = false;
};

// The modes of `interfaceName` in the calling thread's network namespace; none when the
// interface does not exist or its driver reports no link settings.
std::optional<LinkModes> readLinkModes(const std::string& interfaceName);

// {"MediaSubType": "<speed>baseT" (when the speed is known), "MediaOptions": ["full-duplex"]
// or ["half-duplex"] (empty when the duplex is unknown), "Speed" (Mb/s, when known),
// "AutoNegotiation" (boolean)}.
Value activeMediaOptions(const LinkModes& modes);

}  // namespace telvo::netstate
