/*
 * Validates an EDID base block by its length, its fixed eight-byte header and a byte sum of zero
 * over 128 bytes. It then reads the ids and the size in centimetres, and scans the four 18-byte
 * descriptors at offsets 54, 72, 90 and 108. The first detailed timing sets the preferred
 * resolution and, when nonzero, a size in millimetres. Text descriptors set the name and serial
 * text.
 */
#include "platform/display/Edid.h"

namespace telvo::display {

namespace {

constexpr uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// Text of a display descriptor: up to 13 bytes, ended by a line feed, padded with blanks.
std::string descriptorText(const uint8_t* d) {
    std::string text;
    // Reads bytes 5 to 17, stopping at a line feed. Characters that are not printable ASCII become
    // '?', and trailing blanks or NULs are stripped.
    for (int i = 5; i < 18 && d[i] != 0x0a; ++i) text += (d[i] >= 0x20 && d[i] < 0x7f) ? char(d[i]) : '?';
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

std::optional<Edid> parseEdid(const std::vector<uint8_t>& b) {
    if (b.size() < 128) return std::nullopt;
    for (int i = 0; i < 8; ++i)
        if (b[i] != kHeader[i]) return std::nullopt;
    uint8_t sum = 0;
    // The sum wraps modulo 256 and must come to 0.
    for (int i = 0; i < 128; ++i) sum = uint8_t(sum + b[i]);
    if (sum != 0) return std::nullopt;
    Edid e;
    // The vendor id is stored big-endian, while the product and serial numbers are little-endian.
    e.vendorID = uint16_t((b[8] << 8) | b[9]);
    e.productID = uint16_t(b[10] | (b[11] << 8));
    e.serialNumber = uint32_t(b[12]) | (uint32_t(b[13]) << 8) | (uint32_t(b[14]) << 16) | (uint32_t(b[15]) << 24);
    // Centimetres times ten, for example 52 gives 520 mm.
    e.widthMillimetres = b[21] * 10;
    e.heightMillimetres = b[22] * 10;
    for (int at = 54; at <= 108; at += 18) {
        const uint8_t* d = &b[at];
        if (d[0] != 0 || d[1] != 0) {  // a detailed timing; the first is the preferred one
            if (e.preferredWidth != 0) continue;
            // The low byte plus the upper nibble of the next field. For example, d[2]=0x80 with
            // d[4]=0x70 gives 0x780 = 1920, and d[5]=0x38 with d[7]=0x40 gives 0x438 = 1080.
            e.preferredWidth = d[2] | ((d[4] & 0xf0) << 4);
            e.preferredHeight = d[5] | ((d[7] & 0xf0) << 4);
            // The width's high bits are d[14]'s upper nibble and the height's are its lower
            // nibble. A zero size keeps the centimetre values.
            const int width = d[12] | ((d[14] & 0xf0) << 4), height = d[13] | ((d[14] & 0x0f) << 8);
            if (width > 0 && height > 0) {
                e.widthMillimetres = width;
                e.heightMillimetres = height;
            }
        } else if (d[3] == 0xfc) {
            e.monitorName = descriptorText(d);
        } else if (d[3] == 0xff) {
            e.serialString = descriptorText(d);
        }
    }
    return e;
}

std::string vendorLetters(uint16_t id) {
    std::string letters;
    // Five bits per letter, from the high end, with 1 standing for 'A'. For example, the groups
    // 00001, 00010, 00011 give "ABC".
    for (int shift : {10, 5, 0}) letters += char('A' - 1 + ((id >> shift) & 0x1f));
    return letters;
}

}  // namespace telvo::display
