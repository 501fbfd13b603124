/*
 * Implements an OpenSSL BIO whose data lives in one growable byte queue: bytes that OpenSSL
 * writes, or that the owner appends, go on the end, and reads and consume take them from the
 * front. The BIO_METHOD is built once and shared by every BIO made from it; create attaches a
 * fresh Queue to each BIO and destroy frees it. Beside the BIO calls, the exported functions let
 * the owner append, peek at and consume bytes directly, mark the end of stream, and keep storage
 * across emptying. Storage is freed each time the queue empties, unless keep is set and the
 * capacity is within kKeptCapacity.
 */
#include "net/socket/TlsByteQueue.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace telvo::tlsbytequeue {

namespace {

// Storage is taken at least this large: a record's header and body come in separate steps.
constexpr size_t kSmallestStorage = 4096;

struct Queue {
    std::unique_ptr<uint8_t[]> storage;  // not cleared: only bytes written are read
    size_t capacity = 0;
    // The live bytes are those from begin up to end; bytes before begin have already been
    // consumed.
    size_t begin = 0, end = 0;
    // Until this is set, reading an empty queue asks the caller to retry; after it is set, an
    // empty queue reads as end of file.
    bool endOfStream = false;
    bool keep = false;

    size_t size() const { return end - begin; }

    void append(const uint8_t* data, size_t length) {
        if (length == 0) return;
        if (capacity - end < length) {
            const size_t live = size();
            // Compacting is chosen over growing when the free space suffices and the live bytes
            // fill at most half the storage. For example, with capacity 4096, begin 3000 and end
            // 3500, appending 1000 moves 500 bytes to the front and writes the new bytes at offset
            // 500.
            if (capacity - live >= length && live <= capacity / 2) {
                // Room enough once the live bytes move to the front.
                std::memmove(storage.get(), storage.get() + begin, live);
            } else {
                // Growth takes the largest of the needed size, double the capacity, and 4096. For
                // example, 3000 live bytes in 4096 plus an append of 2000 gives max(5000, 8192,
                // 4096) = 8192.
                const size_t grown = std::max({live + length, capacity * 2, kSmallestStorage});
                std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
                if (live) std::memcpy(bigger.get(), storage.get() + begin, live);
                storage = std::move(bigger);
                capacity = grown;
            }
            begin = 0;
            end = live;
        }
        std::memcpy(storage.get() + end, data, length);
        end += length;
    }

    void consume(size_t length) {
        // Asking to consume more than is held consumes only what is held.
        begin += std::min(length, size());
        if (begin != end) return;
        begin = end = 0;
        // An emptied queue frees its storage unless keep is set and the capacity is within
        // kKeptCapacity.
        if (!keep || capacity > kKeptCapacity) {
            storage.reset();
            capacity = 0;
        }
    }
};

Queue* queueOf(BIO* bio) { return static_cast<Queue*>(BIO_get_data(bio)); }

int create(BIO* bio) {
    BIO_set_data(bio, new Queue());
    BIO_set_init(bio, 1);
    return 1;
}

int destroy(BIO* bio) {
    if (!bio) return 0;
    delete queueOf(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

int write(BIO* bio, const char* data, size_t length, size_t* written) {
    BIO_clear_retry_flags(bio);
    // Each write takes every byte offered; the queue grows instead of refusing bytes.
    queueOf(bio)->append(reinterpret_cast<const uint8_t*>(data), length);
    *written = length;
    return 1;
}

int read(BIO* bio, char* out, size_t length, size_t* readBytes) {
    BIO_clear_retry_flags(bio);
    Queue* q = queueOf(bio);
    *readBytes = 0;
    if (q->size() == 0) {
        // As OpenSSL's memory BIO with its end-of-file answer at -1: "retry", until the end.
        if (!q->endOfStream) BIO_set_retry_read(bio);
        return 0;
    }
    // A read returns whatever is queued, up to the requested length, so it may deliver fewer bytes
    // than asked.
    const size_t n = std::min(length, q->size());
    if (n) std::memcpy(out, q->storage.get() + q->begin, n);
    q->consume(n);
    *readBytes = n;
    return 1;
}

long control(BIO* bio, int command, long number, void*) {
    Queue* q = queueOf(bio);
    switch (command) {
        case BIO_CTRL_PENDING:
            return long(q->size());
        case BIO_CTRL_EOF:
            // Reports end of file whenever the queue is empty, whether or not endOfStream is set.
            return q->size() == 0 ? 1 : 0;
        case BIO_CTRL_RESET:
            // Reset drops all queued bytes and, as with consume, may free the storage.
            q->consume(q->size());
            return 1;
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        case BIO_CTRL_GET_CLOSE:
            return long(BIO_get_shutdown(bio));
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, int(number));
            return 1;
        default:
            return 0;
    }
}

BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
        // The lambda runs only once. If BIO_meth_new fails, null is kept, and create returns null
        // from then on.
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "telvo TLS byte queue");
        if (made) {
            BIO_meth_set_write_ex(made, write);
            BIO_meth_set_read_ex(made, read);
            BIO_meth_set_ctrl(made, control);
            BIO_meth_set_create(made, create);
            BIO_meth_set_destroy(made, destroy);
        }
        return made;
    }();
    return m;
}

}  // namespace

BIO* create() {
    BIO_METHOD* m = method();
    return m ? BIO_new(m) : nullptr;
}

void append(BIO* bio, const uint8_t* data, size_t length) { queueOf(bio)->append(data, length); }

size_t peek(BIO* bio, const uint8_t** data) {
    Queue* q = queueOf(bio);
    *data = q->storage ? q->storage.get() + q->begin : nullptr;
    return q->size();
}

void consume(BIO* bio, size_t length) { queueOf(bio)->consume(length); }
size_t size(BIO* bio) { return queueOf(bio)->size(); }
void setEndOfStream(BIO* bio) { queueOf(bio)->endOfStream = true; }
size_t capacity(BIO* bio) { return queueOf(bio)->capacity; }

void keepStorage(BIO* bio, bool keep) {
    Queue* q = queueOf(bio);
    q->keep = keep;
    if (q->size() == 0) q->consume(0);  // an empty queue gives its storage back now
}

}  // namespace telvo::tlsbytequeue
