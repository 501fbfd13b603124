#pragma once
// One queued read of the socket: a terminator read, a read of a fixed length, or a read of
// whatever is available (optionally bounded), with the arithmetic that decides how many bytes
// to take and where a terminator ends across the bytes read and the pre-buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include "net/socket/GCDAsyncSocketPreBuffer.h"
#include "net/socket/ReadTerminator.h"
#include "platform/values/Value.h"

namespace telvo {

class GCDAsyncReadPacket {
public:
    // `data` is the caller's growable buffer or null (the packet then owns a new one of
    // `readLength` zero bytes). `term` empty means no terminator.
    GCDAsyncReadPacket(std::shared_ptr<Bytes> data, size_t startOffset, size_t maxLength, double timeout,
                       size_t readLength, const Bytes& term, long tag);

    void ensureCapacityForAdditionalDataOfLength(size_t length);
    size_t optimalReadLengthWithDefault(size_t defaultValue, bool* shouldPreBuffer) const;
    size_t readLengthForNonTermWithHint(size_t bytesAvailable) const;
    size_t readLengthForTermWithHint(size_t bytesAvailable, bool* shouldPreBuffer) const;
    size_t readLengthForTermWithPreBuffer(const GCDAsyncSocketPreBuffer& preBuffer, bool* found) const;
    // The same for `available` bytes read but not yet taken, wherever they are.
    size_t readLengthForTermInBytes(const uint8_t* pending, size_t available, bool* found) const;
    int64_t searchForTermAfterPreBuffering(size_t numBytes) const;

    bool hasTerm() const { return !term.empty(); }
    // Where the terminator first starts wholly inside `length` bytes, or kNoTerm.
    static constexpr size_t kNoTerm = size_t(-1);
    size_t findTerm(const uint8_t* data, size_t length) const;
    // Room in the buffer after the bytes done.
    size_t spareRoom() const { return buffer->size() - startOffset - bytesDone; }
    uint8_t* writePosition() { return buffer->data() + startOffset + bytesDone; }
    // Takes `length` bytes as done: appended to the buffer where the bytes done end it (no
    // room cleared first), else copied over what follows them.
    void append(const uint8_t* data, size_t length);

    std::shared_ptr<Bytes> buffer;
    size_t startOffset = 0;
    size_t bytesDone = 0;
    size_t maxLength = 0;
    double timeout = -1;
    size_t readLength = 0;
    ReadTerminator term;
    bool bufferOwner = true;
    size_t originalBufferLength = 0;
    long tag = 0;
};

// A programming error inside the socket: logs the text and stops the program.
[[noreturn]] void socketProgrammingError(const char* text);

}  // namespace telvo
