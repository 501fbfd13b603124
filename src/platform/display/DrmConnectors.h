#pragma once
// The display connectors of the kernel's DRM devices, read from sysfs ("class/drm/card<N>-<name>"
// under the sysfs root): whether a display is attached, its modes and EDID, and the graphics
// device (the PCI display controller) the connector belongs to.
#include <cstdint>
#include <string>
#include <vector>

namespace telvo::display {

struct DrmConnector {
    std::string name;        // "card0-HDMI-A-1"
    std::string path;        // the connector's device folder, "/sys/devices/.../drm/card0/card0-HDMI-A-1"
    std::string status;      // "connected", "disconnected" or "unknown"
    std::vector<std::string> modes;  // "1920x1080", preferred first, as the kernel lists them
    std::vector<uint8_t> edid;       // empty when no display answered
    // The display controller above the connector: the nearest folder up to ten levels higher
    // whose PCI "class" is 0x03xxxx; empty when there is none.
    std::string devicePath;  // "/sys/devices/pci0000:00/0000:00:02.0"

    bool connected() const { return status == "connected"; }
};

// Every connector, in name order; empty when there is no DRM class (no graphics driver).
std::vector<DrmConnector> drmConnectors();

// Whether the sysfs root has a DRM class at all.
bool hasDrmClass();

}  // namespace telvo::display
