// The network collector's active media options (the link modes the driver of each interface
// reports, given to the first item with that BSD name), and its other small readers of the
// configuration.
#include <set>

#include "collectors/framework/SharedCollector.h"
#include "collectors/system/NetworkStatCollectorMac.h"
#include "platform/netstate/DynamicStore.h"
#include "platform/netstate/LinkModes.h"

namespace telvo {

std::shared_ptr<NetworkStatCollectorMac> NetworkStatCollectorMac::existingNetworkCollector() {
    return SharedCollector<NetworkStatCollectorMac>::peek();
}

Value NetworkStatCollectorMac::objectAtPathWithFormat(const std::string& format, const std::string& argument) const {
    std::string key = format;
    if (const size_t at = key.find("%@"); at != std::string::npos) key.replace(at, 2, argument);
    return netstate::DynamicStore::shared().copyValue(key);
}

void NetworkStatCollectorMac::updateMediaOptions() {
    std::vector<netstate::LinkInfo> links;
    if (!linkReader_(links)) return;
    std::set<std::string> seen;
    for (const auto& link : links) {
        if (link.name.empty() || !seen.insert(link.name).second) continue;
        auto item = itemWithBsd(link.name);
        if (!item) continue;
        if (auto modes = netstate::readLinkModes(link.name)) item->activeMediaOptions = netstate::activeMediaOptions(*modes);
    }
}

}  // namespace telvo
