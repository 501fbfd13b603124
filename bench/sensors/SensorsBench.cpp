// One sampled tick of the sensors collector with 60 sensors (52 temperatures, voltages and
// currents, 4 power entries, 4 fans) on the fake SMC, a level-0 reply of the same collector,
// and the value decoder alone; one tick on the emulated SMC of the fixture desktop (hwmon files
// read with pread on kept descriptors), and a kept attribute against opening it every time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <deque>
#include <string>
#include <vector>

#include "collectors/sensors/SensorsStatCollectorMac.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/host/SysfsAttribute.h"
#include "platform/smc/FakeSMC.h"
#include "platform/smc/KeptAttribute.h"
#include "platform/values/Format.h"
#include "platforms/PlatformController.h"
#include "sensors/SMCValueDecoder.h"
#include "sensors/SensorSMCController.h"
#include "support/SensorMachines.h"

using namespace telvo;

namespace {

// Sets up 60 sensors' worth of keys on a fake SMC, registers one platform model whose rows name
// those keys, and points the sysfs root at a temporary tree whose DMI product name matches the
// model; the destructor undoes these process-wide test settings.
struct Bench60 {
    // A deque, because emplace_back on it never moves existing strings, so the c_str() pointers
    // that keep() hands to the rows stay valid as more are added.
    std::deque<std::string> texts;  // keeps the table's strings
    std::vector<SensorRow> rows;
    PlatformModel model{};
    std::shared_ptr<smc::FakeSMC> smc = std::make_shared<smc::FakeSMC>();
    std::string sys;

    const char* keep(std::string s) { return texts.emplace_back(std::move(s)).c_str(); }

    Bench60() {
        const char* prefixes[] = {"T", "V", "I"};
        for (int i = 0; i < 52; ++i) {
            // Prefix cycles T, V, I; the letter steps every 16 sensors; the hex digit is i mod 16.
            // For example, i = 17 gives "IB1P" with value 37.
            std::string key = format("%@%c%XP", prefixes[i % 3], char('A' + i / 16), i % 16);
            rows.push_back({keep(key), keep("Sensor " + std::to_string(i))});
            smc->setSP78(key, 20.0 + i);
        }
        for (int i = 0; i < 4; ++i) {
            std::string v = format("VD%XR", i), c = format("ID%XR", i);
            smc->setKey(v, "fp4c", {0xC0, 0x00});
            smc->setKey(c, "fp4c", {0x20, 0x00});
            // Each power row names its own key plus the voltage and current keys set just above,
            // so four rows refer to eight SMC keys.
            rows.push_back(powerRow(keep(format("PD%XR", i)), keep("DC In " + std::to_string(i)), keep(v), keep(c)));
        }
        smc->setUI8("FNum", 4);
        for (int i = 0; i < 4; ++i) {
            // A 16-byte zero-filled identifier with "Master" copied into its start and the rest
            // left zero.
            std::vector<uint8_t> id(16, 0);
            std::memcpy(id.data(), "Master", 6);
            smc->setKey(format("F%XID", i), "{fds", id);
            smc->setFPE2(format("F%XAc", i), 2000 + i);
            smc->setFPE2(format("F%XMn", i), 1200);
            smc->setFPE2(format("F%XMx", i), 6000);
        }
        model = PlatformModel{"Bench1_1", "Bench1,1", "Bench", 0, 0, 0, "", PlatformBase::Mac, {"TA0P", nullptr},
                              noVariation(), rows};
        const PlatformModel* list[] = {&model};
        // A machine whose DMI product name is the bench model's identifier.
        std::string folder = std::filesystem::temp_directory_path().string() + "/telvo-bench-sensors-XXXXXX";
        // mkdtemp rewrites the XXXXXX in the string in place; on failure sys stays empty, the
        // sysfs root is left alone and the destructor deletes nothing.
        if (mkdtemp(folder.data())) {
            sys = folder;
            std::filesystem::create_directories(sys + "/class/dmi/id");
            std::ofstream(sys + "/class/dmi/id/product_name") << "Bench1,1\n";
            registry::setSysfsRootForTesting(sys);
        }
        // The registry and platform controller are reset only after the sysfs root points at the
        // new tree, and the bench model is registered after that reset.
        registry::Registry::resetForTesting();
        PlatformController::resetForTesting();
        PlatformController::registerModels(list);
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(smc);
    }
    ~Bench60() {
        PlatformController::resetForTesting();
        SensorSMCController::resetForTesting();
        SensorSMCController::setBackendForTesting(nullptr);
        registry::setSysfsRootForTesting("");
        if (!sys.empty()) std::filesystem::remove_all(sys);
    }
};

// The collector with its sensors loaded from whatever SMC the set-up in place gives.
std::shared_ptr<SensorsStatCollectorMac> collector() {
    // setup() comes before loadSensors(), and both run before any tick.
    auto c = std::make_shared<SensorsStatCollectorMac>();
    c->setup();
    c->loadSensors();
    return c;
}

// One sampled tick of the collector an iteration; the counter "sensors" is how many it has.
void tick(benchmark::State& state, SensorsStatCollectorMac& c) {
    // A skip before the loop means the loop body never runs, so items().front() below is not
    // reached on an empty list.
    if (c.items().empty()) state.SkipWithError("no sensors made");
    int64_t sequence = 0;
    for (auto _ : state) {
        // Each tick gets a new sample id, while the sequence passed to updateStats rises by 2 per
        // tick: 0, 2, 4 and so on.
        c.sampleIndexRecord(0)->sampleID += 1;
        c.updateStats(sequence);
        sequence += 2;
        // Reads the first item's newest value so the tick's work is used.
        benchmark::DoNotOptimize(c.items().front()->storageForType(0)[0].values[0]);
    }
    state.counters["sensors"] = static_cast<double>(c.items().size());
}

void BM_SensorsTick(benchmark::State& state) {
    Bench60 setup;
    tick(state, *collector());
}
BENCHMARK(BM_SensorsTick);

void BM_SensorsReply(benchmark::State& state) {
    Bench60 setup;
    auto c = collector();
    // 300 ticks, with sequences 0 to 598, are stored before the reply is timed, so each reply
    // covers that history.
    for (int i = 0; i < 300; ++i) {
        c->sampleIndexRecord(0)->sampleID += 1;
        c->updateStats(2 * i);
    }
    Value request(ValueDictionary{{"samples", Value("-1")}, {"protocol", Value(3)}});
    for (auto _ : state) benchmark::DoNotOptimize(c->xmlNodesFromAttributes(request));
}
BENCHMARK(BM_SensorsReply);

// Times only the decoder on a fixed two-byte "sp78" value, without any collector or SMC lookup.
void BM_DecodeSP78(benchmark::State& state) {
    SMCResultData d;
    std::memcpy(d.dataType, "sp78", 4);
    d.dataSize = 2;
    d.bytes[0] = 0x1E;
    d.bytes[1] = 0x80;
    for (auto _ : state) benchmark::DoNotOptimize(smcvalues::convertData(d));
}
BENCHMARK(BM_DecodeSP78);

// The fixture desktop's sysfs tree, its emulated SMC opened as the collector opens it.
struct EmulatedDesktop {
    std::string sys;
    EmulatedDesktop() {
        std::string folder = std::filesystem::temp_directory_path().string() + "/telvo-bench-hwmon-XXXXXX";
        // Returns without touching the sysfs root or resetting anything; the destructor still runs
        // its resets, and with sys empty it removes nothing.
        if (!mkdtemp(folder.data())) return;
        sys = folder;
        sensormachines::desktop(sys);
        registry::setSysfsRootForTesting(sys);
        registry::Registry::resetForTesting();
        PlatformController::resetForTesting();
        SensorSMCController::resetForTesting();
        // The backend is cleared, so no fake SMC set by another benchmark is still in place when
        // the collector is built.
        SensorSMCController::setBackendForTesting(nullptr);
    }
    ~EmulatedDesktop() {
        PlatformController::resetForTesting();
        SensorSMCController::resetForTesting();
        registry::Registry::resetForTesting();
        registry::setSysfsRootForTesting("");
        if (!sys.empty()) std::filesystem::remove_all(sys);
    }
};

void BM_SensorsTickEmulated(benchmark::State& state) {
    EmulatedDesktop setup;
    tick(state, *collector());
}
BENCHMARK(BM_SensorsTickEmulated);

void BM_HwmonAttributeKept(benchmark::State& state) {
    EmulatedDesktop setup;
    // The attribute is opened once, outside the loop; each iteration reads it again into the same
    // value.
    smc::KeptAttribute attribute(setup.sys + "/devices/platform/coretemp.0/hwmon/hwmon3/temp1_input");
    int64_t value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(attribute.readInteger(value));
}
BENCHMARK(BM_HwmonAttributeKept);

void BM_HwmonAttributeOpenedEachTime(benchmark::State& state) {
    EmulatedDesktop setup;
    const std::string path = setup.sys + "/devices/platform/coretemp.0/hwmon/hwmon3/temp1_input";
    // The same file as the kept benchmark, but each iteration reads it through
    // host::readSysfsAttribute by path.
    for (auto _ : state) benchmark::DoNotOptimize(host::readSysfsAttribute(path));
}
BENCHMARK(BM_HwmonAttributeOpenedEachTime);

}  // namespace

BENCHMARK_MAIN();
