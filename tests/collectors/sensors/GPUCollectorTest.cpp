// The dormant GPU collector on registry fixtures, and the dormant server-information collector.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "collectors/framework/NodeText.h"
#include "collectors/sensors/GPUStatCollector.h"
#include "collectors/sensors/ServerInfoCollector.h"
#include "platform/registry/RegistryBuilder.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/time/Clock.h"
#include "platforms/FixtureModels.h"
#include "platforms/PlatformController.h"

using namespace telvo;

namespace {

// The four bytes of v in host order as a data value, the form the registry properties such as
// device-id and VRAM,totalMB take here.
Value le32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return Value(std::move(b));
}

class GPUCollector : public ::testing::Test {
protected:
    // Each test gets its own temporary sysfs root, a fresh platform controller with the fixture
    // models and a virtual clock at a fixed time; mkdtemp fills in the X's in place, so tmpl then
    // holds the real directory name.
    void SetUp() override {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/telvo-gpu-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        sys_ = tmpl;
        registry::setSysfsRootForTesting(sys_);
        PlatformController::resetForTesting();
        PlatformController::registerModels(fixtures::kFixtureModels);
        platform::Clock::useVirtual(1700000000.0);
    }
    // Resets every shared instance the tests reach, then the sysfs root and clock, so no kept
    // state carries into the next test; the temporary tree goes last.
    void TearDown() override {
        GPUStatCollectorMac::cleanupShared();
        ServerInfoCollector::resetForTesting();
        PlatformController::resetForTesting();
        registry::Registry::resetForTesting();
        registry::setSysfsRootForTesting("");
        platform::Clock::useReal();
        std::filesystem::remove_all(sys_);
    }
    // Writes the model id into the DMI product_name file under the test root, read back as the
    // model in the server-information test.
    void setModel(const std::string& id) {
        std::filesystem::create_directories(sys_ + "/class/dmi/id");
        std::ofstream(sys_ + "/class/dmi/id/product_name") << id << "\n";
    }
    // A PCI display device two levels below a bridge holding "device-id".
    std::shared_ptr<registry::Entry> addGPU(registry::RegistryBuilder& b, int32_t deviceID, const std::string& model,
                                            ValueDictionary extra = {}, Value performance = Value()) {
        // device-id sits on the bridge two levels above the display entry; IOName and model are
        // NUL-terminated data, and the statistics entry is added only when performance is given.
        auto bridge = b.add(nullptr, "IOPCIDevice", "PEG0", {{"device-id", le32(deviceID)}});
        auto port = b.add(bridge, "IOPCIDevice", "PEGP");
        extra["IOName"] = Value::data(std::string("display") + '\0');
        extra["model"] = Value::data(model + '\0');
        auto display = b.add(port, "IOPCIDevice", "display", extra);
        b.add(display, "IOService", "accelerator", {{"IOClass", Value("Other")}});
        if (!performance.isNull()) b.add(display, "IOAccelerator", "stats", {{"PerformanceStatistics", performance}});
        return display;
    }
    // A figure of the item's newest level-0 slot: index 0 is memory use and 1 is processor use, as
    // the checks below show.
    double value(const StatCollectorItemPtr& item, int index) { return item->storageForType(0)[0].values[index]; }

    std::string sys_;
};

TEST_F(GPUCollector, ReadsMemoryAndProcessorUse) {
    registry::RegistryBuilder b;
    // 1024 MB total is 1073741824 bytes; with 256 MB used, free memory is 768 MB and memory use is
    // 256 / 1024 = 0.25; utilization 45.
    addGPU(b, 0x67ef, "AMD Radeon Pro 560", {{"VRAM,totalMB", le32(1024)}},
           Value(ValueDictionary{{"Device Utilization %", Value(45)}, {"vramUsedBytes", Value(256LL << 20)}}));
    // Reports only GPU Core Utilization, checked below as 45, and no VRAM total, so its memory
    // figure is -1.
    addGPU(b, 0x591b, "Intel HD Graphics 630", {{"built-in", Value::data("\0")}},
           Value(ValueDictionary{{"GPU Core Utilization", Value(450000000LL)}}));
    // An empty model falls back to "GPU"; with no statistics entry both figures stay -1.
    addGPU(b, 0x1111, "", {{"VRAM,totalMB", le32(2048)}});
    b.install();
    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    ASSERT_EQ(c->items().size(), 3u);
    auto amd = std::static_pointer_cast<GPUStatCollectorItem>(c->items()[0]);
    auto intel = std::static_pointer_cast<GPUStatCollectorItem>(c->items()[1]);
    auto plain = std::static_pointer_cast<GPUStatCollectorItem>(c->items()[2]);
    // The key is the device-id in decimal: 0x67ef is 26607.
    EXPECT_EQ(amd->key(), "26607");
    EXPECT_EQ(amd->model, "AMD Radeon Pro 560");
    EXPECT_EQ(amd->totalyMemory, 1073741824.0);
    EXPECT_EQ(plain->totalyMemory, 2147483648.0);
    EXPECT_EQ(plain->model, "GPU");
    EXPECT_FALSE(amd->intergrated) << "with an Intel processor present, integrated means Intel";
    EXPECT_TRUE(intel->intergrated);
    EXPECT_EQ(c->intergratedGPU(), intel);
    EXPECT_EQ(c->discreteGPU(), amd);

    // Each update in these tests follows a new level-0 sample id.
    c->sampleIndexRecord(0)->sampleID += 1;
    c->updateGPUS();
    EXPECT_EQ(amd->freeMemory, 768.0 * 1024 * 1024);
    EXPECT_DOUBLE_EQ(value(amd, 0), 0.25);
    EXPECT_DOUBLE_EQ(value(amd, 1), 45);
    EXPECT_DOUBLE_EQ(value(intel, 1), 45);
    EXPECT_EQ(value(intel, 0), -1) << "no total memory";
    EXPECT_EQ(value(plain, 1), -1) << "never reported a processor use";
    EXPECT_EQ(value(plain, 0), -1);
    // Disconnected items give -1 for both figures at the next update, though their statistics are
    // unchanged.
    plain->connected = false;
    amd->connected = false;
    c->sampleIndexRecord(0)->sampleID += 1;
    c->updateGPUS();
    EXPECT_EQ(value(amd, 0), -1) << "not connected";
    EXPECT_EQ(value(amd, 1), -1);
}

TEST_F(GPUCollector, TwinCardsAreKeyedBySlotAndIntegratedIntelCanBeHidden) {
    registry::RegistryBuilder b;
    // Two cards share a device-id, so each needs another key: the slot name gives "Slot1" with the
    // hyphen dropped, and the control path gives a 32-character digest.
    addGPU(b, 0x6798, "AMD Radeon HD 7950", {{"AAPL,slot-name", Value::data(std::string("Slot-1") + '\0')}});
    addGPU(b, 0x6798, "AMD Radeon HD 7950", {{"attached-gpu-control-path", Value("IOService:/x")}});
    addGPU(b, 0x0162, "Intel HD Graphics 4000");
    b.install();
    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    ASSERT_EQ(c->items().size(), 3u);
    EXPECT_EQ(c->items()[0]->key(), "Slot1");
    EXPECT_EQ(c->items()[1]->key().size(), 32u) << "the digest of the control path";
    // Releases the shared collector so the next sharedGPUCollector call builds a new one under the
    // iMac model.
    GPUStatCollectorMac::cleanupShared();

    setModel("iMac16,2");  // an iMac hides integrated graphics
    // The controller is reset and the fixtures registered again so the new product_name is picked
    // up.
    PlatformController::resetForTesting();
    PlatformController::registerModels(fixtures::kFixtureModels);
    auto imac = GPUStatCollectorMac::sharedGPUCollector();
    imac->fetchGPUS();
    EXPECT_EQ(imac->items().size(), 2u);
}

// The registry built from sysfs: amdgpu reports its processor's use and memory in use, other
// drivers nothing (-1 as before).
TEST_F(GPUCollector, UseFromTheDriversSysfsFiles) {
    namespace stdfs = std::filesystem;
    // Creates the parent directories and overwrites the file on each call.
    auto write = [&](const std::string& rel, const std::string& text) {
        stdfs::create_directories((stdfs::path(sys_) / rel).parent_path());
        std::ofstream(sys_ + "/" + rel) << text;
    };
    struct Card {
        const char* pci;
        const char* card;
        const char* vendor;
        const char* driver;
        std::vector<std::pair<const char*, const char*>> files;
    };
    // An i915 card with no figure files, and an amdgpu card with total and used memory, busy
    // percent and runtime status.
    const Card cards[] = {
        {"0000:00:02.0", "card0", "0x8086", "i915", {}},
        {"0000:03:00.0", "card1", "0x1002", "amdgpu",
         {{"mem_info_vram_total", "8573157376"}, {"mem_info_vram_used", "2143289344"}, {"gpu_busy_percent", "37"},
          {"power/runtime_status", "active"}}},
    };
    // Per card: a PCI directory with class, vendor and device files, a drm card directory linked
    // from class/drm, a device link back up to the PCI directory, and a driver link whose last
    // part names the driver.
    for (const Card& c : cards) {
        const std::string dev = std::string("devices/pci0000:00/") + c.pci;
        write(dev + "/class", "0x030000\n");
        write(dev + "/vendor", std::string(c.vendor) + "\n");
        write(dev + "/device", "0x73bf\n");
        for (const auto& [file, text] : c.files) write(dev + "/" + file, std::string(text) + "\n");
        stdfs::create_directories(stdfs::path(sys_) / dev / "drm" / c.card);
        stdfs::create_directories(stdfs::path(sys_) / "class/drm");
        stdfs::create_symlink("../../" + dev + "/drm/" + c.card, stdfs::path(sys_) / "class/drm" / c.card);
        stdfs::create_symlink("../..", stdfs::path(sys_) / dev / "drm" / c.card / "device");
        stdfs::create_symlink(std::string("../../../bus/pci/drivers/") + c.driver, stdfs::path(sys_) / dev / "driver");
    }
    // The registry is reset after the tree exists, so it is built from this sysfs root.
    registry::Registry::resetForTesting();
    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    ASSERT_EQ(c->items().size(), 2u);
    auto intel = std::static_pointer_cast<GPUStatCollectorItem>(c->items()[0]);
    auto amd = std::static_pointer_cast<GPUStatCollectorItem>(c->items()[1]);
    ASSERT_TRUE(amd->model.find("amdgpu") != std::string::npos || amd->model.find("AMD") != std::string::npos) << amd->model;
    EXPECT_EQ(amd->totalyMemory, 8573157376.0);

    struct Step {
        const char* what;
        const char* busy;     // null: the file is gone
        const char* used;
        const char* runtime;  // power/runtime_status
        double processor, memory;
    };
    // Memory use is used over total: 2143289344 / 8573157376 = 0.25 and 4286578688 / 8573157376 =
    // 0.5. A suspended card gives processor 0 and memory -1 despite a busy file of 99; an empty
    // busy file gives processor -1.
    const Step steps[] = {
        {"as found", "37", "2143289344", "active", 37, 2143289344.0 / 8573157376.0},
        {"read again through the kept files", "80", "4286578688", "active", 80, 0.5},
        {"asleep: idle, memory not known, and not woken", "99", "4286578688", "suspended", 0, -1},
        {"awake, the busy figure refused", "", "2143289344", "active", -1, 2143289344.0 / 8573157376.0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const std::string dev = "devices/pci0000:00/0000:03:00.0";
        // An empty busy text gets no newline, so the file is left empty.
        write(dev + "/gpu_busy_percent", std::string(s.busy) + (*s.busy ? "\n" : ""));
        write(dev + "/mem_info_vram_used", std::string(s.used) + "\n");
        write(dev + "/power/runtime_status", std::string(s.runtime) + "\n");
        c->sampleIndexRecord(0)->sampleID += 1;
        c->updateGPUS();
        EXPECT_DOUBLE_EQ(amd->processor, s.processor);
        EXPECT_DOUBLE_EQ(value(amd, 1), s.processor);
        EXPECT_DOUBLE_EQ(value(amd, 0), s.memory);
        EXPECT_EQ(value(intel, 1), -1) << "no figures from i915";
        EXPECT_EQ(value(intel, 0), -1);
    }
}

TEST_F(GPUCollector, ConversionsReadOnlyWhatIsThere) {
    // A 4-byte data is read as int32 and -7 gives 7; shorter data and an array give 0, and a
    // string is parsed as a number.
    EXPECT_EQ(GPUStatCollectorMac::convertValue(le32(-7)), 7);
    EXPECT_EQ(GPUStatCollectorMac::convertValue(Value::data("ab")), 0) << "fewer than 4 bytes";
    EXPECT_EQ(GPUStatCollectorMac::convertValue(Value("12.5")), 12.5);
    EXPECT_EQ(GPUStatCollectorMac::convertValue(Value(ValueArray{})), 0);
    EXPECT_EQ(GPUStatCollectorMac::convertCFNumber(Value()), 0);
    // -1 is read as the unsigned 18446744073709551615, which as a double is 2^64; a null gives 0.
    EXPECT_EQ(GPUStatCollectorMac::convertCFNumber(Value(-1LL)), 18446744073709551615.0);
    EXPECT_EQ(GPUStatCollectorMac::convertString(Value::data(std::string("Radeon") + '\0')).string(), "Radeon");
}

TEST_F(GPUCollector, ServerInformation) {
    setModel("MacBookPro13,2");
    // Its last four characters, GTFL, are what the variation check below expects.
    std::ofstream(sys_ + "/class/dmi/id/product_serial") << "C02SA1234GTFL\n";
    auto platform = PlatformController::currentPlatform();
    // One memory slot whose _name, dimm_size and dimm_speed appear as the name, size and speed of
    // a memoryslot node.
    platform->setMemorySlotInfo(Value(ValueArray{Value(ValueDictionary{
        {"_name", Value("DIMM0")}, {"dimm_size", Value("8 GB")}, {"dimm_speed", Value("2133 MHz")},
        {"dimm_type", Value("LPDDR3")}})}));
    auto c = ServerInfoCollector::sharedServerInfoCollector();
    auto nodes = c->xmlNodesFromAttributes(Value());
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_EQ(nodes[0]->children.size(), 2u);
    const auto& general = nodes[0]->children[0];
    EXPECT_EQ(*general->attribute("model"), "MacBookPro13,2");
    EXPECT_EQ(*general->attribute("name"), "MacBook Pro");
    // The serial number's suffix, not the release text ("Retina & Touch Bar, Late 2016").
    EXPECT_EQ(*general->attribute("variation"), "GTFL");
    EXPECT_EQ(*general->attribute("os"), platform->osVersion());
    const std::string text = fwtest::nodesText(nodes);
    EXPECT_NE(text.find("<s type=\"memoryslot\" name=\"DIMM0\" size=\"8 GB\" speed=\"2133 MHz\">"), std::string::npos)
        << text;
    // Protocol 1 gets no request nodes; protocol 3 gets one whose samples attribute is 0.
    EXPECT_EQ(ServerInfoCollector::xmlRequestWithProtocol(1).size(), 0u);
    EXPECT_EQ(*ServerInfoCollector::xmlRequestWithProtocol(3)[0]->attribute("samples"), "0");
}

}  // namespace
