// The daemon program on a machine without applesmc serves, as its "sensors" reply, the
// readings of the machine's hwmon chips, thermal zones and RAPL domains through the emulated
// SMC: for each fixture machine exactly the expected sensors, under the emulated platform's key
// names, with the fixture's values and the default mark. A chip whose attribute is a real
// kernel node (a tun device's in a network namespace of the test's own) changes, goes, comes
// back at its place and comes back under another hwmon number while the daemon runs; a thermal
// zone and a virtual chip whose numbers go to others of other types never serve the newcomers'
// readings under their keys. On this machine's own trees, the sensors its emulated SMC finds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "DaemonProgramFixture.h"
#include "ProtocolClient.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/smc/EmulatedSMCKeys.h"
#include "support/RealSysfsNode.h"
#include "support/SensorMachines.h"

using namespace telvo;
using telvo::testclient::ProtocolClient;

namespace {

struct Served {
    std::string name;
    int type = -1;
    std::string value;  // the last sample's
    bool isDefault = false;
    long sample = -1;  // the last sample's number
};

// The reply's items by "uuid".
std::map<std::string, Served> servedSensors(const std::string& payload) {
    std::map<std::string, Served> out;
    static const std::regex item("<item ([^>]*)>([\\s\\S]*?)</item>");
    static const std::regex attribute("([a-z]+)=\"([^\"]*)\"");
    static const std::regex sample("<s ([^>]*)>");
    for (std::sregex_iterator it(payload.begin(), payload.end(), item), end; it != end; ++it) {
        std::map<std::string, std::string> attrs;
        const std::string head = (*it)[1];
        for (std::sregex_iterator a(head.begin(), head.end(), attribute); a != end; ++a) attrs[(*a)[1]] = (*a)[2];
        Served s{attrs["n"], std::atoi(attrs["type"].c_str()), "", attrs.count("d") > 0};
        const std::string body = (*it)[2];
        for (std::sregex_iterator v(body.begin(), body.end(), sample); v != end; ++v) {
            std::map<std::string, std::string> sampleAttrs;
            const std::string text = (*v)[1];
            for (std::sregex_iterator a(text.begin(), text.end(), attribute); a != end; ++a) sampleAttrs[(*a)[1]] = (*a)[2];
            s.value = sampleAttrs["v"];
            s.sample = std::atol(sampleAttrs["id"].c_str());
        }
        out[attrs["uuid"]] = s;
    }
    return out;
}

class SensorsDaemonTest : public telvo::testing::DaemonProgramFixture {
protected:
    // The "sensors" reply once it holds a sample.
    std::string sensorsReply() {
        ProtocolClient client;
        logIn(client, "SENSORS-DEVICE");
        std::string payload;
        for (int attempt = 0; attempt < 100; ++attempt) {
            EXPECT_TRUE(client.send(ProtocolClient::statRequest("sensors")));
            auto reply = client.readStatReply();
            EXPECT_TRUE(reply);
            if (!reply) return "";
            payload = reply->payload;
            if (payload.find("<s ") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return payload;
    }
};

using MachineBuilder = sensormachines::Machine (*)(const std::filesystem::path&);

class SensorsOnFixtureMachine : public SensorsDaemonTest, public ::testing::WithParamInterface<MachineBuilder> {};

TEST_P(SensorsOnFixtureMachine, ServesTheMachinesReadings) {
    const std::filesystem::path sys = host("/fixture-sys");
    const sensormachines::Machine machine = GetParam()(sys);
    environment_ = {{registry::kSysfsRootVariable, sys.string()}};
    start();
    const std::string payload = sensorsReply();
    EXPECT_EQ(stop(SIGTERM), 0);
    const std::map<std::string, Served> served = servedSensors(payload);
    for (const auto& expected : machine.sensors) {
        auto it = served.find(sensormachines::alternateKey(expected.key));
        if (it == served.end()) {
            ADD_FAILURE() << expected.key << " (" << expected.name << ") not served:\n" << payload;
            continue;
        }
        EXPECT_EQ(it->second.name, expected.name) << expected.key;
        EXPECT_EQ(it->second.type, expected.type) << expected.key;
        EXPECT_EQ(it->second.value, expected.value) << expected.key;
        EXPECT_EQ(it->second.isDefault, expected.key == machine.defaultKey) << expected.key << " default mark";
    }
    EXPECT_EQ(served.size(), machine.sensors.size()) << payload;
}

std::string machineName(const ::testing::TestParamInfo<MachineBuilder>& info) {
    static const char* const names[] = {"Desktop", "Laptop", "Server", "AmdLaptop"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Machines, SensorsOnFixtureMachine,
                         ::testing::Values(MachineBuilder(sensormachines::desktop), MachineBuilder(sensormachines::laptop),
                                           MachineBuilder(sensormachines::server), MachineBuilder(sensormachines::amdLaptop)),
                         machineName);

TEST_F(SensorsDaemonTest, ASensorFollowsItsChipAsItGoesAndComesBack) {
    namespace stdfs = std::filesystem;
    const stdfs::path sys = host("/fixture-sys");
    sensormachines::RealSysfsNode node;
    if (const std::string why = node.make(host("/node-sys")); !why.empty())
        GTEST_SKIP() << "SKIPPED LOUDLY: no real kernel attribute for the chip: " << why;
    ASSERT_TRUE(node.set(45000));
    // A processor whose one die temperature is the real node; a drive beside it stays as it is.
    const std::string device = "devices/pci0000:00/0000:00:18.3";
    auto placeChip = [&](int number) {
        sensormachines::addHwmon(sys, number, device, "k10temp", {{"temp1_label", "Tctl"}});
        stdfs::create_symlink(node.path(), sys / device / "hwmon" / ("hwmon" + std::to_string(number)) / "temp1_input");
    };
    placeChip(3);
    sensormachines::addHwmon(sys, 0, "devices/pci0000:00/0000:00:1d.0/0000:02:00.0/nvme/nvme0", "nvme",
                             {{"temp1_label", "Composite"}, {"temp1_input", "36850"}});
    environment_ = {{registry::kSysfsRootVariable, sys.string()}};
    start();

    ProtocolClient client;
    logIn(client, "SENSORS-DEVICE");
    const std::string die = sensormachines::alternateKey("TC0D");
    std::string last;
    // Waits until the die's served value is `value` (or, with `unlike`, anything but it).
    auto waitFor = [&](const std::string& value, double seconds, bool unlike = false) {
        const auto begin = std::chrono::steady_clock::now();
        const auto deadline = begin + std::chrono::duration<double>(seconds);
        for (;;) {
            if (!client.send(ProtocolClient::statRequest("sensors"))) return false;
            auto reply = client.readStatReply();
            if (!reply) return false;
            last = reply->payload;
            const auto served = servedSensors(last);
            auto it = served.find(die);
            if (it != served.end() && ((it->second.value == value) != unlike)) {
                std::cout << (unlike ? "not " : "") << value << " served after "
                          << std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() << " s\n";
                EXPECT_EQ(it->second.name, "CPU Die 1");
                EXPECT_TRUE(it->second.isDefault);
                auto drive = served.find(sensormachines::alternateKey("TH0P"));
                EXPECT_TRUE(drive != served.end() && drive->second.value == "36.85") << last;
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    EXPECT_TRUE(waitFor("45.00", 10)) << last;

    ASSERT_TRUE(node.set(47500));
    EXPECT_TRUE(waitFor("47.50", 5)) << "a reading changed live:\n" << last;

    ASSERT_TRUE(node.remove());
    EXPECT_TRUE(waitFor("47.50", 5, true)) << "the chip's node is gone, its last value still served:\n" << last;
    EXPECT_TRUE(waitFor("-1.00", 5)) << last;

    ASSERT_TRUE(node.add());
    ASSERT_TRUE(node.set(58000));
    EXPECT_TRUE(waitFor("58.00", 15)) << "a node back at the same path:\n" << last;

    // The chip goes again and comes back under another hwmon number at the same device.
    ASSERT_TRUE(node.remove());
    stdfs::remove(sys / "class/hwmon/hwmon3");
    stdfs::remove_all(sys / device / "hwmon/hwmon3");
    EXPECT_TRUE(waitFor("-1.00", 5)) << last;
    ASSERT_TRUE(node.add());
    ASSERT_TRUE(node.set(61000));
    placeChip(7);
    // The kernel would announce the chip on the uevent socket; this fixture's chip has no
    // device to announce, so the monitor's other event stands in: a change of the mount table,
    // after which (as after lost events) the daemon looks for its chips again.
    const stdfs::path nudge = host("/nudge");
    stdfs::create_directories(nudge);
    ASSERT_EQ(::mount("tmpfs", nudge.c_str(), "tmpfs", 0, nullptr), 0);
    ::umount2(nudge.c_str(), MNT_DETACH);
    EXPECT_TRUE(waitFor("61.00", 15)) << "a chip back under another number, its key kept:\n" << last;
    EXPECT_EQ(stop(SIGTERM), 0);
}

// Thermal zones and virtual chips carry their number in their path. When such a source goes
// and the kernel gives its number to another of another type, its key never serves the
// newcomer's reading, neither at its path nor after a search; back under another number, the
// source is served under its key again. Both sources read one real kernel node.
TEST_F(SensorsDaemonTest, ANumberGivenToAnotherSourceNeverServesItUnderTheKey) {
    namespace stdfs = std::filesystem;
    const stdfs::path sys = host("/fixture-sys");
    sensormachines::RealSysfsNode node;
    if (const std::string why = node.make(host("/node-sys")); !why.empty())
        GTEST_SKIP() << "SKIPPED LOUDLY: no real kernel attribute for the sources: " << why;
    ASSERT_TRUE(node.set(9000));
    const auto zoneFolder = [&](int n) { return sys / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(n)); };
    const auto chipFolder = [&](int n) { return sys / "devices/virtual/hwmon" / ("hwmon" + std::to_string(n)); };
    const auto placeZone = [&](int n) {
        sensormachines::writeFile(zoneFolder(n) / "type", "acpitz\n");
        stdfs::create_symlink(node.path(), zoneFolder(n) / "temp");
        stdfs::create_directories(sys / "class/thermal");
        stdfs::create_directory_symlink(zoneFolder(n), sys / "class/thermal" / zoneFolder(n).filename());
    };
    const auto placeChip = [&](int n) {
        sensormachines::addHwmon(sys, n, "", "fanchip", {});
        stdfs::create_symlink(node.path(), chipFolder(n) / "fan1_input");
    };
    placeZone(3);
    placeChip(3);
    environment_ = {{registry::kSysfsRootVariable, sys.string()}};
    start();

    ProtocolClient client;
    logIn(client, "SENSORS-DEVICE");
    const std::string zone = sensormachines::alternateKey("TZ0C");
    const std::string fan = sensormachines::alternateKey("F0Ac");
    std::string last;
    std::set<std::string> strangers;  // the newcomers' readings served under the keys
    // Asks for the reply until `done` holds (false at the deadline), noting every newcomer's
    // reading served on the way.
    auto watch = [&](const std::function<bool(const std::map<std::string, Served>&)>& done, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (!client.send(ProtocolClient::statRequest("sensors"))) return false;
            auto reply = client.readStatReply();
            if (!reply) return false;
            last = reply->payload;
            const auto served = servedSensors(last);
            for (const auto& [uuid, reading] : {std::pair{zone, "90.00"}, std::pair{fan, "3000.00"}}) {
                auto it = served.find(uuid);
                if (it != served.end() && it->second.value == reading) strangers.insert(it->second.name + " " + reading);
            }
            if (done(served)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    auto serves = [](const std::string& uuid, const std::string& value) {
        return [uuid, value](const std::map<std::string, Served>& served) {
            auto it = served.find(uuid);
            return it != served.end() && it->second.value == value;
        };
    };
    // Three more samples of `uuid` from the first reply on.
    auto samplesLater = [&](const std::string& uuid) {
        auto first = std::make_shared<long>(-1);
        return [uuid, first](const std::map<std::string, Served>& served) {
            auto it = served.find(uuid);
            if (it == served.end()) return false;
            if (*first < 0) *first = it->second.sample;
            return it->second.sample >= *first + 3;
        };
    };
    // A change of the mount table: after it (as after lost events) the daemon looks for its
    // sources again, as it does when the kernel announces a device.
    const stdfs::path nudgePoint = host("/nudge");
    stdfs::create_directories(nudgePoint);
    auto nudge = [&] {
        ASSERT_EQ(::mount("tmpfs", nudgePoint.c_str(), "tmpfs", 0, nullptr), 0);
        ::umount2(nudgePoint.c_str(), MNT_DETACH);
    };

    EXPECT_TRUE(watch(serves(zone, "9.00"), 10)) << last;
    EXPECT_TRUE(watch(serves(fan, "9000.00"), 5)) << last;

    // Both go; another zone and another chip take their numbers.
    ASSERT_TRUE(node.remove());
    EXPECT_TRUE(watch(serves(zone, "-1.00"), 5)) << last;
    EXPECT_TRUE(watch(serves(fan, "0.00"), 5)) << last;
    stdfs::remove(sys / "class/thermal/thermal_zone3");
    stdfs::remove_all(zoneFolder(3));
    sensormachines::addZone(sys, 3, "x86_pkg_temp", "90000");
    stdfs::remove(sys / "class/hwmon/hwmon3");
    stdfs::remove_all(chipFolder(3));
    sensormachines::addHwmon(sys, 3, "", "pwmfan", {{"fan1_input", "3000"}});
    ASSERT_TRUE(node.add());
    ASSERT_TRUE(node.set(9500));
    EXPECT_TRUE(watch(samplesLater(zone), 20)) << last;
    EXPECT_TRUE(serves(zone, "-1.00")(servedSensors(last))) << last;
    EXPECT_TRUE(serves(fan, "0.00")(servedSensors(last))) << last;

    // The zone back under another number, found by a search, which leaves the chip's key absent.
    placeZone(7);
    nudge();
    EXPECT_TRUE(watch(serves(zone, "9.50"), 15)) << "the zone back under number 7:\n" << last;
    EXPECT_TRUE(watch(samplesLater(fan), 20)) << last;
    EXPECT_TRUE(serves(fan, "0.00")(servedSensors(last))) << last;

    // The chip back under another number.
    placeChip(9);
    nudge();
    EXPECT_TRUE(watch(serves(fan, "9500.00"), 15)) << "the chip back under number 9:\n" << last;
    EXPECT_TRUE(strangers.empty()) << "served under the keys: " << ::testing::PrintToString(strangers);
    EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(SensorsDaemonTest, ServesThisMachinesOwnSensors) {
    if (smc::appleSMCPresent("/sys")) GTEST_SKIP() << "SKIPPED LOUDLY: this machine has applesmc; its SMC is the driver's";
    const std::vector<smc::EmulatedSMCKey> keys = smc::emulatedSMCKeys("/sys");
    if (keys.empty())
        GTEST_SKIP() << "SKIPPED LOUDLY: this machine has no hwmon chips, thermal zones or RAPL domains with readings";
    start();
    const std::string payload = sensorsReply();
    const std::map<std::string, Served> served = servedSensors(payload);
    std::cout << "this machine: " << keys.size() << " emulated keys, " << served.size() << " sensors served\n";
    for (const auto& [uuid, sensor] : served) std::cout << "  " << sensor.name << " = " << sensor.value << "\n";
    EXPECT_FALSE(served.empty()) << payload;
    for (const auto& [uuid, sensor] : served) EXPECT_FALSE(sensor.name.empty()) << uuid;
}

}  // namespace
