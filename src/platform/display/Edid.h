#pragma once
// The facts a display's EDID block (version 1.x, the 128-byte base block) tells about the
// monitor: maker and product codes, serial number and serial text, model name, physical size
// and preferred resolution.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvo::display {

struct Edid {
    uint16_t vendorID = 0;   // the three-letter maker code as its two stored bytes (big-endian)
    uint16_t productID = 0;
    uint32_t serialNumber = 0;
    std::optional<std::string> monitorName;   // descriptor 0xFC
    std::optional<std::string> serialString;  // descriptor 0xFF
    // Physical size in millimetres: the preferred timing's, else the base block's centimetres.
    int widthMillimetres = 0, heightMillimetres = 0;
    // The preferred timing's visible pixels; 0 when the block has none.
    int preferredWidth = 0, preferredHeight = 0;
};

// None when the bytes are shorter than 128, lack the fixed header or fail the checksum.
std::optional<Edid> parseEdid(const std::vector<uint8_t>& bytes);

// The three-letter maker code ("TLV") of a vendor ID.
std::string vendorLetters(uint16_t vendorID);

}  // namespace telvo::display
