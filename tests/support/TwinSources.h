#pragma once
// Sources of one identity (thermal zones of one type without a device, virtual hwmon chips of
// one name) that come and go beside each other on a fixture sysfs tree: for each case the
// machine at start and its steps, with the reading each key serves once its sources have been
// looked for. Between a change and that search a key may also read absent, never another's.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/SensorMachines.h"

namespace telvo::sensormachines {

struct TwinStep {
    std::string what;
    std::function<void(const stdfs::path& sys)> change;
    std::map<std::string, double> served;  // by key; -1 (a temperature) or 0 (a fan) when absent
};

struct TwinCase {
    std::string what;
    std::function<void(const stdfs::path& sys)> place;  // the machine the keys are planned on
    std::map<std::string, double> served;
    std::vector<TwinStep> steps;
};

// What a key reads while its source is away.
inline double absentReading(const std::string& key) { return key[0] == 'F' ? 0.0 : -1.0; }

// A source's attribute emptied, then the source removed: as with a removed kernel attribute, a
// descriptor kept on it reads nothing from then on.
inline void removeZone(const stdfs::path& sys, int number) {
    const std::string name = "thermal_zone" + std::to_string(number);
    std::ofstream(sys / "devices/virtual/thermal" / name / "temp", std::ios::trunc) << "";
    stdfs::remove(sys / "class/thermal" / name);
    stdfs::remove_all(sys / "devices/virtual/thermal" / name);
}

inline void removeVirtualChip(const stdfs::path& sys, int number) {
    const std::string name = "hwmon" + std::to_string(number);
    for (const auto& entry : stdfs::directory_iterator(sys / "devices/virtual/hwmon" / name))
        if (entry.path().filename().string().find("_input") != std::string::npos)
            std::ofstream(entry.path(), std::ios::trunc) << "";
    stdfs::remove(sys / "class/hwmon" / name);
    stdfs::remove_all(sys / "devices/virtual/hwmon" / name);
}

inline void addFanChip(const stdfs::path& sys, int number, const std::string& rpm) {
    addHwmon(sys, number, "", "fanchip", {{"fan1_input", rpm}});
}

inline std::vector<TwinCase> twinCases() {
    return {
        {"a twin comes beside a zone",
         [](const stdfs::path& sys) {
             addZone(sys, 0, "acpitz", "50000");
             addZone(sys, 2, "x86_pkg_temp", "70000");
         },
         {{"TZ0C", 50.0}, {"TZ1C", 70.0}},
         {
             {"a second package's zone comes at 1, below the first's number",
              [](const stdfs::path& sys) { addZone(sys, 1, "x86_pkg_temp", "45000"); },
              {{"TZ0C", 50.0}, {"TZ1C", 70.0}}},
             {"the first package's zone goes: its key takes the twin no key held",
              [](const stdfs::path& sys) { removeZone(sys, 2); },
              {{"TZ0C", 50.0}, {"TZ1C", 45.0}}},
         }},
        {"a twin zone goes and comes back under another number",
         [](const stdfs::path& sys) {
             addZone(sys, 1, "x86_pkg_temp", "45000");
             addZone(sys, 2, "x86_pkg_temp", "70000");
         },
         {{"TZ0C", 45.0}, {"TZ1C", 70.0}},
         {
             {"zone 1 goes", [](const stdfs::path& sys) { removeZone(sys, 1); }, {{"TZ0C", -1.0}, {"TZ1C", 70.0}}},
             {"it comes back as zone 3", [](const stdfs::path& sys) { addZone(sys, 3, "x86_pkg_temp", "46000"); },
              {{"TZ0C", 46.0}, {"TZ1C", 70.0}}},
             {"zone 2 goes and comes back as zone 1",
              [](const stdfs::path& sys) {
                  removeZone(sys, 2);
                  addZone(sys, 1, "x86_pkg_temp", "71000");
              },
              {{"TZ0C", 46.0}, {"TZ1C", 71.0}}},
         }},
        {"virtual chips of one name",
         [](const stdfs::path& sys) {
             addFanChip(sys, 0, "2000");
             addFanChip(sys, 1, "2400");
         },
         {{"F0Ac", 2000.0}, {"F1Ac", 2400.0}},
         {
             {"hwmon0 goes", [](const stdfs::path& sys) { removeVirtualChip(sys, 0); }, {{"F0Ac", 0.0}, {"F1Ac", 2400.0}}},
             {"it comes back as hwmon2", [](const stdfs::path& sys) { addFanChip(sys, 2, "2200"); },
              {{"F0Ac", 2200.0}, {"F1Ac", 2400.0}}},
             {"hwmon1 goes and another comes at hwmon0",
              [](const stdfs::path& sys) {
                  removeVirtualChip(sys, 1);
                  addFanChip(sys, 0, "2500");
              },
              {{"F0Ac", 2200.0}, {"F1Ac", 2500.0}}},
         }},
    };
}

}  // namespace telvo::sensormachines
