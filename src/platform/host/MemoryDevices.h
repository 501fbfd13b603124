#pragma once
// The machine's memory slots from the firmware's SMBIOS tables: the Memory Device structures
// (type 17) the kernel exposes under "/sys/firmware/dmi/entries", read as dmidecode reads them.
// Each slot is a dictionary in the system profiler's form: "_name" (bank and slot), "dimm_size"
// ("8 GB", "empty"), "dimm_speed" ("1600 MHz"), "dimm_type" ("DDR3"), "dimm_status",
// "dimm_manufacturer", "dimm_part_number" and "dimm_serial_number".
#include <string>

#include "platform/values/Value.h"

namespace telvo::host {

// One raw structure (formatted area and its strings) as a slot; the null Value when it is no
// Memory Device structure or is cut short.
Value memoryDeviceFromSMBIOS(const std::string& raw);
// Every slot under `sysRoot` ("/sys" or a fixture tree), in the tables' order; empty when the
// tables cannot be read (they belong to root).
ValueArray readMemoryDevices(const std::string& sysRoot);

}  // namespace telvo::host
