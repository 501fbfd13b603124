#include "platform/registry/GraphicsDeviceName.h"

#include <fstream>
#include <map>

namespace telvo::registry {

namespace {

// "Vendor Device" from a PCI ID list: vendor lines start in column 0, their devices follow
// indented by one tab; names stand two blanks after the ID.
std::string listedName(const std::string& vendor, const std::string& device) {
    for (const char* file : {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::string vendorName;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                if (!vendorName.empty()) return "";  // past the vendor's devices
                if (line.compare(0, 4, vendor) == 0 && line.size() > 6) vendorName = line.substr(6);
            } else if (!vendorName.empty() && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device) == 0) {
                return vendorName + " " + line.substr(7);
            }
        }
        return "";
    }
    return "";
}

}  // namespace

std::string graphicsDeviceName(const std::string& vendor, const std::string& device, const std::string& driver) {
    if (std::string listed = listedName(vendor, device); !listed.empty()) return listed;
    static const std::map<std::string, std::string> makers = {
        {"8086", "Intel"}, {"1002", "AMD"}, {"10de", "NVIDIA"}, {"1af4", "Virtio"},
        {"1234", "QEMU"}, {"15ad", "VMware"}, {"1b36", "Red Hat"}, {"1a03", "ASPEED"}, {"102b", "Matrox"}};
    std::string name;
    if (auto it = makers.find(vendor); it != makers.end()) name = it->second + " ";
    if (!driver.empty()) name += driver + " ";
    return name + "[" + vendor + ":" + device + "]";
}

}  // namespace telvo::registry
