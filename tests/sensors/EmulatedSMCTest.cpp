// The emulated SMC over a machine's hwmon chips, thermal zones and RAPL domains: which SMC it is
// (applesmc where the driver is, the emulation elsewhere, with the registry's "FakeSMC" service
// beside it), keys that stay with their readings however hwmon numbers the chips, a processor's
// lone die temperature (and a second processor's), readings that fail, chips that go and come
// back (at their place, and under another number, found through the device events), numbers
// given to other sources never served under a key, twins that keep their keys whatever comes or
// goes beside them, a zone whose device comes after its event found by the searches that follow
// (and a newcomer read under a key until its device came taken from it), a zone planned before
// its device link that keeps its key once the link comes,
// and RAPL powers over the clock's intervals.
// A smoke test reads this machine's own trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "platform/diskarb/DeviceEventMonitor.h"
#include "platform/host/SysfsAttribute.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/smc/EmulatedSMCBackend.h"
#include "platform/time/Clock.h"
#include "sensors/SMCValueDecoder.h"
#include "sensors/SensorSMCController.h"
#include "support/RealSysfsNode.h"
#include "support/SensorMachines.h"
#include "support/TwinSources.h"

using namespace telvo;
namespace stdfs = std::filesystem;
namespace machines = telvo::sensormachines;

namespace {

class EmulatedSMC : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = stdfs::temp_directory_path().string() + "/telvo-emulated-smc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        sys_ = tmpl;
        registry::setSysfsRootForTesting(sys_.string());
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        // Device events are handed in by the tests.
        diskarb::DeviceEventMonitor::setSourcesEnabledForTesting(false);
    }
    void TearDown() override {
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        diskarb::DeviceEventMonitor::setSourcesEnabledForTesting(true);
        registry::Registry::resetForTesting();
        registry::setSysfsRootForTesting("");
        platform::Clock::resetForTesting();
        stdfs::remove_all(sys_);
    }

    // Opens the machine's own SMC, as the sensors collector does.
    smc::SMCStatus openSMC() { return SensorSMCController::sharedSMC().open(); }
    static double value(const std::string& key) { return smcvalues::valueForSMCKey(key, nullptr); }
    bool hasFakeSMC() const {
        auto registry = registry::buildFromSysfs(sys_.string());
        return !registry->matchingServices(registry::Registry::serviceMatching("FakeSMC")).empty();
    }

    // The emulation over this test's tree, kept to wait for its searches.
    std::shared_ptr<smc::EmulatedSMCBackend> openEmulation() {
        auto backend = std::make_shared<smc::EmulatedSMCBackend>(sys_.string());
        SensorSMCController::setBackendForTesting(backend);
        EXPECT_EQ(openSMC(), smc::kSMCReturnSuccess);
        return backend;
    }
    // A kernel device event as the kernel sends it.
    static void deviceEvent(const std::string& action, const std::string& subsystem, const std::string& devpath) {
        std::string m = action + "@" + devpath;
        m.push_back('\0');
        for (const std::string& pair : {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem, std::string("SEQNUM=7")}) {
            m += pair;
            m.push_back('\0');
        }
        diskarb::DeviceEventMonitor::shared().handleMessage(m.data(), m.size());
    }

    stdfs::path sys_;
};

TEST_F(EmulatedSMC, ApplesmcKeepsItsSMCAndElsewhereTheReadingsMakeOne) {
    // Nothing to read: no emulation, no service, no SMC.
    EXPECT_FALSE(hasFakeSMC());
    EXPECT_EQ(openSMC(), smc::kSMCReturnNotFound);
    SensorSMCController::resetForTesting();

    machines::desktop(sys_);
    EXPECT_TRUE(hasFakeSMC());
    ASSERT_EQ(openSMC(), smc::kSMCReturnSuccess);
    EXPECT_DOUBLE_EQ(value("TCXC"), 45.0);
    EXPECT_DOUBLE_EQ(value("FNum"), 2.0);
    EXPECT_DOUBLE_EQ(value("#KEY"), 2.0 + double(smc::emulatedSMCKeys(sys_.string()).size()));
    EXPECT_DOUBLE_EQ(value("ZZZZ"), -1.0);
    SensorSMCController::resetForTesting();

    // The same machine with applesmc: the driver's SMC, no emulation beside it.
    machines::writeFile(sys_ / "devices/platform/applesmc.768/key_count", "0\n");
    EXPECT_FALSE(hasFakeSMC());
    ASSERT_EQ(openSMC(), smc::kSMCReturnSuccess);
    EXPECT_DOUBLE_EQ(value("TCXC"), -1.0) << "read from the emulation although applesmc is there";
}

TEST_F(EmulatedSMC, KeysFollowTheDevicePathsNotHwmonsNumbers) {
    // Two drives and two memory modules, numbered by hwmon in one order, then in the other.
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "in order");
        stdfs::remove_all(sys_);
        stdfs::create_directories(sys_);
        machines::addHwmon(sys_, swapped ? 1 : 0, "devices/pci0000:00/0000:00:01.0/nvme/nvme0", "nvme",
                           {{"temp1_input", "30000"}});
        machines::addHwmon(sys_, swapped ? 0 : 1, "devices/pci0000:00/0000:00:02.0/nvme/nvme1", "drivetemp",
                           {{"temp1_input", "40000"}});
        machines::addHwmon(sys_, swapped ? 12 : 2, "devices/i2c-0/0-0018", "jc42", {{"temp1_input", "25000"}});
        machines::addHwmon(sys_, swapped ? 2 : 12, "devices/i2c-0/0-0019", "spd5118", {{"temp1_input", "26000"}});
        SensorSMCController::resetForTesting();
        ASSERT_EQ(openSMC(), smc::kSMCReturnSuccess);
        EXPECT_DOUBLE_EQ(value("TH0P"), 30.0);
        EXPECT_DOUBLE_EQ(value("TH1P"), 40.0);
        EXPECT_DOUBLE_EQ(value("TM0S"), 25.0);
        EXPECT_DOUBLE_EQ(value("TM1S"), 26.0);
    }
}

TEST_F(EmulatedSMC, AProcessorsLoneDieTemperatureIsTheFirstCoresKey) {
    struct Case {
        const char* chip;
        std::map<std::string, std::string> attributes;
        std::map<std::string, std::string> keys;  // key -> the attribute read
    };
    const Case cases[] = {
        {"k10temp", {{"temp1_label", "Tctl"}, {"temp1_input", "50000"}}, {{"TC0D", "temp1_input"}}},
        {"k10temp",
         {{"temp1_label", "Tctl"}, {"temp1_input", "60000"}, {"temp2_label", "Tdie"}, {"temp2_input", "50000"}},
         {{"TC0D", "temp2_input"}, {"TCXC", "temp1_input"}}},
        {"k10temp",
         {{"temp1_label", "Tctl"}, {"temp1_input", "60000"}, {"temp3_label", "Tccd1"}, {"temp3_input", "50000"}},
         {{"TCXC", "temp1_input"}, {"TC0D", "temp3_input"}}},
        {"coretemp", {{"temp1_label", "Package id 0"}, {"temp1_input", "50000"}}, {{"TC0D", "temp1_input"}}},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(sys_);
        machines::addHwmon(sys_, 0, "devices/pci0000:00/0000:00:18.3", c.chip, c.attributes);
        std::map<std::string, std::string> got;
        for (const auto& key : smc::emulatedSMCKeys(sys_.string())) got[key.key] = stdfs::path(key.path).filename().string();
        EXPECT_EQ(got, c.keys) << c.chip << " with " << c.attributes.size() / 2 << " readings";
    }
}

// A second processor's lone die temperature is the name table's "CPU 2" (TCBD), whatever the
// first gives; a third has no key.
TEST_F(EmulatedSMC, ASecondProcessorsLoneDieTemperatureIsCPU2) {
    using Attributes = std::map<std::string, std::string>;
    const Attributes tctl{{"temp1_label", "Tctl"}, {"temp1_input", "50000"}};
    const Attributes tdie{{"temp1_label", "Tctl"}, {"temp1_input", "60000"}, {"temp2_label", "Tdie"}, {"temp2_input", "51000"}};
    const Attributes cores{{"temp1_label", "Package id 0"}, {"temp1_input", "52000"}, {"temp2_label", "Core 0"},
                           {"temp2_input", "53000"}};
    struct Case {
        const char* chip;
        std::vector<Attributes> processors;
        std::map<std::string, std::string> keys;  // key -> the processor and attribute read
    };
    const Case cases[] = {
        {"k10temp", {tctl, tctl}, {{"TC0D", "0/temp1_input"}, {"TCBD", "1/temp1_input"}}},
        {"k10temp", {tctl, tdie}, {{"TC0D", "0/temp1_input"}, {"TCBD", "1/temp2_input"}}},
        {"coretemp", {cores, {{"temp1_label", "Package id 1"}, {"temp1_input", "54000"}}},
         {{"TCXC", "0/temp1_input"}, {"TC0D", "0/temp2_input"}, {"TCBD", "1/temp1_input"}}},
        {"k10temp", {tctl, tctl, tctl}, {{"TC0D", "0/temp1_input"}, {"TCBD", "1/temp1_input"}}},
    };
    for (const Case& c : cases) {
        stdfs::remove_all(sys_);
        for (size_t i = 0; i < c.processors.size(); ++i)
            machines::addHwmon(sys_, int(7 - i), std::string("devices/pci0000:00/0000:00:1") + "89a"[i] + ".3", c.chip,
                               c.processors[i]);
        std::map<std::string, std::string> got;
        for (const auto& key : smc::emulatedSMCKeys(sys_.string())) {
            const std::string device = stdfs::path(key.folder).parent_path().parent_path().filename().string();
            got[key.key] = std::to_string(std::string("89a").find(device[9])) + "/" + key.file;
        }
        EXPECT_EQ(got, c.keys) << c.processors.size() << " " << c.chip << " chips";
    }
}

TEST_F(EmulatedSMC, AReadingThatFailsReadsAbsentAndIsReadAgain) {
    machines::addHwmon(sys_, 0, "devices/platform/coretemp.0", "coretemp",
                       {{"temp1_label", "Package id 0"}, {"temp1_input", "50000"}, {"temp2_label", "Core 0"},
                        {"temp2_input", "garbage"}});
    machines::addHwmon(sys_, 1, "devices/platform/it87.2608", "it87", {{"fan1_input", "1500"}, {"in0_label", "Vbat"},
                                                                        {"in0_input", "3100"}});
    ASSERT_EQ(openSMC(), smc::kSMCReturnSuccess);
    EXPECT_DOUBLE_EQ(value("TCXC"), 50.0);
    EXPECT_DOUBLE_EQ(value("TC0D"), -1.0) << "never read: absent, and no sensor is made of it";
    EXPECT_DOUBLE_EQ(value("F0Ac"), 1500.0);
    EXPECT_NEAR(value("VP0R"), 3.1, 1e-6);

    const stdfs::path chip = sys_ / "devices/platform/coretemp.0/hwmon/hwmon0";
    const stdfs::path fans = sys_ / "devices/platform/it87.2608/hwmon/hwmon1";
    std::ofstream(chip / "temp1_input", std::ios::trunc) << "";  // nothing to read (as ENODATA)
    std::ofstream(fans / "fan1_input", std::ios::trunc) << "x\n";
    EXPECT_DOUBLE_EQ(value("TCXC"), -1.0) << "a failed read shows no reading, not the last one";
    EXPECT_DOUBLE_EQ(value("F0Ac"), 0.0);

    std::ofstream(chip / "temp1_input", std::ios::trunc) << "51500\n";
    std::ofstream(chip / "temp2_input", std::ios::trunc) << "-5250\n";
    std::ofstream(fans / "fan1_input", std::ios::trunc) << "99999\n";
    EXPECT_DOUBLE_EQ(value("TCXC"), 51.5);
    EXPECT_DOUBLE_EQ(value("TC0D"), -5.25);
    EXPECT_DOUBLE_EQ(value("F0Ac"), 16383.75) << "beyond fpe2: the largest speed it holds";
}

TEST_F(EmulatedSMC, AChipThatGoesIsAbsentAndIsReadAgainWhenItComesBack) {
    machines::RealSysfsNode node;
    if (const std::string why = node.make(sys_.string() + "-node"); !why.empty())
        GTEST_SKIP() << "SKIPPED LOUDLY: no real kernel attribute for the chip: " << why;
    ASSERT_TRUE(node.set(45000));
    const std::string device = "devices/pci0000:00/0000:00:18.3";
    auto placeChip = [&](int number) {
        machines::addHwmon(sys_, number, device, "k10temp", {{"temp1_label", "Tctl"}});
        stdfs::create_symlink(node.path(), sys_ / device / "hwmon" / ("hwmon" + std::to_string(number)) / "temp1_input");
    };
    placeChip(3);
    auto backend = openEmulation();
    EXPECT_DOUBLE_EQ(value("TC0D"), 45.0);
    ASSERT_TRUE(node.set(47500));
    EXPECT_DOUBLE_EQ(value("TC0D"), 47.5);

    ASSERT_TRUE(node.remove());
    EXPECT_DOUBLE_EQ(value("TC0D"), -1.0) << "the node is gone";
    EXPECT_DOUBLE_EQ(value("TC0D"), -1.0);
    ASSERT_TRUE(node.add());
    ASSERT_TRUE(node.set(58000));
    EXPECT_DOUBLE_EQ(value("TC0D"), 58.0) << "a node back at the same path";

    // Gone again, and back under another number: found once the kernel announces a hwmon
    // device.
    ASSERT_TRUE(node.remove());
    stdfs::remove(sys_ / "class/hwmon/hwmon3");
    stdfs::remove_all(sys_ / device / "hwmon/hwmon3");
    EXPECT_DOUBLE_EQ(value("TC0D"), -1.0);
    ASSERT_TRUE(node.add());
    ASSERT_TRUE(node.set(61000));
    placeChip(8);
    EXPECT_DOUBLE_EQ(value("TC0D"), -1.0) << "hwmon3 is not there";
    deviceEvent("add", "hwmon", "/devices/pci0000:00/0000:00:18.3/hwmon/hwmon8");
    backend->waitForSearchesForTesting();
    EXPECT_DOUBLE_EQ(value("TC0D"), 61.0) << "the chip under hwmon8 keeps its key";
}

TEST_F(EmulatedSMC, ChipsAndZonesBackUnderOtherNumbersKeepTheirKeys) {
    const std::string first = "devices/pci0000:00/0000:00:01.0/nvme/nvme0";
    machines::addHwmon(sys_, 0, first, "nvme", {{"temp1_input", "30000"}});
    machines::addHwmon(sys_, 1, "devices/pci0000:00/0000:00:02.0/nvme/nvme1", "nvme", {{"temp1_input", "40000"}});
    machines::addHwmon(sys_, 2, "devices/platform/thinkpad_hwmon", "thinkpad", {{"fan1_input", "2000"}});
    machines::addZone(sys_, 0, "acpitz", "50000");
    auto backend = openEmulation();
    EXPECT_DOUBLE_EQ(value("TH0P"), 30.0);
    EXPECT_DOUBLE_EQ(value("TH1P"), 40.0);
    EXPECT_DOUBLE_EQ(value("F0Ac"), 2000.0);
    EXPECT_DOUBLE_EQ(value("TZ0C"), 50.0);

    // The first drive, the fan's chip and the zone come back under other numbers (the drive
    // after the second, which stays).
    stdfs::remove(sys_ / "class/hwmon/hwmon0");
    stdfs::remove_all(sys_ / first / "hwmon");
    machines::addHwmon(sys_, 5, first, "nvme", {{"temp1_input", "33000"}});
    stdfs::remove(sys_ / "class/hwmon/hwmon2");
    stdfs::remove_all(sys_ / "devices/platform/thinkpad_hwmon/hwmon");
    machines::addHwmon(sys_, 6, "devices/platform/thinkpad_hwmon", "thinkpad", {{"fan1_input", "2400"}});
    stdfs::remove(sys_ / "class/thermal/thermal_zone0");
    stdfs::remove_all(sys_ / "devices/virtual/thermal/thermal_zone0");
    machines::addZone(sys_, 3, "acpitz", "52000");

    // Events of other subsystems, and removals, start no search.
    deviceEvent("add", "net", "/devices/virtual/net/tun0");
    deviceEvent("remove", "hwmon", "/devices/pci0000:00/0000:00:01.0/nvme/nvme0/hwmon/hwmon0");
    backend->waitForSearchesForTesting();
    EXPECT_NE(value("TH0P"), 33.0);

    deviceEvent("add", "hwmon", "/devices/pci0000:00/0000:00:01.0/nvme/nvme0/hwmon/hwmon5");
    backend->waitForSearchesForTesting();
    EXPECT_DOUBLE_EQ(value("TH0P"), 33.0);
    EXPECT_DOUBLE_EQ(value("TH1P"), 40.0) << "the drive that stayed keeps its key";
    EXPECT_DOUBLE_EQ(value("F0Ac"), 2400.0);
    EXPECT_DOUBLE_EQ(value("TZ0C"), 52.0);
}

// Thermal zones and virtual chips carry their number in their path: when one goes and the
// kernel gives its number to another of another type, the key reads absent (at its path and
// after a search) until its own source is back, under its old number or another.
TEST_F(EmulatedSMC, ANumberGivenToAnotherSourceNeverServesItUnderTheKey) {
    struct Source {
        const char* what;
        const char* key;
        double absent;
        std::function<void(int number, const std::string& value)> place;  // the key's own source
        std::function<void(int number)> placeStranger;                     // another type
        std::function<stdfs::path(int number)> attribute;
        std::function<void(int number)> remove;
        const char* subsystem;
        const char* readings[3];  // the key's own source's, one after another
        double served[3];
    };
    const stdfs::path& sys = sys_;
    const Source sources[] = {
        {"thermal zone", "TZ0C", -1.0,
         [&](int n, const std::string& v) { machines::addZone(sys, n, "acpitz", v); },
         [&](int n) { machines::addZone(sys, n, "x86_pkg_temp", "90000"); },
         [&](int n) { return sys / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(n)) / "temp"; },
         [&](int n) {
             stdfs::remove(sys / "class/thermal" / ("thermal_zone" + std::to_string(n)));
             stdfs::remove_all(sys / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(n)));
         },
         "thermal", {"40000", "41000", "42000"}, {40.0, 41.0, 42.0}},
        {"virtual hwmon chip", "F0Ac", 0.0,
         [&](int n, const std::string& v) { machines::addHwmon(sys, n, "", "fanchip", {{"fan1_input", v}}); },
         [&](int n) { machines::addHwmon(sys, n, "", "pwmfan", {{"fan1_input", "3000"}}); },
         [&](int n) { return sys / "devices/virtual/hwmon" / ("hwmon" + std::to_string(n)) / "fan1_input"; },
         [&](int n) {
             stdfs::remove(sys / "class/hwmon" / ("hwmon" + std::to_string(n)));
             stdfs::remove_all(sys / "devices/virtual/hwmon" / ("hwmon" + std::to_string(n)));
         },
         "hwmon", {"2000", "2100", "2200"}, {2000.0, 2100.0, 2200.0}},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        stdfs::remove_all(sys_);
        stdfs::create_directories(sys_);
        const auto announce = [&](int n) {
            const std::string folder = std::string(source.subsystem) == "thermal" ? "/devices/virtual/thermal/thermal_zone"
                                                                                  : "/devices/virtual/hwmon/hwmon";
            deviceEvent("add", source.subsystem, folder + std::to_string(n));
        };
        source.place(3, source.readings[0]);
        auto backend = openEmulation();
        EXPECT_DOUBLE_EQ(value(source.key), source.served[0]);

        // The source goes (its reading failing first, as a removed attribute's does), and
        // another of another type is given its number.
        std::ofstream(source.attribute(3), std::ios::trunc) << "";
        EXPECT_DOUBLE_EQ(value(source.key), source.absent);
        source.remove(3);
        source.placeStranger(3);
        for (int read = 0; read < 3; ++read)
            EXPECT_DOUBLE_EQ(value(source.key), source.absent) << "read " << read << " served the newcomer";
        announce(3);
        backend->waitForSearchesForTesting();
        EXPECT_DOUBLE_EQ(value(source.key), source.absent) << "a search handed the key to the newcomer";

        // Back under its old number: read at its path again.
        source.remove(3);
        source.place(3, source.readings[1]);
        EXPECT_DOUBLE_EQ(value(source.key), source.served[1]);

        // Gone again, the newcomer at its number, and back under another: found by the search.
        std::ofstream(source.attribute(3), std::ios::trunc) << "";
        EXPECT_DOUBLE_EQ(value(source.key), source.absent);
        source.remove(3);
        source.placeStranger(3);
        source.place(8, source.readings[2]);
        EXPECT_DOUBLE_EQ(value(source.key), source.absent);
        announce(8);
        backend->waitForSearchesForTesting();
        EXPECT_DOUBLE_EQ(value(source.key), source.served[2]) << "back under number 8";
    }
}

// The check on a reopened attribute compares what the search matches: a zone of the same
// type and device, or a chip of the same name at the same device path, is the same source;
// any difference makes it another.
TEST_F(EmulatedSMC, ASourceIsKnownByWhatTheSearchMatches) {
    machines::addZone(sys_, 0, "acpitz", "40000");
    stdfs::create_directories(sys_ / "devices/LNXTHERM:00");
    stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:00", sys_ / "devices/virtual/thermal/thermal_zone0/device");
    machines::addHwmon(sys_, 1, "devices/pci0000:00/0000:00:01.0/nvme/nvme0", "nvme", {{"temp1_input", "30000"}});
    machines::addHwmon(sys_, 2, "", "fanchip", {{"fan1_input", "2000"}});
    std::map<std::string, smc::EmulatedSMCKey> keys;
    for (const auto& key : smc::emulatedSMCKeys(sys_.string())) keys[key.key] = key;
    ASSERT_EQ(keys.count("TZ0C"), 1u);
    ASSERT_EQ(keys.count("TH0P"), 1u);
    ASSERT_EQ(keys.count("F0Ac"), 1u);
    for (const auto& [name, key] : keys) {
        if (key.identity.empty()) continue;
        EXPECT_TRUE(smc::emulatedSMCSourceIs(key.folder, key.identity)) << name;
        EXPECT_EQ(key.path, key.folder + "/" + key.file) << name;
    }
    const stdfs::path zone = sys_ / "devices/virtual/thermal/thermal_zone0";
    const stdfs::path chip = sys_ / "devices/virtual/hwmon/hwmon2";
    struct Change {
        const char* what;
        std::function<void()> apply;
        const char* key;
    };
    const Change changes[] = {
        {"the zone's type", [&] { machines::writeFile(zone / "type", "x86_pkg_temp\n"); }, "TZ0C"},
        {"the zone's device", [&] {
             stdfs::remove(zone / "device");
             stdfs::create_directories(sys_ / "devices/LNXTHERM:01");
             stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:01", zone / "device");
         }, "TZ0C"},
        {"the zone gone", [&] { stdfs::remove_all(zone); }, "TZ0C"},
        {"the chip's name", [&] { machines::writeFile(chip / "name", "pwmfan\n"); }, "F0Ac"},
        {"a device given to a virtual chip", [&] {
             stdfs::create_directories(sys_ / "devices/platform/pwm-fan");
             stdfs::create_directory_symlink(sys_ / "devices/platform/pwm-fan", chip / "device");
         }, "F0Ac"},
        {"the drive's chip gone", [&] {
             stdfs::remove_all(sys_ / "devices/pci0000:00/0000:00:01.0/nvme/nvme0/hwmon/hwmon1");
         }, "TH0P"},
    };
    for (const Change& change : changes) {
        const smc::EmulatedSMCKey& key = keys[change.key];
        change.apply();
        EXPECT_FALSE(smc::emulatedSMCSourceIs(key.folder, key.identity)) << change.what;
    }
}

// Virtual chips share one place: two of one name stay two chips through a search, each key
// read from its own.
TEST_F(EmulatedSMC, ChipsAlikeAtOnePlaceKeepTheirOwnReadingsThroughASearch) {
    machines::addHwmon(sys_, 0, "", "fanchip", {{"fan1_input", "2000"}});
    machines::addHwmon(sys_, 1, "", "fanchip", {{"fan1_input", "2400"}});
    auto backend = openEmulation();
    EXPECT_DOUBLE_EQ(value("F0Ac"), 2000.0);
    EXPECT_DOUBLE_EQ(value("F1Ac"), 2400.0);
    deviceEvent("add", "hwmon", "/devices/virtual/hwmon/hwmon1");
    backend->waitForSearchesForTesting();
    EXPECT_DOUBLE_EQ(value("F0Ac"), 2000.0);
    EXPECT_DOUBLE_EQ(value("F1Ac"), 2400.0);
}

// Twins (zones of one type without a device, virtual chips of one name) keep their keys: a key
// whose source is there never moves, one whose source went reads absent until a search gives it
// a twin no key holds. Read after each change, before a search and after one.
TEST_F(EmulatedSMC, TwinsKeepTheirKeysWhateverComesOrGoesBeside) {
    for (const machines::TwinCase& twins : machines::twinCases()) {
        SCOPED_TRACE(twins.what);
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        stdfs::remove_all(sys_);
        stdfs::create_directories(sys_);
        twins.place(sys_);
        auto backend = openEmulation();
        for (const auto& [key, reading] : twins.served) EXPECT_DOUBLE_EQ(value(key), reading) << key;
        for (const machines::TwinStep& step : twins.steps) {
            SCOPED_TRACE(step.what);
            step.change(sys_);
            for (const auto& [key, reading] : step.served) {
                const double now = value(key);
                EXPECT_TRUE(now == reading || now == machines::absentReading(key)) << key << " read " << now << " before a search";
            }
            deviceEvent("add", "thermal", "/devices/virtual/thermal/thermal_zone9");
            backend->waitForSearchesForTesting();
            for (const auto& [key, reading] : step.served) EXPECT_DOUBLE_EQ(value(key), reading) << key << " after a search";
            // A search started by an event of the other subsystem changes nothing more.
            deviceEvent("add", "hwmon", "/devices/virtual/hwmon/hwmon9");
            backend->waitForSearchesForTesting();
            for (const auto& [key, reading] : step.served) EXPECT_DOUBLE_EQ(value(key), reading) << key << " after a second search";
        }
    }
}

// A zone whose device link the kernel makes a moment after announcing the zone is not yet the
// key's source at the event's search; the searches that follow it (on the process clock) find it.
TEST_F(EmulatedSMC, AZoneWhoseDeviceComesAfterItsEventIsFoundBySearchesThatFollow) {
    platform::Clock::useVirtual(1'000'000);
    const auto placeZone = [&](int n, const std::string& temp, bool withDevice) {
        machines::addZone(sys_, n, "acpitz", temp);
        if (withDevice) {
            stdfs::create_directories(sys_ / "devices/LNXTHERM:00");
            stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:00",
                                            sys_ / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(n)) / "device");
        }
    };
    const auto linkDevice = [&](int n) {
        stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:00",
                                        sys_ / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(n)) / "device");
    };
    placeZone(0, "40000", true);
    machines::addZone(sys_, 1, "acpitz", "30000");  // a zone without a device: another identity
    auto backend = openEmulation();
    EXPECT_DOUBLE_EQ(value("TZ0C"), 40.0);
    EXPECT_DOUBLE_EQ(value("TZ1C"), 30.0);

    machines::removeZone(sys_, 0);
    EXPECT_DOUBLE_EQ(value("TZ0C"), -1.0);
    placeZone(4, "41000", false);
    deviceEvent("add", "thermal", "/devices/virtual/thermal/thermal_zone4");
    backend->waitForSearchesForTesting();
    EXPECT_DOUBLE_EQ(value("TZ0C"), -1.0) << "a zone with no device yet is not the key's";
    EXPECT_DOUBLE_EQ(value("TZ1C"), 30.0);

    // The link comes a second after the event.
    platform::Clock::advance(1.0);
    backend->waitForSearchesForTesting();
    linkDevice(4);
    double found = -1;
    for (double waited = 1.0; waited < 10.0 && found < 0; waited += 0.5) {
        platform::Clock::advance(0.5);
        backend->waitForSearchesForTesting();
        if (value("TZ0C") == 41.0) found = waited + 0.5;
    }
    std::cout << "the zone served under its key " << found << " s (virtual) after its event\n";
    EXPECT_GT(found, 0.0) << "never found";
    EXPECT_LE(found, 3.0);
    EXPECT_DOUBLE_EQ(value("TZ1C"), 30.0);

    // A zone whose device went is another source: its key is absent after a search and the
    // searches that follow it.
    stdfs::remove(sys_ / "devices/virtual/thermal/thermal_zone4/device");
    deviceEvent("add", "thermal", "/devices/virtual/thermal/thermal_zone5");
    backend->waitForSearchesForTesting();
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(value("TZ0C"), -1.0) << i;
        platform::Clock::advance(2.0);
        backend->waitForSearchesForTesting();
    }
    EXPECT_DOUBLE_EQ(value("TZ1C"), 30.0);
}

// A key whose zone (one without a device) went meets a newcomer that looks like its twin only
// because the kernel has not linked the newcomer's device yet: under another number (given to
// the key by the event's search) or under the key's own (opened again at its path). Once the
// link comes the newcomer is another zone: the searches that follow the event take the key
// from it, though every other key's source is there, and the key reads absent.
TEST_F(EmulatedSMC, ANewcomerWhoseDeviceComesAfterItWasReadUnderAKeyIsTakenFromIt) {
    for (const int number : {4, 1}) {
        SCOPED_TRACE("the newcomer under number " + std::to_string(number));
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        stdfs::remove_all(sys_);
        platform::Clock::useVirtual(1'000'000);
        machines::addZone(sys_, 0, "acpitz", "40000");
        stdfs::create_directories(sys_ / "devices/LNXTHERM:00");
        stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:00", sys_ / "devices/virtual/thermal/thermal_zone0/device");
        machines::addZone(sys_, 1, "acpitz", "30000");  // no device
        auto backend = openEmulation();
        EXPECT_DOUBLE_EQ(value("TZ0C"), 40.0);
        EXPECT_DOUBLE_EQ(value("TZ1C"), 30.0);

        machines::removeZone(sys_, 1);
        EXPECT_DOUBLE_EQ(value("TZ1C"), -1.0);
        const std::string zone = "thermal_zone" + std::to_string(number);
        machines::addZone(sys_, number, "acpitz", "45000");  // its device linked a moment later
        deviceEvent("add", "thermal", "/devices/virtual/thermal/" + zone);
        backend->waitForSearchesForTesting();
        value("TZ1C");  // read (and kept open) while it still looks like the key's twin

        platform::Clock::advance(0.5);
        backend->waitForSearchesForTesting();
        stdfs::create_directories(sys_ / "devices/LNXTHERM:01");
        stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:01", sys_ / "devices/virtual/thermal" / zone / "device");
        for (int i = 0; i < 10; ++i) {
            platform::Clock::advance(1.0);
            backend->waitForSearchesForTesting();
        }
        EXPECT_DOUBLE_EQ(value("TZ1C"), -1.0) << "the key serves a zone with a device, not its own";
        EXPECT_DOUBLE_EQ(value("TZ0C"), 40.0);
    }
}

// A zone planned before the kernel linked its device is known by its type alone until the link
// comes: the first check that finds the link there (a search's, or a reopened attribute's)
// records the device, and the key goes on serving its own zone through an unrelated zone's
// event and the searches that follow it, and through reads that fail and open it again. A link
// to another device then makes it another zone, which the key does not serve.
TEST_F(EmulatedSMC, AZonePlannedBeforeItsDeviceLinkKeepsItsKeyOnceTheLinkComes) {
    for (const bool searchFirst : {true, false}) {
        SCOPED_TRACE(searchFirst ? "a search finds the link first" : "a reopened attribute finds the link first");
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        stdfs::remove_all(sys_);
        platform::Clock::useVirtual(1'000'000);
        const stdfs::path zone = sys_ / "devices/virtual/thermal/thermal_zone0";
        const auto write = [&](const std::string& temp) { std::ofstream(zone / "temp", std::ios::trunc) << temp; };
        machines::addZone(sys_, 0, "acpitz", "30000");  // its device not linked yet
        machines::addZone(sys_, 1, "x86_pkg_temp", "50000");
        auto backend = openEmulation();
        EXPECT_DOUBLE_EQ(value("TZ0C"), 30.0);
        EXPECT_DOUBLE_EQ(value("TZ1C"), 50.0);

        stdfs::create_directories(sys_ / "devices/LNXTHERM:00");
        stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:00", zone / "device");
        EXPECT_DOUBLE_EQ(value("TZ0C"), 30.0);
        if (!searchFirst) {
            write("");
            EXPECT_DOUBLE_EQ(value("TZ0C"), -1.0);
            write("31000\n");
            EXPECT_DOUBLE_EQ(value("TZ0C"), 31.0) << "its own zone refused once its device was linked";
        }
        const double reading = searchFirst ? 30.0 : 31.0;

        machines::addZone(sys_, 2, "iwlwifi_1", "41000");
        deviceEvent("add", "thermal", "/devices/virtual/thermal/thermal_zone2");
        backend->waitForSearchesForTesting();
        for (int second = 0; second < 10; ++second) {
            EXPECT_DOUBLE_EQ(value("TZ0C"), reading) << "after " << second << " s (virtual) of searches";
            platform::Clock::advance(1.0);
            backend->waitForSearchesForTesting();
        }
        write("");
        EXPECT_DOUBLE_EQ(value("TZ0C"), -1.0);
        write("32000\n");
        EXPECT_DOUBLE_EQ(value("TZ0C"), 32.0) << "opened again, its own zone refused";
        EXPECT_DOUBLE_EQ(value("TZ1C"), 50.0);

        stdfs::remove(zone / "device");
        stdfs::create_directories(sys_ / "devices/LNXTHERM:01");
        stdfs::create_directory_symlink(sys_ / "devices/LNXTHERM:01", zone / "device");
        deviceEvent("add", "thermal", "/devices/virtual/thermal/thermal_zone2");
        backend->waitForSearchesForTesting();
        EXPECT_DOUBLE_EQ(value("TZ0C"), -1.0) << "a zone linked to another device served under the key";
        EXPECT_DOUBLE_EQ(value("TZ1C"), 50.0);
    }
}

TEST_F(EmulatedSMC, RaplCountersArePowersOverTheLastInterval) {
    platform::Clock::useVirtual(1700000000.0);
    machines::server(sys_);
    const stdfs::path package = sys_ / "devices/virtual/powercap/intel-rapl/intel-rapl:0";
    ASSERT_EQ(openSMC(), smc::kSMCReturnSuccess);
    EXPECT_DOUBLE_EQ(value("PCPT"), 0.0) << "no interval yet";

    struct Step {
        double seconds;
        const char* energy;  // microjoules
        double watts;
    };
    const Step steps[] = {
        {2.0, "31000000", 15.0},           // 30 J in 2 s
        {0.1, "99000000", 15.0},           // too short an interval: the last power stands
        {1.9, "69000000", 19.0},           // 38 J over the 2 s since the last measure
        {2.0, "262139328850", 131035.16},  // towards the end of the range
        {2.0, "16000000", 10.0},           // wrapped: 4 J to the end of the range and 16 J after it
    };
    for (const Step& step : steps) {
        platform::Clock::advance(step.seconds);
        std::ofstream(package / "energy_uj", std::ios::trunc) << step.energy << "\n";
        EXPECT_NEAR(value("PCPT"), step.watts, 0.05) << step.energy;
    }
    EXPECT_DOUBLE_EQ(value("PCPD"), 0.0) << "the DRAM counter did not move";
    EXPECT_DOUBLE_EQ(value("PCPC"), -1.0) << "no core domain: no key";
}

TEST(EmulatedSMCSmoke, ThisMachinesReadingsAgreeWithTheirFiles) {
    if (smc::appleSMCPresent("/sys")) GTEST_SKIP() << "SKIPPED LOUDLY: this machine has applesmc; its SMC is the driver's";
    const std::vector<smc::EmulatedSMCKey> keys = smc::emulatedSMCKeys("/sys");
    if (keys.empty())
        GTEST_SKIP() << "SKIPPED LOUDLY: this machine has no hwmon chips, thermal zones or RAPL domains with readings";
    SensorSMCController::resetForTesting();
    SensorSMCController::setBackendForTesting(std::make_shared<smc::EmulatedSMCBackend>("/sys"));
    ASSERT_EQ(SensorSMCController::sharedSMC().open(), smc::kSMCReturnSuccess);
    int compared = 0;
    for (const auto& key : keys) {
        if (key.kind != smc::EmulatedSMCKey::Kind::temperature) continue;
        const std::string text = host::readSysfsAttribute(key.path);
        if (text.empty()) continue;
        EXPECT_NEAR(smcvalues::valueForSMCKey(key.key, nullptr), std::atof(text.c_str()) / 1000.0, 3.0) << key.key;
        ++compared;
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& key : keys) smcvalues::valueForSMCKey(key.key, nullptr);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::cout << keys.size() << " emulated keys, " << compared << " temperatures compared; one pass over every key took "
              << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << " us\n";
    SensorSMCController::resetForTesting();
    SensorSMCController::setBackendForTesting(nullptr);
}

}  // namespace
