// NetworkStatCollector: the client side's update of a network item from a received element.
#include "collectors/system/NetworkStatCollector.h"
#include "collectors/system/NetworkStatCollectorItem.h"

namespace telvo {

// Rebuilds the item's name, addresses, MAC and BSD name from the attributes alone; a missing name
// becomes "All Interfaces".
void NetworkStatCollector::xmlUpdateItem(NetworkStatCollectorItem& item, const Value& attributes, int64_t) const {
    item.name = attributes.has("name") ? attributes["name"].stringValue() : "All Interfaces";
    item.ipv4.clear();
    item.ipv6.clear();
    const std::string ip = attributes["ip"].stringValue();
    size_t start = 0;
    while (start <= ip.size()) {
        size_t end = ip.find(',', start);
        if (end == std::string::npos) end = ip.size();
        std::string address = ip.substr(start, end - start);
        // Empty pieces, as from ",," or an empty attribute, are skipped; a piece with a colon goes
        // to IPv6, any other to IPv4.
        if (!address.empty()) (address.find(':') == std::string::npos ? item.ipv4 : item.ipv6).push_back(address);
        start = end + 1;
    }
    item.mac = attributes["mac"].stringValue();
    item.bsd = attributes["bsd"].stringValue();
}

}  // namespace telvo
