// The daemon program on a machine without applesmc serves, as its "sensors" reply, the
// readings of the machine's hwmon chips, thermal zones and RAPL domains through the emulated
// SMC: for each fixture machine exactly the expected sensors, under the emulated platform's key
// names, with the fixture's values. On this machine's own trees, the sensors its emulated SMC
// finds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "DaemonProgramFixture.h"
#include "ProtocolClient.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/smc/EmulatedSMCKeys.h"
#include "support/SensorMachines.h"

using namespace telvo;
using telvo::testclient::ProtocolClient;

namespace {

struct Served {
    std::string name;
    int type = -1;
    std::string value;  // the last sample's
};

// The reply's items by "uuid".
std::map<std::string, Served> servedSensors(const std::string& payload) {
    std::map<std::string, Served> out;
    static const std::regex item("<item ([^>]*)>([\\s\\S]*?)</item>");
    static const std::regex attribute("([a-z]+)=\"([^\"]*)\"");
    static const std::regex sample("<s [^>]*v=\"([^\"]*)\"");
    for (std::sregex_iterator it(payload.begin(), payload.end(), item), end; it != end; ++it) {
        std::map<std::string, std::string> attrs;
        const std::string head = (*it)[1];
        for (std::sregex_iterator a(head.begin(), head.end(), attribute); a != end; ++a) attrs[(*a)[1]] = (*a)[2];
        Served s{attrs["n"], std::atoi(attrs["type"].c_str()), ""};
        const std::string body = (*it)[2];
        for (std::sregex_iterator v(body.begin(), body.end(), sample); v != end; ++v) s.value = (*v)[1];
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
    }
    EXPECT_EQ(served.size(), machine.sensors.size()) << payload;
}

INSTANTIATE_TEST_SUITE_P(Machines, SensorsOnFixtureMachine,
                         ::testing::Values(MachineBuilder(sensormachines::desktop), MachineBuilder(sensormachines::laptop),
                                           MachineBuilder(sensormachines::server)),
                         [](const ::testing::TestParamInfo<MachineBuilder>& info) {
                             return std::string(info.index == 0 ? "Desktop" : info.index == 1 ? "Laptop" : "Server");
                         });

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
