/*
 * Holds one pending read: its buffer, its position and its limits, plus the arithmetic that sizes
 * each read and finds a terminator. The buffer is either the caller's shared one or a new one the
 * packet owns. Bytes land at startOffset plus bytesDone, through append or writePosition. A fixed
 * read is bounded by readLength, and the other reads by maxLength when it is nonzero. A terminator
 * read also stops where the terminator ends. findTerm is the common search, run both over pending
 * bytes and over bytes already placed in the buffer.
 */
#include "net/socket/GCDAsyncReadPacket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace telvo {

void socketProgrammingError(const char* text) {
    std::fprintf(stderr, "GCDAsyncSocket: %s\n", text);
    std::abort();
}

// With a caller buffer, the given offset stands and the buffer's present size is kept as
// originalBufferLength. Without one, the packet owns readLength zero bytes and startOffset is
// reset to 0, since an offset means nothing in a new buffer. For readLength 0 that buffer starts
// empty.
GCDAsyncReadPacket::GCDAsyncReadPacket(std::shared_ptr<Bytes> data, size_t offset, size_t maxLen, double t,
                                       size_t length, const Bytes& terminator, long aTag)
    : startOffset(offset), maxLength(maxLen), timeout(t), readLength(length), term(terminator.data(), terminator.size()), tag(aTag) {
    if (data) {
        buffer = std::move(data);
        bufferOwner = false;
        originalBufferLength = buffer->size();
    } else {
        buffer = std::make_shared<Bytes>(readLength, 0);
        startOffset = 0;
        bufferOwner = true;
        originalBufferLength = 0;
    }
}

// Grows only by the shortfall and never shrinks. For example, size 50, startOffset 10 and
// bytesDone 30 leave a spare room of 10, so a length of 25 resizes the buffer to 65.
void GCDAsyncReadPacket::ensureCapacityForAdditionalDataOfLength(size_t length) {
    size_t spare = spareRoom();
    if (length > spare) buffer->resize(buffer->size() + (length - spare));
}

void GCDAsyncReadPacket::append(const uint8_t* data, size_t length) {
    if (length == 0) return;
    const size_t at = startOffset + bytesDone;
    // If the bytes done reach the buffer's end, the data is inserted and the buffer grows by
    // exactly length. Otherwise spare room follows, as in an owned fixed-length buffer of zeros,
    // and is overwritten after being grown for any part past the end.
    if (at == buffer->size()) {
        buffer->insert(buffer->end(), data, data + length);
    } else {
        ensureCapacityForAdditionalDataOfLength(length);
        std::memcpy(buffer->data() + at, data, length);
    }
    bytesDone += length;
}

// A fixed read asks for what remains of readLength, at most defaultValue, and never pre-buffers.
// Other reads cap defaultValue by what remains of maxLength and pre-buffer when the spare room is
// smaller. For example, default 4096, maxLength 1000 and bytesDone 200 give 800. A null
// shouldPreBuffer is allowed.
size_t GCDAsyncReadPacket::optimalReadLengthWithDefault(size_t defaultValue, bool* shouldPreBuffer) const {
    size_t result;
    if (readLength > 0) {
        result = std::min(defaultValue, readLength - bytesDone);
        if (shouldPreBuffer) *shouldPreBuffer = false;
        return result;
    }
    result = defaultValue;
    if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
    if (shouldPreBuffer) *shouldPreBuffer = spareRoom() < result;
    return result;
}

// Aborts for a terminator read or a zero hint. A fixed read takes the smaller of what remains and
// what is available: readLength 10, bytesDone 4 and 100 available give 6.
size_t GCDAsyncReadPacket::readLengthForNonTermWithHint(size_t bytesAvailable) const {
    if (hasTerm()) socketProgrammingError("This method does not apply to term reads");
    if (bytesAvailable == 0) socketProgrammingError("Invalid parameter: bytesAvailable");
    if (readLength > 0) return std::min(readLength - bytesDone, bytesAvailable);
    size_t result = bytesAvailable;
    if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
    return result;
}

size_t GCDAsyncReadPacket::readLengthForTermWithHint(size_t bytesAvailable, bool* shouldPreBuffer) const {
    if (!hasTerm()) socketProgrammingError("This method does not apply to non-term reads");
    if (bytesAvailable == 0) socketProgrammingError("Invalid parameter: bytesAvailable");
    size_t result = bytesAvailable;
    if (maxLength > 0) result = std::min(result, maxLength - bytesDone);
    if (shouldPreBuffer) *shouldPreBuffer = spareRoom() < result;
    return result;
}

// Input shorter than the terminator gives kNoTerm, and a one-byte terminator is a plain memchr.
// alignments counts the possible starts: length 10 with a 3-byte terminator gives starts 0 to 7.
size_t GCDAsyncReadPacket::findTerm(const uint8_t* data, size_t length) const {
    const size_t termLength = term.size();
    if (length < termLength) return kNoTerm;
    const uint8_t first = term[0];
    if (termLength == 1) {
        const void* p = std::memchr(data, first, length);
        return p ? size_t(static_cast<const uint8_t*>(p) - data) : kNoTerm;
    }
    const uint8_t last = term[termLength - 1];
    const size_t alignments = length - termLength + 1;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen alignments at a time: only those where the terminator's first, middle and last
    // bytes are all in place are compared whole. Markup has a '<' every few bytes, and many
    // a closing tag as long as the terminator, but few with its middle byte too.
    const size_t middle = termLength / 2;
    const __m128i firsts = _mm_set1_epi8(char(first));
    const __m128i middles = _mm_set1_epi8(char(term[middle]));
    const __m128i lasts = _mm_set1_epi8(char(last));
    // Each round loads 16 bytes at offsets 0, middle and termLength-1 past i. The highest byte
    // read is i+15+termLength-1, which stays below length because i+16 ≤ alignments. Bit k of the
    // mask stands for the start i+k.
    for (; i + 16 <= alignments; i += 16) {
        const auto at = [&](size_t offset) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + offset));
        };
        const __m128i matches = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(0), firsts), _mm_cmpeq_epi8(at(middle), middles)),
                                              _mm_cmpeq_epi8(at(termLength - 1), lasts));
        unsigned mask = unsigned(_mm_movemask_epi8(matches));
        while (mask != 0) {
            const size_t at = i + size_t(__builtin_ctz(mask));
            if (std::memcmp(data + at + 1, term.data() + 1, termLength - 2) == 0) return at;
            mask &= mask - 1;
        }
    }
#endif
    // The remaining alignments: only where the terminator's first byte is, the rest compared.
    const uint8_t* end = data + alignments;
    // memchr only looks at starts below alignments, so the termLength-1 bytes compared after each
    // hit stay inside length. For example, with "ab\r\n" and terminator "\r\n", the '\r' at 2
    // matches and 2 is returned.
    for (const uint8_t* p = data + i; p < end;) {
        p = static_cast<const uint8_t*>(std::memchr(p, first, size_t(end - p)));
        if (!p) return kNoTerm;
        if (std::memcmp(p + 1, term.data() + 1, termLength - 1) == 0) return size_t(p - data);
        ++p;
    }
    return kNoTerm;
}

size_t GCDAsyncReadPacket::readLengthForTermWithPreBuffer(const GCDAsyncSocketPreBuffer& preBuffer,
                                                          bool* found) const {
    return readLengthForTermInBytes(preBuffer.readBuffer(), preBuffer.availableBytes(), found);
}

// Returns how many pending bytes to take. *found is written only when the terminator ends within
// them, so found must be non-null then, and the caller's initial value stands otherwise.
size_t GCDAsyncReadPacket::readLengthForTermInBytes(const uint8_t* pre, size_t available, bool* found) const {
    if (!hasTerm()) socketProgrammingError("This method does not apply to non-term reads");
    if (available == 0) socketProgrammingError("Invoked with empty pre buffer!");
    const size_t termLength = term.size();
    if (bytesDone + available < termLength) return available;

    size_t maxPreBufferLength = available;
    if (maxLength > 0 && maxLength - bytesDone < maxPreBufferLength) maxPreBufferLength = maxLength - bytesDone;

    const uint8_t* done = buffer->data() + startOffset + bytesDone;  // end of the bytes read

    // Alignments where the terminator starts in the bytes already read.
    size_t preLength = std::min(bytesDone, termLength - 1);
    // Scratch of T bytes on the stack for the usual short terminators, else on the heap.
    uint8_t small[64];
    std::unique_ptr<uint8_t[]> large;
    uint8_t* scratch = small;
    if (termLength > sizeof small) {
        large.reset(new uint8_t[termLength]);
        scratch = large.get();
    }
    // Starts that straddle the bytes already read and the pending ones are tried first, longest
    // overlap first, since they begin earlier in the stream. For example, with terminator
    // "\r\n\r\n", read bytes ending "\r\n\r" and pending "\nabc", preLength 3 needs 1 pending
    // byte, matches, and 1 is returned.
    while (preLength > 0) {
        size_t fromPre = termLength - preLength;
        if (fromPre <= maxPreBufferLength) {
            std::memcpy(scratch, done - preLength, preLength);
            std::memcpy(scratch + preLength, pre, fromPre);
            if (std::memcmp(scratch, term.data(), termLength) == 0) {
                *found = true;
                return fromPre;
            }
        }
        --preLength;
    }
    // Alignments wholly inside the pre-buffer.
    const size_t j = findTerm(pre, maxPreBufferLength);
    if (j != kNoTerm) {
        *found = true;
        return j + termLength;
    }
    return maxPreBufferLength;
}

// The numBytes sit after the bytes done in the buffer but are not yet counted in them. The search
// starts termLength-1 bytes early so that a straddling terminator is found, and the result counts
// the bytes past its end, or is -1. For example, bytesDone 10, numBytes 20 and a 4-byte terminator
// search from 7. A match at 5 spans 12 to 15, giving 30 - 16 = 14.
int64_t GCDAsyncReadPacket::searchForTermAfterPreBuffering(size_t numBytes) const {
    if (!hasTerm()) socketProgrammingError("This method does not apply to non-term reads");
    const size_t termLength = term.size();
    const uint8_t* base = buffer->data() + startOffset;
    const size_t total = bytesDone + numBytes;
    const size_t from = bytesDone + 1 > termLength ? bytesDone + 1 - termLength : 0;
    const size_t i = findTerm(base + from, total - from);
    if (i == kNoTerm) return -1;
    return int64_t(total - (from + i + termLength));
}

}  // namespace telvo
