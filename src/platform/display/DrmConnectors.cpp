/*
 * Lists DRM connectors by scanning class/drm under the sysfs root. Each entry named
 * card<digits>-<name> is resolved through its link, skipped if it leads outside the root, and read
 * for status, modes and EDID. The display controller is found by walking up parent folders for a
 * PCI class beginning with 0x03. Paths are given as /sys paths whatever the root is. Errors skip
 * the entry or yield an empty list, and nothing throws.
 */
#include "platform/display/DrmConnectors.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/host/SysfsAttribute.h"
#include "platform/registry/SysfsRegistry.h"

namespace telvo::display {

namespace {

namespace stdfs = std::filesystem;

bool isConnectorName(const std::string& name) {
    if (name.compare(0, 4, "card") != 0) return false;
    size_t at = 4;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
    // For example, "card0-HDMI-A-1" is accepted, "card0" has no dash, "card-1" has no digits and
    // "card0-" has nothing after the dash.
    return at > 4 && at + 1 < name.size() && name[at] == '-';
}

// A folder of the sysfs root as the system names it ("/sys/...").
std::string systemPath(const stdfs::path& folder, const stdfs::path& root) {
    // For example, with the root /tmp/sys, the folder /tmp/sys/devices/x gives "/sys/devices/x".
    return "/sys/" + folder.lexically_relative(root).string();
}

}  // namespace

bool hasDrmClass() {
    std::error_code ec;
    return stdfs::is_directory(stdfs::path(registry::sysfsRoot()) / "class/drm", ec);
}

std::vector<DrmConnector> drmConnectors() {
    std::vector<DrmConnector> out;
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(registry::sysfsRoot(), ec);
    if (ec) return out;
    // Through ec, a missing class/drm folder ends the loop at once and yields an empty list.
    for (const auto& entry : stdfs::directory_iterator(root / "class/drm", ec)) {
        const std::string name = entry.path().filename().string();
        if (!isConnectorName(name)) continue;
        std::error_code linkError;
        const stdfs::path folder = stdfs::canonical(entry.path(), linkError);
        // A relative path starting with ".." means the link resolved outside the root.
        if (linkError || folder.lexically_relative(root).string().compare(0, 2, "..") == 0) continue;
        DrmConnector c;
        c.name = name;
        c.path = systemPath(folder, root);
        c.status = host::readSysfsAttribute(folder / "status");
        // Missing files open as failed streams, which leave modes or edid empty.
        std::ifstream modes(folder / "modes");
        for (std::string line; std::getline(modes, line);)
            if (!line.empty()) c.modes.push_back(line);
        std::ifstream edid(folder / "edid", std::ios::binary);
        c.edid.assign(std::istreambuf_iterator<char>(edid), std::istreambuf_iterator<char>());
        stdfs::path up = folder;
        // The walk stops at the root, after ten levels, or at the first display-class folder.
        for (int level = 1; level <= 10 && up != root && up.has_parent_path(); ++level) {
            up = up.parent_path();
            if (host::readSysfsAttribute(up / "class").compare(0, 4, "0x03") == 0) {
                c.devicePath = systemPath(up, root);
                break;
            }
        }
        out.push_back(std::move(c));
    }
    // Directory order is unspecified, so the list is sorted by name.
    std::sort(out.begin(), out.end(), [](const DrmConnector& a, const DrmConnector& b) { return a.name < b.name; });
    return out;
}

}  // namespace telvo::display
