// The GPU collector's display side on a made-up sysfs tree: DRM connectors with an EDID of a
// known name and size, display reconfiguration events, and the graphics-switching control of
// vga_switcheroo; and this machine's own DRM connectors as a smoke test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "collectors/sensors/GPUStatCollector.h"
#include "platform/display/DisplayReconfiguration.h"
#include "platform/display/DrmConnectors.h"
#include "platform/display/Edid.h"
#include "platform/display/GraphicsControl.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/registry/RegistryBuilder.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/time/Clock.h"
#include "platforms/FixtureModels.h"
#include "platforms/PlatformController.h"

using namespace telvo;
namespace stdfs = std::filesystem;

namespace {

// A 24-inch monitor: maker "TLV", product 0x1234, serial 0x01020304, "Telvo View 24",
// serial text "TV-0042", 1920x1080 preferred, 531 x 299 mm (53 x 30 cm in the base block).
std::vector<uint8_t> madeUpEdid() {
    // Builds one 128-byte EDID base block, zero-filled so that every byte not set below stays 0;
    // the parse test mutates copies of it, so each call returns a fresh vector.
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    // The fixed eight-byte EDID header; the noHeader case in the first test breaks it while
    // keeping the checksum right.
    std::copy(header, header + 8, e.begin());
    e[8] = 0x51, e[9] = 0x96;  // T=20, L=12, V=22 in five bits each
    e[10] = 0x34, e[11] = 0x12;
    e[12] = 0x04, e[13] = 0x03, e[14] = 0x02, e[15] = 0x01;
    // EDID version 1.4.
    e[18] = 1, e[19] = 4;
    e[21] = 53, e[22] = 30;
    uint8_t* t = &e[54];  // preferred timing: 148.5 MHz, 1920 x 1080, 531 x 299 mm
    t[0] = 0x02, t[1] = 0x3a, t[2] = 0x80, t[4] = 0x70, t[5] = 0x38, t[7] = 0x40;
    t[12] = 0x13, t[13] = 0x2b, t[14] = 0x21;
    // Writes an 18-byte display descriptor at offset `at`. The tag goes in its fourth byte and 13
    // bytes of text start at its sixth byte, ended by a newline and padded with spaces. "TV-0042"
    // becomes 7 characters, a newline and 5 spaces, while "Telvo View 24" is exactly 13
    // characters, so resize cuts its newline off.
    auto text = [&](int at, uint8_t tag, const std::string& s) {
        e[at + 3] = tag;
        std::string padded = s + "\n";
        padded.resize(13, ' ');
        std::copy(padded.begin(), padded.end(), e.begin() + at + 5);
    };
    // Offsets 72 and 90 are the second and third of the four descriptors, which start at 54, 72,
    // 90 and 108; the first one holds the preferred timing.
    text(72, 0xfc, "Telvo View 24");
    text(90, 0xff, "TV-0042");
    // EDID requires all 128 bytes to sum to 0 modulo 256, so the last byte is the two's complement
    // of the sum of the other 127; uint8_t(0x100 - sum) wraps to 0 when that sum is already 0.
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i) sum = uint8_t(sum + e[i]);
    e[127] = uint8_t(0x100 - sum);
    return e;
}

// Each test gets its own temporary sysfs root and a virtual clock; the globals set in SetUp are
// reset in TearDown so that tests don't see each other's registry, models or shared collector.
class GPUDisplays : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = stdfs::temp_directory_path().string() + "/telvo-gpu-displays-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
        // passed; a null return fails the test before any global is changed.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        sys_ = tmpl;
        registry::setSysfsRootForTesting(sys_);
        // Models are registered again after the reset so that model lookups, such as the MacPro5,1
        // case below, find the fixture table.
        PlatformController::resetForTesting();
        PlatformController::registerModels(fixtures::kFixtureModels);
        // With the sources off, reconfiguration events come only from the handleMessage calls in
        // the tests.
        display::DisplayReconfiguration::setSourcesEnabledForTesting(false);
        // The reconfiguration test compares sample times against this start value.
        platform::Clock::useVirtual(1700000000.0);
    }
    void TearDown() override {
        // Pending main-loop work runs first, while the shared collector and the reconfiguration
        // state still exist; then each global is reset and the sysfs root is cleared before the
        // directory is removed.
        dispatch::MainLoop::runUntilIdle();
        GPUStatCollectorMac::cleanupShared();
        display::DisplayReconfiguration::resetForTesting();
        PlatformController::resetForTesting();
        registry::Registry::resetForTesting();
        registry::setSysfsRootForTesting("");
        platform::Clock::useReal();
        stdfs::remove_all(sys_);
    }
    void write(const std::string& rel, const std::string& text) {
        stdfs::create_directories((stdfs::path(sys_) / rel).parent_path());
        // Binary mode writes EDID bytes unchanged; the parent directories are made first because
        // ofstream does not create them.
        std::ofstream(stdfs::path(sys_) / rel, std::ios::binary) << text;
    }
    // A PCI display controller at `pci` with one DRM card, and the class link of the card.
    void addCard(const std::string& pci, const std::string& card) {
        // 0x030000 is the PCI class code of a VGA-compatible display controller; the
        // sysfs-registry test uses 0x020000 to show that a device of another class is skipped.
        write("devices/pci0000:00/" + pci + "/class", "0x030000\n");
        stdfs::create_directories(stdfs::path(sys_) / "devices/pci0000:00" / pci / "drm" / card);
        stdfs::create_directories(stdfs::path(sys_) / "class/drm");
        // Mirrors sysfs: class/drm/<card> is a relative link to the card under its PCI device. The
        // card's device link climbs two levels back to that PCI folder, which is how a connector's
        // devicePath is reached.
        stdfs::create_symlink("../../devices/pci0000:00/" + pci + "/drm/" + card, stdfs::path(sys_) / "class/drm" / card);
        stdfs::create_symlink("../..", stdfs::path(sys_) / "devices/pci0000:00" / pci / "drm" / card / "device");
    }
    void addConnector(const std::string& pci, const std::string& card, const std::string& name, const std::string& status,
                      const std::string& modes = "", const std::vector<uint8_t>& edid = {}) {
        // Connector folders are named <card>-<connector>, as class/drm lists them; an empty edid
        // vector writes an empty edid file.
        const std::string folder = "devices/pci0000:00/" + pci + "/drm/" + card + "/" + card + "-" + name;
        write(folder + "/status", status + "\n");
        write(folder + "/modes", modes);
        write(folder + "/edid", std::string(edid.begin(), edid.end()));
        const stdfs::path link = stdfs::path(sys_) / "class/drm" / (card + "-" + name);
        // The link is made only the first time, so calling again for the same connector just
        // rewrites its status, modes and EDID; create_symlink throws if the link already exists.
        if (!stdfs::is_symlink(link)) stdfs::create_symlink("../../" + folder, link);
    }
    // A graphics processor entry as the registry shows it, at the sysfs device `pci`.
    void addGPU(registry::RegistryBuilder& b, const std::string& pci, const std::string& model, bool builtIn = false) {
        // Each call adds a bridge, a port under it and a display node under the port; device-id is
        // pre-incremented, so the first GPU gets 0x101 and each later one gets a distinct id.
        auto bridge = b.add(nullptr, "IOPCIDevice", "PEG0", {{"device-id", Value(++deviceID_)}});
        auto port = b.add(bridge, "IOPCIDevice", "PEGP");
        // IOName and model are stored as NUL-terminated data; "Linux Sysfs Path" ties the registry
        // entry to the sysfs PCI folder whose connectors become its displays.
        ValueDictionary props{{"IOName", Value::data(std::string("display") + '\0')},
                              {"model", Value::data(model + '\0')},
                              {"Linux Sysfs Path", Value("/sys/devices/pci0000:00/" + pci)}};
        if (builtIn) props["built-in"] = Value::data(std::string(1, '\0'));
        b.add(port, "IOPCIDevice", "display", props);
    }
    void setModel(const std::string& id) { write("class/dmi/id/product_name", id + "\n"); }
    void setSwitch(const std::string& text) { write("kernel/debug/vgaswitcheroo/switch", text); }
    static std::shared_ptr<GPUStatCollectorItem> gpu(const std::shared_ptr<GPUStatCollectorMac>& c, size_t i) {
        // at() throws on a bad index instead of reading past the items; the cast assumes that each
        // item of this collector is a GPUStatCollectorItem.
        return std::static_pointer_cast<GPUStatCollectorItem>(c->items().at(i));
    }
    static std::string ueventOf(const std::string& action, const std::string& devpath, const std::string& subsystem) {
        // Builds a kernel uevent message: "action@devpath" followed by NUL-separated KEY=VALUE
        // fields, each ending in a NUL. For ("change", "/d", "drm") it is
        // "change@/d\0ACTION=change\0DEVPATH=/d\0SUBSYSTEM=drm\0".
        std::string m = action + "@" + devpath;
        m += '\0' + ("ACTION=" + action) + '\0' + ("DEVPATH=" + devpath) + '\0' + ("SUBSYSTEM=" + subsystem) + '\0';
        return m;
    }

    std::string sys_;
    int deviceID_ = 0x100;
};

TEST_F(GPUDisplays, EdidGivesNameSerialsSizeAndPreferredMode) {
    const auto e = display::parseEdid(madeUpEdid());
    ASSERT_TRUE(e);
    EXPECT_EQ(display::vendorLetters(e->vendorID), "TLV");
    EXPECT_EQ(e->productID, 0x1234);
    EXPECT_EQ(e->serialNumber, 0x01020304u);
    EXPECT_EQ(e->monitorName, "Telvo View 24");
    EXPECT_EQ(e->serialString, "TV-0042");
    EXPECT_EQ(e->widthMillimetres, 531);
    EXPECT_EQ(e->heightMillimetres, 299);
    EXPECT_EQ(e->preferredWidth, 1920);
    EXPECT_EQ(e->preferredHeight, 1080);

    auto broken = madeUpEdid();
    // Offset 100 lies inside the serial descriptor, so the header is intact and only the checksum
    // check can reject this copy.
    broken[100] ^= 1;
    EXPECT_FALSE(display::parseEdid(broken)) << "checksum";
    auto shortBlock = madeUpEdid();
    // 127 bytes, one short of a full block.
    shortBlock.pop_back();
    EXPECT_FALSE(display::parseEdid(shortBlock));
    auto noHeader = madeUpEdid();
    // Raising byte 0 by one and lowering the checksum byte by one keeps the sum at 0 mod 256, so
    // only the header check can reject this copy.
    noHeader[0] = 1, noHeader[127] = uint8_t(noHeader[127] - 1);
    EXPECT_FALSE(display::parseEdid(noHeader));
}

TEST_F(GPUDisplays, EachProcessorGetsTheDisplaysOfItsConnectors) {
    addCard("0000:00:02.0", "card0");
    addConnector("0000:00:02.0", "card0", "HDMI-A-1", "connected", "1920x1080\n1280x720\n", madeUpEdid());
    addConnector("0000:00:02.0", "card0", "DP-1", "disconnected");
    addCard("0000:01:00.0", "card1");
    addConnector("0000:01:00.0", "card1", "eDP-1", "connected", "", madeUpEdid());  // no modes: the EDID's
    // The version file and the renderD128 folder sit in class/drm beside the connectors; the count
    // of 3 below shows that neither is taken as a connector.
    write("class/drm/version", "drm 1.1.0\n");
    stdfs::create_directories(stdfs::path(sys_) / "class/drm/renderD128");
    registry::RegistryBuilder b;
    addGPU(b, "0000:00:02.0", "Intel HD Graphics 630", true);
    addGPU(b, "0000:01:00.0", "AMD Radeon Pro 560");
    addGPU(b, "0000:02:00.0", "No Displays");
    // The first two processors own card0 and card1; the third points at a PCI folder with no DRM
    // card and so must get no displays.
    b.install();

    const auto connectors = display::drmConnectors();
    // drmConnectors also returns disconnected connectors, and the test expects card0-DP-1 ahead of
    // card0-HDMI-A-1.
    ASSERT_EQ(connectors.size(), 3u);
    EXPECT_EQ(connectors[0].name, "card0-DP-1");
    // devicePath is the PCI folder reached through the card's device link, given under /sys rather
    // than under the temporary root.
    EXPECT_EQ(connectors[0].devicePath, "/sys/devices/pci0000:00/0000:00:02.0");

    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    ASSERT_EQ(c->items().size(), 3u);
    // Only connected connectors become displays, so card0 gets HDMI-A-1 and not DP-1.
    c->updateDisplays();
    ASSERT_EQ(gpu(c, 0)->displays.size(), 1u);
    const Value& d = gpu(c, 0)->displays[0];
    EXPECT_EQ(d["display-name"], Value("Telvo View 24"));
    EXPECT_EQ(d["serial-string"], Value("TV-0042"));
    // 0x5196 is the raw vendor word from EDID bytes 8 and 9, the letters TLV.
    EXPECT_EQ(d["vendor"], Value(0x5196));
    EXPECT_EQ(d["product-id"], Value(0x1234));
    EXPECT_EQ(d["serial"], Value(0x01020304));
    EXPECT_EQ(d["location"], Value("/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-HDMI-A-1"));
    // The first entry of the modes file, 1920x1080, written as "{1920, 1080}".
    EXPECT_EQ(d["resolution"], Value("{1920, 1080}"));
    // 1920 pixels over 531 mm: 91.84 pixels per inch.
    EXPECT_NEAR(d["ppi"].doubleValue(), 91.84, 0.01);
    ASSERT_EQ(gpu(c, 1)->displays.size(), 1u);
    // card1's connector has an empty modes file, so its resolution comes from the EDID's preferred
    // timing.
    EXPECT_EQ(gpu(c, 1)->displays[0]["resolution"], Value("{1920, 1080}"));
    EXPECT_TRUE(gpu(c, 2)->displays.empty());

    // A display without an EDID still has its place and mode.
    addConnector("0000:00:02.0", "card0", "DP-1", "connected", "2560x1440\n");
    c->updateDisplays();
    // DP-1 is now connected, so card0 has two displays, and DP-1's comes first in connector order.
    ASSERT_EQ(gpu(c, 0)->displays.size(), 2u);
    const Value& plain = gpu(c, 0)->displays[0];
    EXPECT_EQ(plain["resolution"], Value("{2560, 1440}"));
    EXPECT_FALSE(plain.has("display-name"));
    EXPECT_FALSE(plain.has("ppi"));
    EXPECT_EQ(gpu(c, 1)->displays.size(), 1u) << "records are made afresh, not added";
}

TEST_F(GPUDisplays, ReconfigurationUpdatesDisplaysAndSamplesAtOnceAndHalfASecondLater) {
    addCard("0000:00:02.0", "card0");
    addConnector("0000:00:02.0", "card0", "HDMI-A-1", "disconnected");
    registry::RegistryBuilder b;
    addGPU(b, "0000:00:02.0", "Intel HD Graphics 630", true);
    b.install();
    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    // Disabling the collector shows that a reconfiguration takes samples regardless of the enabled
    // flag.
    c->setEnabled(false);
    c->setUpdateSequence(1);  // disabled, it would sample only on multiples of 6
    c->loadNotifications();
    c->loadNotifications();  // once only
    EXPECT_TRUE(c->loadedNotifications());
    auto item = gpu(c, 0);
    // The time of the first stored type-0 sample, which stays 0 until a sample is taken and later
    // carries the latest sample time.
    const auto samples = [&] { return item->storageForType(0)[0].time; };
    EXPECT_EQ(samples(), 0);

    addConnector("0000:00:02.0", "card0", "HDMI-A-1", "connected", "1920x1080\n", madeUpEdid());
    // The connector is now connected, but an event from the block subsystem must not make the
    // collector read the displays again.
    const std::string block = ueventOf("change", "/devices/virtual/block/loop0", "block");
    display::DisplayReconfiguration::handleMessage(block.data(), block.size());
    dispatch::MainLoop::runUntilIdle();
    EXPECT_TRUE(item->displays.empty()) << "not a display event";

    const std::string drm = ueventOf("change", "/devices/pci0000:00/0000:00:02.0/drm/card0", "drm");
    // A drm-subsystem event under the card's path updates the displays and takes a sample at once.
    display::DisplayReconfiguration::handleMessage(drm.data(), drm.size());
    dispatch::MainLoop::runUntilIdle();
    ASSERT_EQ(item->displays.size(), 1u);
    EXPECT_EQ(samples(), 1700000000.0) << "a sample although the collector is disabled";
    EXPECT_FALSE(c->enabled());
    // Advancing the virtual clock by 0.5 s lets the delayed second sample run on the next
    // runUntilIdle.
    platform::Clock::advance(0.5);
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(samples(), 1700000000.5) << "and again half a second later";

    // The item held here outlives the cleanup, but neither a new event nor a later clock advance
    // adds another sample to it.
    GPUStatCollectorMac::cleanupShared();  // removes the callback
    display::DisplayReconfiguration::handleMessage(drm.data(), drm.size());
    dispatch::MainLoop::runUntilIdle();
    platform::Clock::advance(1);
    dispatch::MainLoop::runUntilIdle();
    EXPECT_EQ(samples(), 1700000000.5);
}

TEST_F(GPUDisplays, GraphicsSwitchingDecidesWhichProcessorDrivesTheDisplays) {
    // Each line has the form index:client:mark:power:PCI address; the "noise" line does not fit
    // that form and is dropped, leaving 2 entries.
    EXPECT_EQ(display::GraphicsControl::parseSwitch("0:IGD:+:Pwr:0000:00:02.0\n1:DIS-Audio: :Off:0000:01:00.1\nnoise\n").size(), 2u);
    // IGD carries the + mark, so the integrated processor drives the displays; DIS-Audio is not a
    // graphics client.
    setSwitch("0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Off:0000:01:00.0\n2:DIS-Audio: :Off:0000:01:00.1\n");
    registry::RegistryBuilder b;
    addGPU(b, "0000:00:02.0", "Intel Iris Pro", true);
    addGPU(b, "0000:01:00.0", "NVIDIA GeForce GT 750M");
    b.install();
    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->loadNotifications();
    c->fetchGPUS();
    ASSERT_TRUE(c->graphicsControlConnection());
    EXPECT_TRUE(c->supportsGPUSwitching());
    auto intel = gpu(c, 0), nvidia = gpu(c, 1);
    // The built-in processor is taken as integrated and the other one as discrete.
    EXPECT_EQ(c->intergratedGPU(), intel);
    EXPECT_EQ(c->discreteGPU(), nvidia);
    EXPECT_EQ(c->activeGPU(), intel);
    // Only the processor marked active counts as connected.
    EXPECT_FALSE(nvidia->connected);

    setSwitch("0:IGD: :Off:0000:00:02.0\n1:DIS:+:Pwr:0000:01:00.0\n");
    // displaysChanged reads the switch file again, so moving the + to DIS makes the discrete
    // processor active and disconnects the integrated one.
    c->displaysChanged();
    EXPECT_EQ(c->activeGPU(), nvidia);
    EXPECT_FALSE(intel->connected);
    setSwitch("0:IGD: :Off:0000:00:02.0\n1:DIS: :Off:0000:01:00.0\n");
    c->updateActiveGPU();
    EXPECT_FALSE(c->activeGPU()) << "the control cannot say: none counts as connected";

    // The overview lists both items whatever the switch state, with the integrated one first.
    const Value overview = c->overview();
    ASSERT_EQ(overview["items"].count(), 2u);
    EXPECT_EQ(overview["items"].at(0)["description"], Value(intel->description()));
}

TEST_F(GPUDisplays, WithoutTheControlEveryProcessorDrivesTheDisplays) {
    struct Case {
        const char* what;
        const char* model;   // "" for none
        const char* switchText;  // nullptr: no switch file
    };
    // Each case is a reason the switching control is not used: no switch file, a switch file
    // without a graphics client, and a model that ignores the control.
    const Case cases[] = {
        {"no vga_switcheroo", "", nullptr},
        {"a switch file with no graphics client", "", "2:DIS-Audio: :Off:0000:01:00.1\n"},
        {"a Mac Pro ignores the control", "MacPro5,1", "0:IGD:+:Pwr:0000:00:02.0\n1:DIS: :Off:0000:01:00.0\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The previous case's switch file and model name live under kernel and class, and removing
        // them keeps them from leaking into this case.
        stdfs::remove_all(stdfs::path(sys_) / "kernel");
        stdfs::remove_all(stdfs::path(sys_) / "class");
        if (*k.model) setModel(k.model);
        if (k.switchText) setSwitch(k.switchText);
        // The controller is reset so that it reads this case's model name.
        PlatformController::resetForTesting();
        PlatformController::registerModels(fixtures::kFixtureModels);
        registry::RegistryBuilder b;
        addGPU(b, "0000:00:02.0", "Intel Iris Pro", true);
        addGPU(b, "0000:01:00.0", "NVIDIA GeForce GT 750M");
        b.install();
        auto c = GPUStatCollectorMac::sharedGPUCollector();
        c->loadNotifications();
        c->fetchGPUS();
        EXPECT_FALSE(c->graphicsControlConnection());
        EXPECT_FALSE(c->supportsGPUSwitching());
        EXPECT_TRUE(gpu(c, 0)->connected);
        EXPECT_TRUE(gpu(c, 1)->connected);
        // The shared collector is dropped so that the next case builds a fresh one.
        GPUStatCollectorMac::cleanupShared();
    }
}

TEST(GPUDisplaysSmoke, ThisMachinesConnectors) {
    // Runs against the real /sys, so it skips instead of failing where no DRM driver is present.
    if (!display::hasDrmClass()) GTEST_SKIP() << "SKIPPED LOUDLY: this machine has no /sys/class/drm (no graphics driver)";
    const auto connectors = display::drmConnectors();
    if (connectors.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: this machine's DRM devices have no connectors";
    for (const auto& c : connectors) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.status == "connected" || c.status == "disconnected" || c.status == "unknown") << c.status;
        // 13 is the length of "/sys/devices/".
        EXPECT_EQ(c.path.compare(0, 13, "/sys/devices/"), 0) << c.path;
        // Only connected connectors with a non-empty EDID are required to parse.
        if (c.connected() && !c.edid.empty()) {
            EXPECT_TRUE(display::parseEdid(c.edid)) << "a connected display's EDID";
        }
    }
}

}  // namespace

namespace {

// The same collector on the registry the sysfs tree itself gives: its DRM cards become the
// graphics processors, and their connectors the displays.
TEST_F(GPUDisplays, TheSysfsRegistryGivesTheCardsAsProcessorsWithTheirDisplays) {
    addCard("0000:00:02.0", "card0");
    write("devices/pci0000:00/0000:00:02.0/vendor", "0x8086\n");
    write("devices/pci0000:00/0000:00:02.0/device", "0x5912\n");
    addConnector("0000:00:02.0", "card0", "HDMI-A-1", "connected", "1920x1080\n", madeUpEdid());
    const std::string discrete = "0000:00:01.0/0000:01:00.0";
    addCard(discrete, "card1");
    write("devices/pci0000:00/" + discrete + "/vendor", "0x1002\n");
    write("devices/pci0000:00/" + discrete + "/device", "0x67ef\n");
    write("devices/pci0000:00/" + discrete + "/mem_info_vram_total", "4294967296\n");
    addConnector(discrete, "card1", "DP-1", "disconnected");
    addCard("0000:00:03.0", "card2");
    write("devices/pci0000:00/0000:00:03.0/class", "0x020000\n");  // not a display controller
    // The registry is reset so that the next fetch builds it from the sysfs tree written above.
    registry::Registry::resetForTesting();

    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    // card2's class 0x020000 is not a display controller, so only card0 and card1 become
    // processors.
    ASSERT_EQ(c->items().size(), 2u);
    auto intel = gpu(c, 0), amd = gpu(c, 1);
    // The key is the PCI device id in decimal: 0x5912 is 22802.
    EXPECT_EQ(intel->key(), std::to_string(0x5912));
    EXPECT_NE(intel->model.find("Intel"), std::string::npos) << intel->model;
    // The model carries the vendor:device pair read from the sysfs vendor and device files.
    EXPECT_NE(intel->model.find("[8086:5912]"), std::string::npos) << intel->model;
    EXPECT_TRUE(intel->intergrated);
    EXPECT_FALSE(amd->intergrated);
    // Read from mem_info_vram_total: 4294967296 bytes is 4 GiB.
    EXPECT_EQ(amd->totalyMemory, 4294967296.0);
    c->updateDisplays();
    ASSERT_EQ(intel->displays.size(), 1u);
    EXPECT_EQ(intel->displays[0]["display-name"], Value("Telvo View 24"));
    // card1's only connector is disconnected.
    EXPECT_TRUE(amd->displays.empty());
}

TEST(GPUDisplaysSmoke, ThisMachinesProcessorsAndDisplays) {
    if (!display::hasDrmClass()) GTEST_SKIP() << "SKIPPED LOUDLY: this machine has no /sys/class/drm (no graphics driver)";
    registry::Registry::resetForTesting();
    auto c = GPUStatCollectorMac::sharedGPUCollector();
    c->fetchGPUS();
    c->updateDisplays();
    size_t connected = 0, shown = 0;
    for (const auto& connector : display::drmConnectors())
        if (connector.connected() && !connector.devicePath.empty()) ++connected;
    for (const auto& i : c->items()) shown += std::static_pointer_cast<GPUStatCollectorItem>(i)->displays.size();
    // Shared state is cleared before any skip or expectation so that later tests start fresh; c
    // still holds the collector, so its items stay readable.
    GPUStatCollectorMac::cleanupShared();
    registry::Registry::resetForTesting();
    if (c->items().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: this machine's DRM cards are no PCI display controllers";
    EXPECT_EQ(shown, connected) << "every attached display belongs to its processor";
}

}  // namespace
