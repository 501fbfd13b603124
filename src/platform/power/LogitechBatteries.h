#pragma once
// The batteries of Logitech's wireless devices as the kernel's hid-logitech-hidpp driver lists
// them among its power supplies under /sys/class/power_supply (under host::ProcRoot): the
// supplies whose device is bound to the "logitech-hidpp-device" driver, or, where the driver
// link cannot be read, that the driver named ("hidpp_battery_<n>").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/power/SysfsAttribute.h"

namespace telvo::power {

struct LogitechBattery {
    std::string supply;                   // the supply's folder name
    std::optional<std::string> name;      // model_name
    std::optional<std::string> serial;    // serial_number
    std::optional<int64_t> capacity;      // percent; none for devices that report only a level
    std::optional<std::string> status;    // "Charging", "Discharging", "Full", ...
};

class LogitechBatteries {
public:
    // One reading, in the order of the supplies' folder names.
    std::vector<LogitechBattery> read();

private:
    SysfsAttributeReader attributes_;
};

}  // namespace telvo::power
