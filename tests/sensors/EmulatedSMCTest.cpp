// The emulated SMC over a machine's hwmon chips, thermal zones and RAPL domains: which SMC it is
// (applesmc where the driver is, the emulation elsewhere, with the registry's "FakeSMC" service
// beside it), keys that stay with their readings however hwmon numbers the chips, readings that
// fail for now, and RAPL powers over the clock's intervals. A smoke test reads this machine's
// own trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>

#include "platform/host/SysfsAttribute.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/smc/EmulatedSMCBackend.h"
#include "platform/time/Clock.h"
#include "sensors/SMCValueDecoder.h"
#include "sensors/SensorSMCController.h"
#include "support/SensorMachines.h"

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
    }
    void TearDown() override {
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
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

TEST_F(EmulatedSMC, AReadingThatFailsKeepsTheLastOneOrReadsAbsent) {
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
    EXPECT_DOUBLE_EQ(value("TCXC"), 50.0);
    EXPECT_DOUBLE_EQ(value("F0Ac"), 1500.0);

    // Read again in place: the kept descriptor sees the new value.
    std::ofstream(chip / "temp1_input", std::ios::trunc) << "51500\n";
    std::ofstream(chip / "temp2_input", std::ios::trunc) << "-5250\n";
    std::ofstream(fans / "fan1_input", std::ios::trunc) << "99999\n";
    EXPECT_DOUBLE_EQ(value("TCXC"), 51.5);
    EXPECT_DOUBLE_EQ(value("TC0D"), -5.25);
    EXPECT_DOUBLE_EQ(value("F0Ac"), 16383.75) << "beyond fpe2: the largest speed it holds";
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
