/*
 * Turns the raw SMBIOS Memory Device structures under firmware/dmi/entries into slot dictionaries.
 * readMemoryDevices gathers the entries named "17-<instance>", orders them by instance and reads
 * each whole. memoryDeviceFromSMBIOS checks the type and formatted length and collects the string
 * section after it. It then reads fields at fixed offsets, each guarded by the length, so a
 * shorter structure just omits them.
 */
#include "platform/host/MemoryDevices.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/host/SysfsAttribute.h"

namespace telvo::host {

namespace {

constexpr uint8_t kMemoryDevice = 17;

// Little-endian: bytes 0x00 0x20 at `at` give 0x2000. Callers must keep at+1 inside `raw`.
uint16_t word(const std::string& raw, size_t at) { return uint16_t(uint8_t(raw[at]) | uint8_t(raw[at + 1]) << 8); }
uint32_t dword(const std::string& raw, size_t at) { return uint32_t(word(raw, at)) | uint32_t(word(raw, at + 2)) << 16; }

// The strings after the formatted area, numbered from 1.
std::vector<std::string> structureStrings(const std::string& raw, size_t formattedLength) {
    std::vector<std::string> strings;
    size_t at = formattedLength;
    // An empty string, a NUL where a string would start, ends the section, so a structure with no
    // strings yields none.
    while (at < raw.size() && raw[at] != '\0') {
        size_t end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        strings.push_back(trimmedText(raw.substr(at, end - at)));
        at = end + 1;
    }
    return strings;
}

std::string stringAt(const std::string& raw, size_t at, const std::vector<std::string>& strings) {
    if (at >= raw.size()) return std::string();
    uint8_t index = uint8_t(raw[at]);
    // Index 0 and any index past the count both give an empty text.
    return index >= 1 && index <= strings.size() ? strings[index - 1] : std::string();
}

// The memory type names of the SMBIOS memory device's table (type 17, offset 12h).
std::string memoryTypeName(uint8_t type) {
    static const char* const names[] = {
        "Other", "Unknown", "DRAM", "EDRAM", "VRAM", "SRAM", "RAM", "ROM", "Flash", "EEPROM", "FEPROM", "EPROM",
        "CDRAM", "3DRAM", "SDRAM", "SGRAM", "RDRAM", "DDR", "DDR2", "DDR2 FB-DIMM", "Reserved", "Reserved",
        "Reserved", "DDR3", "FBD2", "DDR4", "LPDDR", "LPDDR2", "LPDDR3", "LPDDR4", "Logical non-volatile device",
        "HBM", "HBM2", "DDR5", "LPDDR5", "HBM3"};
    return type >= 1 && type <= std::size(names) ? names[type - 1] : "Unknown";
}

// Size in kilobytes; 0 for an empty slot, -1 for an unknown size.
int64_t sizeInKilobytes(const std::string& raw, uint8_t length) {
    uint16_t size = word(raw, 0x0C);
    if (size == 0) return 0;
    if (size == 0xFFFF) return -1;
    // 0x7FFF defers to the 32-bit field at 0x1C, taken as megabytes: 16384 there gives 16777216
    // KB.
    if (size == 0x7FFF && length >= 0x20) return int64_t(dword(raw, 0x1C) & 0x7FFFFFFF) * 1024;
    // With the high bit set, the low 15 bits are kilobytes: 0x8200 gives 512 KB. Otherwise the
    // word is megabytes, so 0x2000 gives 8388608 KB.
    if (size & 0x8000) return int64_t(size & 0x7FFF);
    return int64_t(size) * 1024;
}

std::string sizeText(int64_t kilobytes) {
    if (kilobytes < 0) return "Unknown";
    // 8388608 KB is whole gigabytes and reads "8 GB". 1572864 KB is not, so it reads "1536 MB".
    if (kilobytes % (1024 * 1024) == 0) return std::to_string(kilobytes / (1024 * 1024)) + " GB";
    if (kilobytes % 1024 == 0) return std::to_string(kilobytes / 1024) + " MB";
    return std::to_string(kilobytes) + " KB";
}

}  // namespace

Value memoryDeviceFromSMBIOS(const std::string& raw) {
    if (raw.size() < 4 || uint8_t(raw[0]) != kMemoryDevice) return Value();
    uint8_t length = uint8_t(raw[1]);
    // Up to the memory type is in every version of the structure (2.1).
    if (length < 0x15 || raw.size() < length) return Value();
    std::vector<std::string> strings = structureStrings(raw, length);
    std::string device = stringAt(raw, 0x10, strings), bank = stringAt(raw, 0x11, strings);
    ValueDictionary slot;
    slot["_name"] = Value(bank.empty() ? device : device.empty() ? bank : bank + "/" + device);
    int64_t kilobytes = sizeInKilobytes(raw, length);
    // An empty slot fills all four keys with "empty" and gets no manufacturer, serial or part
    // number.
    if (kilobytes == 0) {
        for (const char* key : {"dimm_size", "dimm_speed", "dimm_type", "dimm_status"}) slot[key] = Value("empty");
        return Value(std::move(slot));
    }
    slot["dimm_size"] = Value(sizeText(kilobytes));
    uint32_t speed = length >= 0x17 ? word(raw, 0x15) : 0;
    // 0xFFFF in the word defers to the 32-bit speed only when the structure is long enough to hold
    // it.
    if (speed == 0xFFFF && length >= 0x58) speed = dword(raw, 0x54);
    slot["dimm_speed"] = Value(speed == 0 ? std::string("Unknown") : std::to_string(speed) + " MHz");
    slot["dimm_type"] = Value(memoryTypeName(uint8_t(raw[0x12])));
    slot["dimm_status"] = Value("ok");
    if (length >= 0x1B) {
        slot["dimm_manufacturer"] = Value(stringAt(raw, 0x17, strings));
        slot["dimm_serial_number"] = Value(stringAt(raw, 0x18, strings));
        slot["dimm_part_number"] = Value(stringAt(raw, 0x1A, strings));
    }
    return Value(std::move(slot));
}

ValueArray readMemoryDevices(const std::string& sysRoot) {
    namespace fs = std::filesystem;
    // The entries are "<type>-<instance>"; the instances of a type count up in table order.
    std::vector<std::pair<long, fs::path>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(sysRoot) / "firmware/dmi/entries", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Only "17-" followed by digits and nothing else passes: "17-10" gives 10, while "17-x"
        // and "17-3a" are skipped.
        if (name.rfind("17-", 0) != 0) continue;
        char* rest = nullptr;
        long instance = std::strtol(name.c_str() + 3, &rest, 10);
        if (rest == name.c_str() + 3 || *rest != '\0') continue;
        entries.emplace_back(instance, it->path() / "raw");
    }
    // Pairs sort by numeric instance first, so "17-10" follows "17-2" rather than preceding it as
    // text would.
    std::sort(entries.begin(), entries.end());
    ValueArray slots;
    for (const auto& [instance, file] : entries) {
        std::ifstream in(file, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Value slot = memoryDeviceFromSMBIOS(raw);
        // An unreadable file yields an empty string, which the parser rejects, so it is left out.
        if (!slot.isNull()) slots.push_back(std::move(slot));
    }
    return slots;
}

}  // namespace telvo::host
