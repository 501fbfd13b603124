// The memory slots from SMBIOS Memory Device structures in a fixture sysfs tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include "platform/dispatch/MainLoop.h"
#include "platform/host/MemoryDevices.h"
#include "platform/host/ProcRoot.h"
#include "platforms/PlatformMac.h"

using namespace telvo;

namespace {

// A type 17 structure of `length` formatted bytes followed by its strings.
struct Device {
    // A length below 0x1A leaves out the manufacturer, serial, asset and part string numbers, and
    // below 0x1F the extended size too, as the SMBIOS 2.1 slot below does.
    uint8_t length = 0x28;
    uint16_t size = 0;
    uint32_t extendedSize = 0;
    uint8_t type = 0x1A;
    uint16_t speed = 0;
    std::vector<std::string> strings;  // device locator, bank, manufacturer, serial, asset, part
    // The formatted bytes are zeros apart from the fields set here, and the strings follow them.
    // Each string ends in a NUL and one more NUL closes the set, so a device without strings still
    // ends in two NULs.
    std::string raw() const {
        std::string r(length, '\0');
        // Writes little-endian and skips a field that would not fit inside `length`. With length
        // 0x15, put16(0x15, speed) is dropped, since 0x16 is not below 21.
        auto put16 = [&](size_t at, uint16_t v) {
            if (at + 1 < r.size()) r[at] = char(v & 0xFF), r[at + 1] = char(v >> 8);
        };
        r[0] = 17;
        r[1] = char(length);
        put16(0x0C, size);
        // String numbers are 1-based: 1 is the device locator and 2 the bank, matching the first
        // two entries of `strings`.
        r[0x10] = 1, r[0x11] = 2;
        r[0x12] = char(type);
        put16(0x15, speed);
        if (length > 0x1A) r[0x17] = 3, r[0x18] = 4, r[0x19] = 5, r[0x1A] = 6;
        put16(0x1C, uint16_t(extendedSize & 0xFFFF));
        put16(0x1E, uint16_t(extendedSize >> 16));
        for (const auto& s : strings) r += s + '\0';
        r += '\0';
        if (strings.empty()) r += '\0';
        return r;
    }
};

class MemorySlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/telvo-dmi-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The platform code then reads the fixture tree under `root_` in place of the real /sys.
        host::ProcRoot::setForTesting(root_);
    }
    void TearDown() override {
        host::ProcRoot::resetForTesting();
        std::filesystem::remove_all(root_);
    }
    void entry(const std::string& name, const std::string& raw) {
        std::filesystem::path folder = root_ + "/sys/firmware/dmi/entries/" + name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "raw", std::ios::binary) << raw;
    }
    std::string root_;
};

// Entries are written out of order, and the test expects them sorted by number: 0, 2, 10, 11.
// Entry 17-12 is three bytes, shorter than its stated length, and 16-0 is a type 16 structure.
// Neither is expected among the four slots.
TEST_F(MemorySlotsTest, SlotsInTableOrderInTheProfilerForm) {
    Device ddr4{.size = 8192, .type = 0x1A, .speed = 2400,
                .strings = {"ChannelA-DIMM0", "BANK 0", "Samsung", "12345678", "None", "M471A1K43CB1-CRC   "}};
    Device empty{.size = 0, .strings = {"ChannelA-DIMM1", "BANK 1", "Not Specified", "", "", ""}};
    // A size of 0x7FFF sends the size to the extended field, where 32768 is expected to read as
    // "32 GB".
    Device big{.size = 0x7FFF, .extendedSize = 32768, .type = 0x22, .speed = 4800,
               .strings = {"DIMM 2", "P0 CHANNEL B", "Micron", "ABCD", "-", "MTC20C2085S1EC48BA1"}};
    // With bit 15 set the size is counted in kilobytes: 0x8000 | 512 is expected as "512 KB". Its
    // speed word falls past length 0x15 and is never written, hence "Unknown".
    Device old{.length = 0x15, .size = 0x8000 | 512, .type = 0x12, .strings = {"DIMM3", ""}};  // kilobytes, SMBIOS 2.1
    entry("17-10", big.raw());  // 10 sorts after 2 by number, not by text
    entry("17-0", ddr4.raw());
    entry("17-2", empty.raw());
    entry("17-11", old.raw());
    entry("17-12", std::string("\x11\x28\x00", 3));  // cut short
    entry("16-0", Device{.strings = {"System Board"}}.raw().replace(0, 1, "\x10"));

    auto platform = std::make_shared<PlatformMac>();
    // Nothing is known before the fetch has finished.
    EXPECT_TRUE(platform->memorySlotInfo().isNull());
    bool done = false;
    platform->fetchMemoryInfo([&] { done = true; });
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return done; }, 60));
    const Value& slots = platform->memorySlotInfo();
    ASSERT_TRUE(slots.isArray());
    ASSERT_EQ(slots.array().size(), 4u);

    auto text = [&](size_t i, const char* key) { return slots.array()[i][key].stringValue(); };
    EXPECT_EQ(text(0, "_name"), "BANK 0/ChannelA-DIMM0");
    EXPECT_EQ(text(0, "dimm_size"), "8 GB");
    EXPECT_EQ(text(0, "dimm_speed"), "2400 MHz");
    EXPECT_EQ(text(0, "dimm_type"), "DDR4");
    EXPECT_EQ(text(0, "dimm_status"), "ok");
    EXPECT_EQ(text(0, "dimm_manufacturer"), "Samsung");
    EXPECT_EQ(text(0, "dimm_serial_number"), "12345678");
    // The trailing spaces of the part number are expected to be trimmed.
    EXPECT_EQ(text(0, "dimm_part_number"), "M471A1K43CB1-CRC");

    EXPECT_EQ(text(1, "_name"), "BANK 1/ChannelA-DIMM1");
    // A size of zero marks an empty slot, and every field for it reads "empty", whatever its speed
    // or type bytes hold.
    for (const char* key : {"dimm_size", "dimm_speed", "dimm_type", "dimm_status"}) EXPECT_EQ(text(1, key), "empty") << key;

    EXPECT_EQ(text(2, "dimm_size"), "32 GB");
    EXPECT_EQ(text(2, "dimm_type"), "DDR5");
    EXPECT_EQ(text(2, "dimm_speed"), "4800 MHz");

    EXPECT_EQ(text(3, "_name"), "DIMM3");
    EXPECT_EQ(text(3, "dimm_size"), "512 KB");
    EXPECT_EQ(text(3, "dimm_type"), "DDR");
    EXPECT_EQ(text(3, "dimm_speed"), "Unknown");
    // Length 0x15 carries no part string number, so the key is left out rather than given empty
    // text.
    EXPECT_FALSE(slots.array()[3].has("dimm_part_number"));
}

TEST_F(MemorySlotsTest, WithoutTablesTheSlotsAreAnEmptyArray) {
    auto platform = std::make_shared<PlatformMac>();
    bool done = false;
    platform->fetchMemoryInfo([&] { done = true; });
    // The fetch finishes even with no dmi entries folder, giving an empty array rather than a null
    // value.
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return done; }, 60));
    ASSERT_TRUE(platform->memorySlotInfo().isArray());
    EXPECT_TRUE(platform->memorySlotInfo().array().empty());
}

}  // namespace
