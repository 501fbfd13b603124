#pragma once
// The keys of the emulated SMC on a machine without applesmc: which hardware-monitoring reading
// (hwmon chips, thermal zones, RAPL domains under a sysfs root) stands behind which SMC key.
// Keys are given in a stable order, from boot to boot: chips by their device path, inputs by
// their number, never by hwmon's own numbering. Each key has one reading; a reading no key
// of the emulated platform's name table fits is left out. Each hwmon and thermal reading also
// names its source (the chip by its device path and name, the zone by its type and device), so
// that a chip that comes back under another number is found again (emulatedSMCSources), and one
// whose number went to another is not read in its place (emulatedSMCSourceIs). Sources of one
// identity (zones of one type without a device, virtual chips of one name) are twins: told
// apart only by the folder each key was given.
#include <cstdint>
#include <string>
#include <vector>

namespace telvo::smc {

struct EmulatedSMCKey {
    enum class Kind : uint8_t {
        temperature,  // "sp78" from millidegrees Celsius
        fanSpeed,     // "fpe2" from revolutions per minute
        voltage,      // "flt " volts from millivolts
        power,        // "flt " watts from microwatts
        energy,       // "flt " watts over the last interval, from a microjoule counter
        text,         // a fan's identifier ("ch8*"): the bytes of `text`
    };
    std::string key;   // four characters
    Kind kind = Kind::temperature;
    std::string path;  // the attribute read (host path), empty for text
    std::string text;
    // Where the reading comes from whatever the kernel numbered it ("" for RAPL and fan
    // identifiers): the source's identity (a chip's device path and name, a zone's type and
    // device), the source's folder (host path), and the attribute's name inside it
    // ("temp1_input"). Keys of one source share its folder.
    std::string identity;
    std::string folder;
    std::string file;
    // An energy counter's wrap ("max_energy_range_uj"), 0 when unknown.
    uint64_t energyRange = 0;
};

// Most fans, disks, GPUs and memory modules given keys.
inline constexpr int kEmulatedMaximumFans = 16;

// The emulated keys of the machine under `sysRoot` ("/sys" or a fixture tree), in key order:
// processors (a lone die temperature as the first core's, a second processor's as "CPU 2"),
// Super-I/O temperatures, disks, GPUs (temperatures, core voltage, power), memory modules,
// thermal zones, voltages, RAPL powers, then per fan its identifier, speed and (when both
// exist) minimum and maximum.
std::vector<EmulatedSMCKey> emulatedSMCKeys(const std::string& sysRoot);

// A chip or zone present now: its identity (EmulatedSMCKey::identity) and its folder (host path).
struct EmulatedSMCSource {
    std::string identity;
    std::string folder;
};

// The sources of emulatedSMCKeys present under `sysRoot` now, twins in the order keys are given
// to them (chips by device path then hwmon number, zones by type then thermal number).
std::vector<EmulatedSMCSource> emulatedSMCSources(const std::string& sysRoot);

// Whether `folder` (host path) holds now the source of `identity` (EmulatedSMCKey::identity):
// false for another chip or zone given its number, or nothing there.
bool emulatedSMCSourceIs(const std::string& folder, const std::string& identity);

// A zone's identity taken before the kernel linked its device ("thermal:<type>|"), completed by
// what `folder` holds now: the folder's identity when it holds a zone of that type whose device
// is linked now; empty otherwise, and for any other identity. Whether the zone there is still the
// one the identity was taken of is the caller's to know.
std::string emulatedSMCCompletedZoneIdentity(const std::string& folder, const std::string& identity);

// Whether the applesmc driver is present under `sysRoot` (then the SMC is the driver's).
bool appleSMCPresent(const std::string& sysRoot);

}  // namespace telvo::smc
