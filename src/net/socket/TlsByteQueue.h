#pragma once
// The memory BIO of one direction of a TLS session: bytes appended at its end are read from
// its front. Unlike OpenSSL's memory BIO it neither clears the room it grows into nor asks
// for a copy to take bytes out: the owner sends them where they lie and then drops them. An
// emptied queue gives its storage back unless it is kept (a session that exchanges messages
// all the time) and no larger than kKeptCapacity.
#include <cstddef>
#include <cstdint>

typedef struct bio_st BIO;

namespace telvo::tlsbytequeue {

// Storage an emptied queue may keep when asked to.
inline constexpr size_t kKeptCapacity = 32768;

// A new queue as a BIO (freed with BIO_free, or by the session it is given to). Reading an
// empty queue asks to retry until the end of the stream is set.
BIO* create();
// Appends bytes (the input side: bytes received, for the session to read).
void append(BIO* bio, const uint8_t* data, size_t length);
// The bytes at the front, in place (the output side: what the session wrote).
size_t peek(BIO* bio, const uint8_t** data);
// Drops `length` bytes from the front.
void consume(BIO* bio, size_t length);
size_t size(BIO* bio);
// No more bytes will come: reading the empty queue is then the end of the stream.
void setEndOfStream(BIO* bio);
// Whether an emptied queue keeps its storage (up to kKeptCapacity).
void keepStorage(BIO* bio, bool keep);
// Bytes of storage held now.
size_t capacity(BIO* bio);

}  // namespace telvo::tlsbytequeue
