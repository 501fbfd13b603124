/*
 * Swaps byte pairs in place for ATA IDENTIFY text fields, and reports the machine's byte order
 * from std::endian.
 */
#include "collectors/storage/SMARTByteOrder.h"

#include <bit>
#include <utility>

namespace telvo {

void swap2(char* p) { std::swap(p[0], p[1]); }

void SwapASCIIString3(char* buffer, int length) {
    if (!buffer) return;
    // The loop runs length / 2 times, so with an odd length the last byte stays where it is, and a
    // length of 0 or below changes nothing.
    for (int word = 0; word < length / 2; ++word) swap2(buffer + 2 * word);
}

int isbigendian() { return std::endian::native == std::endian::big ? 1 : 0; }

}  // namespace telvo
