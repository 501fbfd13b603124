#pragma once
// Fixture sysfs trees of machines without applesmc, laid out as the kernel lays them out
// (class/hwmon/hwmonN links to the chips' device folders, thermal zones, powercap domains),
// with the sensors the daemon should serve from each: a desktop with nct6775, coretemp and two
// NVMe drives, a laptop with k10temp, ACPI thermal zones, the ThinkPad's fan and an amdgpu, a
// server with two processors giving one die temperature each, jc42 memory sensors, RAPL and a
// fan with a range, and an AMD laptop whose processor gives one die temperature, with an
// amdgpu's temperatures, voltage and power, an NVMe drive's three sensors and the ThinkPad's
// unlabelled ones. The hwmon numbers are deliberately not in device order.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace telvo::sensormachines {

namespace stdfs = std::filesystem;

struct ExpectedSensor {
    std::string key;
    std::string name;
    int type;
    std::string value;  // the last sample's "v"
};

struct Machine {
    std::string name;
    std::vector<ExpectedSensor> sensors;
    std::string defaultKey;  // the sensor with the default mark, "" for none
};

inline void writeFile(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// A chip `name` as hwmonN below the device folder `device` (relative to the tree; empty for a
// virtual chip), with its attribute files.
inline void addHwmon(const stdfs::path& sys, int number, const std::string& device, const std::string& name,
                     const std::map<std::string, std::string>& attributes) {
    const std::string hwmon = "hwmon" + std::to_string(number);
    const stdfs::path folder = device.empty() ? sys / "devices/virtual/hwmon" / hwmon : sys / device / "hwmon" / hwmon;
    stdfs::create_directories(folder);
    writeFile(folder / "name", name + "\n");
    for (const auto& [file, text] : attributes) writeFile(folder / file, text + "\n");
    if (!device.empty()) stdfs::create_directory_symlink(sys / device, folder / "device");
    stdfs::create_directories(sys / "class/hwmon");
    stdfs::create_directory_symlink(folder, sys / "class/hwmon" / hwmon);
}

inline void addZone(const stdfs::path& sys, int number, const std::string& type, const std::string& temp) {
    const stdfs::path folder = sys / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(number));
    writeFile(folder / "type", type + "\n");
    writeFile(folder / "temp", temp + "\n");
    stdfs::create_directories(sys / "class/thermal");
    stdfs::create_directory_symlink(folder, sys / "class/thermal" / folder.filename());
}

// A powercap domain folder (a package below class/powercap, a subdomain inside its package).
inline void addRaplDomain(const stdfs::path& folder, const std::string& name, const std::string& energy) {
    writeFile(folder / "name", name + "\n");
    writeFile(folder / "energy_uj", energy + "\n");
    writeFile(folder / "max_energy_range_uj", "262143328850\n");
}

inline Machine desktop(const stdfs::path& sys) {
    addHwmon(sys, 3, "devices/platform/coretemp.0", "coretemp",
             {{"temp1_label", "Package id 0"}, {"temp1_input", "45000"}, {"temp2_label", "Core 0"},
              {"temp2_input", "43000"}, {"temp3_label", "Core 1"}, {"temp3_input", "44500"},
              {"temp10_label", "Core 8"}, {"temp10_input", "47250"}});
    addHwmon(sys, 1, "devices/platform/nct6775.656", "nct6775",
             {{"temp1_label", "SYSTIN"}, {"temp1_input", "35000"}, {"temp2_label", "CPUTIN"},
              {"temp2_input", "38500"}, {"temp7_label", "PECI Agent 0"}, {"temp7_input", "44000"},
              {"in0_label", "Vcore"}, {"in0_input", "1104"}, {"in1_input", "1000"},
              {"in2_label", "AVCC"}, {"in2_input", "3392"}, {"in3_label", "+3.3V"}, {"in3_input", "3328"},
              {"in4_label", "+12V"}, {"in4_input", "12096"}, {"in5_label", "+5V"}, {"in5_input", "5040"},
              {"in7_label", "3VSB"}, {"in7_input", "3408"}, {"in8_label", "Vbat"}, {"in8_input", "3200"},
              {"fan1_input", "1205"}, {"fan1_min", "0"}, {"fan2_input", "764"}});
    // Two drives: the one on the lower PCI path is the first bay whatever hwmon numbered it.
    addHwmon(sys, 0, "devices/pci0000:00/0000:00:1d.0/0000:02:00.0/nvme/nvme0", "nvme",
             {{"temp1_label", "Composite"}, {"temp1_input", "36850"}, {"temp2_label", "Sensor 1"}, {"temp2_input", "50000"}});
    addHwmon(sys, 2, "devices/pci0000:00/0000:00:01.0/0000:01:00.0/nvme/nvme1", "nvme",
             {{"temp1_label", "Composite"}, {"temp1_input", "40850"}});
    addZone(sys, 0, "x86_pkg_temp", "45000");
    return {"desktop",
            {{"TCXC", "PECI CPU", 0, "45.00"},
             {"TC0D", "CPU Die 1", 0, "43.00"},
             {"TC1D", "CPU Die 2", 0, "44.50"},
             {"TC2D", "CPU Die 3", 0, "47.25"},
             {"TC0P", "CPU Proximity", 0, "38.50"},
             {"Tm0P", "Mainboard", 0, "35.00"},
             {"TH0P", "HDD Bay 1", 0, "40.85"},
             {"TH1P", "HDD Bay 2", 0, "36.85"},
             {"TZ0C", "Thermal Zone 1", 0, "45.00"},
             {"VC0C", "CPU", 3, "1.10"},
             {"VV2S", "Main 3.3V", 3, "3.33"},
             {"VV9S", "Main 12V", 3, "12.10"},
             {"VV1S", "Main 5V", 3, "5.04"},
             {"VV7S", "Auxiliary 3.3V", 3, "3.41"},
             {"VP0R", "CMOS Battery", 3, "3.20"},
             {"F0Ac", "Fan1", 2, "1205.00"},
             {"F1Ac", "Fan2", 2, "764.00"}},
            "TC0D"};
}

inline Machine laptop(const stdfs::path& sys) {
    addHwmon(sys, 4, "devices/pci0000:00/0000:00:18.3", "k10temp",
             {{"temp1_label", "Tctl"}, {"temp1_input", "62250"}, {"temp3_label", "Tccd1"}, {"temp3_input", "58750"}});
    // A reading the chip lists but cannot give: its key stays, no sensor is made of it.
    stdfs::create_directories(sys / "devices/pci0000:00/0000:00:18.3/hwmon/hwmon4/temp4_input");
    std::ofstream(sys / "devices/pci0000:00/0000:00:18.3/hwmon/hwmon4/temp4_label") << "Tccd2\n";
    addZone(sys, 0, "iwlwifi_1", "41000");
    addZone(sys, 1, "acpitz", "50000");
    // The ACPI zone's hwmon mirror is read once, as the zone.
    addHwmon(sys, 0, "", "acpitz", {{"temp1_input", "50000"}});
    addHwmon(sys, 2, "devices/platform/thinkpad_hwmon", "thinkpad",
             {{"fan1_input", "2650"}, {"temp1_input", "49000"}, {"temp2_input", "51000"}});
    addHwmon(sys, 1, "devices/pci0000:00/0000:00:08.1/0000:05:00.0", "amdgpu",
             {{"temp1_label", "edge"}, {"temp1_input", "47000"}, {"in0_label", "vddgfx"}, {"in0_input", "1350"}});
    return {"laptop",
            {{"TCXC", "PECI CPU", 0, "62.25"},
             {"TC0D", "CPU Die 1", 0, "58.75"},
             {"TG0D", "GPU Die", 0, "47.00"},
             {"TZ0C", "Thermal Zone 1", 0, "50.00"},
             {"TZ1C", "Thermal Zone 2", 0, "41.00"},
             {"VC0G", "GPU", 3, "1.35"},
             {"F0Ac", "Fan1", 2, "2650.00"}},
            "TC0D"};
}

inline Machine server(const stdfs::path& sys) {
    // Two processors, each giving one control temperature.
    addHwmon(sys, 4, "devices/pci0000:00/0000:00:19.3", "k10temp", {{"temp1_label", "Tctl"}, {"temp1_input", "47500"}});
    addHwmon(sys, 3, "devices/pci0000:00/0000:00:18.3", "k10temp", {{"temp1_label", "Tctl"}, {"temp1_input", "46250"}});
    addHwmon(sys, 1, "devices/pci0000:00/0000:00:1f.4/i2c-0/0-0019", "jc42", {{"temp1_input", "31500"}});
    addHwmon(sys, 0, "devices/pci0000:00/0000:00:1f.4/i2c-0/0-0018", "jc42", {{"temp1_input", "30250"}});
    addHwmon(sys, 2, "devices/platform/dell_smm_hwmon", "dell_smm",
             {{"fan1_label", "Processor Fan"}, {"fan1_input", "4500"}, {"fan1_min", "1000"}, {"fan1_max", "8000"},
              {"fan2_input", "8192"}});
    const stdfs::path rapl = sys / "devices/virtual/powercap/intel-rapl";
    addRaplDomain(rapl / "intel-rapl:0", "package-0", "1000000");
    addRaplDomain(rapl / "intel-rapl:0/intel-rapl:0:0", "dram", "500000");
    addRaplDomain(rapl / "intel-rapl:1", "package-1", "2000000");
    addRaplDomain(sys / "devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0", "package-0", "7000000");
    stdfs::create_directories(sys / "class/powercap");
    stdfs::create_directory_symlink(rapl / "intel-rapl:0", sys / "class/powercap/intel-rapl:0");
    stdfs::create_directory_symlink(rapl / "intel-rapl:0/intel-rapl:0:0", sys / "class/powercap/intel-rapl:0:0");
    stdfs::create_directory_symlink(rapl / "intel-rapl:1", sys / "class/powercap/intel-rapl:1");
    stdfs::create_directory_symlink(sys / "devices/virtual/powercap/intel-rapl-mmio/intel-rapl-mmio:0",
                                    sys / "class/powercap/intel-rapl-mmio:0");
    return {"server",
            {{"TC0D", "CPU Die 1", 0, "46.25"},
             {"TCBD", "CPU 2", 0, "47.50"},
             {"TM0S", "Memory Module 1", 0, "30.25"},
             {"TM1S", "Memory Module 2", 0, "31.50"},
             {"PCPT", "CPU Package Total", 5, "0.00"},
             {"PCPD", "CPU Package DRAM", 5, "0.00"},
             // The speed the decoder would read as a mark (0x80 0x00) is sent a quarter turn up.
             {"F0Ac", "ProcessorFan", 2, "4500.00"},
             {"F1Ac", "Fan2", 2, "8192.25"}},
            "TC0D"};
}

inline Machine amdLaptop(const stdfs::path& sys) {
    // A mobile Ryzen: one control temperature, nothing per core.
    addHwmon(sys, 3, "devices/pci0000:00/0000:00:18.3", "k10temp", {{"temp1_label", "Tctl"}, {"temp1_input", "55250"}});
    addHwmon(sys, 5, "devices/pci0000:00/0000:00:08.1/0000:04:00.0", "amdgpu",
             {{"temp1_label", "edge"}, {"temp1_input", "48000"}, {"temp2_label", "junction"}, {"temp2_input", "52000"},
              {"temp3_label", "mem"}, {"temp3_input", "50000"}, {"in0_label", "vddgfx"}, {"in0_input", "1256"},
              {"in1_label", "vddnb"}, {"in1_input", "981"}, {"power1_label", "PPT"}, {"power1_average", "12500000"}});
    addHwmon(sys, 1, "devices/pci0000:00/0000:00:02.4/0000:03:00.0/nvme/nvme0", "nvme",
             {{"temp1_label", "Composite"}, {"temp1_input", "38850"}, {"temp2_label", "Sensor 1"},
              {"temp2_input", "45850"}, {"temp3_label", "Sensor 2"}, {"temp3_input", "39850"}});
    addHwmon(sys, 0, "devices/platform/thinkpad_hwmon", "thinkpad",
             {{"fan1_input", "2100"}, {"temp1_input", "50000"}, {"temp2_input", "42000"}, {"temp3_input", "39000"}});
    return {"amd-laptop",
            {{"TC0D", "CPU Die 1", 0, "55.25"},
             {"TH0P", "HDD Bay 1", 0, "38.85"},
             {"TG0D", "GPU Die", 0, "48.00"},
             {"TG0M", "GPU Memory", 0, "50.00"},
             {"VC0G", "GPU", 3, "1.26"},
             {"PC0G", "GPU Core", 5, "12.50"},
             {"F0Ac", "Fan1", 2, "2100.00"}},
            "TC0D"};
}

// The SMC key's alternate key, as the reply's "uuid" carries it: the character codes of the
// key, last character first.
inline std::string alternateKey(const std::string& key) {
    std::string text;
    for (unsigned char c : key) text = std::to_string(int(c)) + text;
    return text;
}

}  // namespace telvo::sensormachines
