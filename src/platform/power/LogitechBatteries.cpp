// Logitech device batteries from /sys/class/power_supply.
#include "platform/power/LogitechBatteries.h"

#include <algorithm>
#include <filesystem>

#include "platform/host/ProcRoot.h"

namespace telvo::power {

namespace {

namespace fsys = std::filesystem;

const char* const kClassFolder = "/sys/class/power_supply";
const char* const kDriver = "logitech-hidpp-device";
const char* const kSupplyPrefix = "hidpp_battery_";

bool ofHidpp(const std::string& supply) {
    std::error_code ec;
    // When the driver link reads, its last component alone decides, as in
    // ".../drivers/logitech-hidpp-device".
    const fsys::path driver = fsys::read_symlink(host::ProcRoot::path(std::string(kClassFolder) + "/" + supply + "/device/driver"), ec);
    if (!ec) return driver.filename() == kDriver;
    // Used only when the link cannot be read, so a supply named "hidpp_battery_3" is accepted on
    // its name.
    return supply.compare(0, std::char_traits<char>::length(kSupplyPrefix), kSupplyPrefix) == 0;
}

}  // namespace

std::vector<LogitechBattery> LogitechBatteries::read() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error-code form, a class folder that cannot be opened gives no names and no
    // exception.
    for (const auto& e : fsys::directory_iterator(host::ProcRoot::path(kClassFolder), ec))
        names.push_back(e.path().filename().string());
    // Sorted because directory order is unspecified, and read() promises folder-name order.
    std::sort(names.begin(), names.end());

    std::vector<LogitechBattery> out;
    for (const std::string& name : names) {
        if (!ofHidpp(name)) continue;
        const std::string base = std::string(kClassFolder) + "/" + name + "/";
        // A missing type file reads as "" and is skipped, as is any supply that is not a battery.
        if (attributes_.text(base + "type").value_or("") != "Battery") continue;
        LogitechBattery b;
        b.supply = name;
        b.name = attributes_.nonBlankText(base + "model_name");
        b.serial = attributes_.nonBlankText(base + "serial_number");
        // Left empty when capacity is absent, which is the case for devices that report only a
        // level.
        b.capacity = attributes_.integer(base + "capacity");
        b.status = attributes_.nonBlankText(base + "status");
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace telvo::power
