// The daemon program on a machine without applesmc serves, as its "sensors" reply, the
// readings of the machine's hwmon chips, thermal zones and RAPL domains through the emulated
// SMC: for each fixture machine exactly the expected sensors, under the emulated platform's key
// names, with the fixture's values and the default mark. A chip whose attribute is a real
// kernel node (a tun device's in a network namespace of the test's own) changes, goes, comes
// back at its place and comes back under another hwmon number while the daemon runs; a thermal
// zone and a virtual chip whose numbers go to others of other types never serve the newcomers'
// readings under their keys. Twin zones and chips keep their keys whatever comes or goes beside
// them, and a zone whose device link comes after it is served under its key within seconds.
// On this machine's own trees, the sensors its emulated SMC finds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
#include "support/TwinSources.h"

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
    EXPECT_TRUE(watch(serves(fan, "9000.00"), 15)) << last;

    // Both go; another zone and another chip take their numbers.
    ASSERT_TRUE(node.remove());
    EXPECT_TRUE(watch(serves(zone, "-1.00"), 15)) << last;
    EXPECT_TRUE(watch(serves(fan, "0.00"), 15)) << last;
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

// The readings of the twin cases as the daemon serves them.
std::string servedText(double reading) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", reading);
    return text;
}

// Twins (zones of one type without a device, virtual chips of one name) keep their keys while
// the daemon runs: at every reply on the way from one step to the next, each key serves its
// own source's reading (the step's or the one before's) or nothing; after a search, the step's.
TEST_F(SensorsDaemonTest, TwinsKeepTheirKeysWhateverComesOrGoesBeside) {
    namespace stdfs = std::filesystem;
    const stdfs::path nudgePoint = host("/nudge");
    stdfs::create_directories(nudgePoint);
    int machine = 0;
    for (const sensormachines::TwinCase& twins : sensormachines::twinCases()) {
        SCOPED_TRACE(twins.what);
        const stdfs::path sys = host("/fixture-sys-" + std::to_string(machine++));
        twins.place(sys);
        environment_ = {{registry::kSysfsRootVariable, sys.string()}};
        start();
        ProtocolClient client;
        logIn(client, "SENSORS-DEVICE");
        std::string last;
        std::set<std::string> strangers;
        // Asks until every key serves `served` and one more sample came with it (false at the
        // deadline); every reply on the way serves each key one of `allowed` or absent.
        auto watch = [&](const std::map<std::string, double>& served, const std::map<std::string, double>& before,
                         double seconds) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            long settledAt = -1;
            for (;;) {
                if (!client.send(ProtocolClient::statRequest("sensors"))) return false;
                auto reply = client.readStatReply();
                if (!reply) return false;
                last = reply->payload;
                const auto replied = servedSensors(last);
                bool all = true;
                long sample = -1;
                for (const auto& [key, reading] : served) {
                    auto it = replied.find(sensormachines::alternateKey(key));
                    if (it == replied.end() || it->second.value.empty()) {  // not yet discovered or sampled
                        all = false;
                        continue;
                    }
                    const std::string now = it->second.value;
                    sample = std::max(sample, it->second.sample);
                    const bool own = now == servedText(reading) || now == servedText(sensormachines::absentReading(key)) ||
                                     (before.count(key) && now == servedText(before.at(key)));
                    if (!own || (settledAt >= 0 && now != servedText(reading))) strangers.insert(key + " " + now);
                    if (now != servedText(reading)) all = false;
                }
                if (all && settledAt < 0) settledAt = sample;
                if (settledAt >= 0 && sample >= settledAt + 1) return true;
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        };
        EXPECT_TRUE(watch(twins.served, {}, 15)) << last;
        std::map<std::string, double> before = twins.served;
        for (const sensormachines::TwinStep& step : twins.steps) {
            SCOPED_TRACE(step.what);
            step.change(sys);
            // A change of the mount table: after it (as after a device event) the daemon looks
            // for its sources again.
            ASSERT_EQ(::mount("tmpfs", nudgePoint.c_str(), "tmpfs", 0, nullptr), 0);
            ::umount2(nudgePoint.c_str(), MNT_DETACH);
            EXPECT_TRUE(watch(step.served, before, 20)) << last;
            before = step.served;
        }
        EXPECT_TRUE(strangers.empty()) << "served: " << ::testing::PrintToString(strangers);
        EXPECT_EQ(stop(SIGTERM), 0);
    }
}

// A zone whose device link comes a second after the search its arrival started is served
// under its key within a few seconds, by the searches that follow; its twin without a device
// keeps its own key throughout.
TEST_F(SensorsDaemonTest, AZoneWhoseDeviceComesAfterItsEventIsServedWithinSeconds) {
    namespace stdfs = std::filesystem;
    const stdfs::path sys = host("/fixture-sys");
    const auto zoneFolder = [&](int n) { return sys / "devices/virtual/thermal" / ("thermal_zone" + std::to_string(n)); };
    const auto linkDevice = [&](int n) {
        stdfs::create_directories(sys / "devices/LNXTHERM:00");
        stdfs::create_directory_symlink(sys / "devices/LNXTHERM:00", zoneFolder(n) / "device");
    };
    sensormachines::addZone(sys, 0, "acpitz", "40000");
    linkDevice(0);
    sensormachines::addZone(sys, 1, "acpitz", "30000");
    environment_ = {{registry::kSysfsRootVariable, sys.string()}};
    start();
    ProtocolClient client;
    logIn(client, "SENSORS-DEVICE");
    const std::string zone = sensormachines::alternateKey("TZ0C");
    const std::string twin = sensormachines::alternateKey("TZ1C");
    std::string last;
    bool twinKept = true;
    auto waitFor = [&](const std::string& value, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (!client.send(ProtocolClient::statRequest("sensors"))) return false;
            auto reply = client.readStatReply();
            if (!reply) return false;
            last = reply->payload;
            const auto served = servedSensors(last);
            auto t = served.find(twin);
            if (t != served.end() && !t->second.value.empty() && t->second.value != "30.00") twinKept = false;
            auto it = served.find(zone);
            if (it != served.end() && it->second.value == value) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    EXPECT_TRUE(waitFor("40.00", 15)) << last;
    sensormachines::removeZone(sys, 0);
    EXPECT_TRUE(waitFor("-1.00", 10)) << last;

    sensormachines::addZone(sys, 4, "acpitz", "41000");
    const stdfs::path nudgePoint = host("/nudge");
    stdfs::create_directories(nudgePoint);
    ASSERT_EQ(::mount("tmpfs", nudgePoint.c_str(), "tmpfs", 0, nullptr), 0);
    ::umount2(nudgePoint.c_str(), MNT_DETACH);
    // The device link comes a second later (the scenario's own delay, not a wait for the daemon).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    linkDevice(4);
    const auto linked = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor("41.00", 15)) << "the zone never served under its key:\n" << last;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - linked).count();
    std::cout << "the zone served under its key " << seconds << " s after its device link\n";
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(twinKept) << "the twin without a device left its key:\n" << last;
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
