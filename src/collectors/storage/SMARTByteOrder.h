#pragma once
// Byte-order helpers for the text fields of an ATA IDENTIFY block, whose 16-bit words hold
// their two characters swapped on a little-endian machine.
namespace telvo {

// Swaps the two bytes of each of the `length` / 2 words of `buffer`.
void SwapASCIIString3(char* buffer, int length);
// Swaps the two bytes at `p`.
void swap2(char* p);
// 1 on a big-endian machine, else 0.
int isbigendian();

}  // namespace telvo
