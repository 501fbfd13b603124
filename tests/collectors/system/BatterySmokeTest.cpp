// Smoke test on this machine's own /sys: where the machine has a battery and upower is
// installed, the battery collector agrees with `upower -i` on percentage and state. Skipped,
// with the reason, everywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "collectors/system/BatteryStatCollectorMac.h"
#include "platform/host/ProcRoot.h"
#include "platform/power/PowerSources.h"
#include "support/CommandOutput.h"

using namespace telvo;

namespace {

// The command's error output is thrown away, so a missing program or a failed command gives back
// empty text. The skip checks below rely on that.
std::string run(const std::string& command) {
    return telvo::testing::commandOutput(command + " 2>/dev/null");
}

}  // namespace

TEST(BatterySmokeTest, AgreesWithUpowerOnThisMachine) {
    // The root is reset before reading so that the power sources come from this machine's own
    // /sys, as the test intends.
    host::ProcRoot::resetForTesting();
    const ValueArray sources = power::PowerSources().read().descriptions;
    const Value* battery = nullptr;
    // Every internal description is checked and the last one wins, so a machine with two internal
    // batteries is compared on the last one listed.
    for (const Value& d : sources)
        if (d["Transport Type"].stringValue() == "Internal") battery = &d;
    if (!battery) GTEST_SKIP() << "this machine has no battery in /sys/class/power_supply";
    if (run("command -v upower").empty()) GTEST_SKIP() << "upower is not installed (Debian package upower)";

    const std::string supply = (*battery)["Power Source ID"].stringValue();
    // The device path is built from the power source ID, so BAT0 becomes
    // /org/freedesktop/UPower/devices/battery_BAT0.
    const std::string device = "/org/freedesktop/UPower/devices/battery_" + supply;
    if (run("upower -e").find(device) == std::string::npos) GTEST_SKIP() << "upower does not list " << supply << " (is upowerd running?)";
    const std::string info = run("upower -i " + device);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("percentage:\\s*([0-9.]+)%"))) << info;
    // The capture holds digits and dots only, so "percentage: 57.5%" gives 57.5.
    const double upowerPercent = std::stod(m[1]);
    ASSERT_TRUE(std::regex_search(info, m, std::regex("state:\\s*([a-z-]+)"))) << info;
    const std::string upowerState = m[1];

    auto c = std::make_shared<BatteryStatCollectorMac>();
    c->setup();
    c->disableAllBluetooth = true;
    c->updateStats();
    auto item = c->internalBattery();
    ASSERT_TRUE(item);
    // A tolerance of one point allows for the two readers rounding differently.
    EXPECT_NEAR(item->percentage, upowerPercent, 1.0) << info;
    // This maps upower's state words to the collector's state numbers. Any word not listed becomes
    // -1.
    const int64_t expectedState = upowerState == "charging"        ? 1
                                  : upowerState == "discharging"   ? 2
                                  : upowerState == "fully-charged" ? 0
                                  : upowerState == "pending-charge" ? 3
                                                                    : -1;
    // The skip comes after the percentage check, so an unmapped state still has its percentage
    // compared.
    if (expectedState < 0) GTEST_SKIP() << "upower reports state " << upowerState << ", which has no counterpart";
    EXPECT_EQ(item->state, expectedState) << info;
    c->cleanup();
}
