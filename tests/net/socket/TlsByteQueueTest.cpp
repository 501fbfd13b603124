// The TLS session's byte queues: bytes come out in order through any mix of appends, reads
// and in-place drops; an empty queue asks to retry until the stream's end; emptied storage is
// given back unless kept, and a kept one only up to its bound.
#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "net/socket/TlsByteQueue.h"

using namespace telvo;

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

TEST(TlsByteQueueTest, BytesComeOutInOrderThroughGrowthAndCompaction) {
    BioPtr bio(tlsbytequeue::create());
    ASSERT_TRUE(bio);
    std::deque<uint8_t> expected;
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    uint8_t counter = 0;
    for (int round = 0; round < 4000; ++round) {
        // Appends of up to 20 KB, against reads and drops of up to 24 KB: the queue grows,
        // moves its live bytes to the front and empties again, over and over.
        std::vector<uint8_t> chunk(size_t(next() % 20000));
        for (uint8_t& b : chunk) b = counter++;
        tlsbytequeue::append(bio.get(), chunk.data(), chunk.size());
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        ASSERT_EQ(size_t(BIO_ctrl_pending(bio.get())), expected.size());
        const size_t want = size_t(next() % 24000);
        std::vector<uint8_t> out(want);
        size_t got = 0;
        if (round % 2) {
            if (BIO_read_ex(bio.get(), out.data(), want, &got) != 1) got = 0;
        } else {
            const uint8_t* front = nullptr;
            got = std::min(want, tlsbytequeue::peek(bio.get(), &front));
            if (got) std::copy(front, front + got, out.begin());
            tlsbytequeue::consume(bio.get(), got);
        }
        ASSERT_EQ(got, std::min(want, expected.size()));
        for (size_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], expected.front()) << "round " << round << " byte " << i;
            expected.pop_front();
        }
    }
}

TEST(TlsByteQueueTest, EmptyQueueAsksToRetryUntilTheEndOfTheStream) {
    BioPtr bio(tlsbytequeue::create());
    uint8_t byte = 0;
    size_t got = 1;
    EXPECT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(BIO_should_retry(bio.get()));
    const uint8_t last = 7;
    tlsbytequeue::append(bio.get(), &last, 1);
    tlsbytequeue::setEndOfStream(bio.get());
    // What came before the end is still read.
    ASSERT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 1);
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(BIO_read_ex(bio.get(), &byte, 1, &got), 0);
    EXPECT_FALSE(BIO_should_retry(bio.get()));
    EXPECT_EQ(BIO_eof(bio.get()), 1);
}

TEST(TlsByteQueueTest, EmptiedStorageIsGivenBackUnlessKeptWithinItsBound) {
    struct Case {
        bool keep;
        size_t bytes;
        bool kept;
    } cases[] = {
        {false, 3000, false},
        {true, 3000, true},
        {true, tlsbytequeue::kKeptCapacity, true},
        {true, 4 * tlsbytequeue::kKeptCapacity, false},  // a large reply's room is not kept
    };
    for (const Case& c : cases) {
        BioPtr bio(tlsbytequeue::create());
        tlsbytequeue::keepStorage(bio.get(), c.keep);
        std::vector<uint8_t> bytes(c.bytes, 0x5A);
        tlsbytequeue::append(bio.get(), bytes.data(), bytes.size());
        EXPECT_GE(tlsbytequeue::capacity(bio.get()), c.bytes);
        tlsbytequeue::consume(bio.get(), c.bytes / 2);
        EXPECT_GE(tlsbytequeue::capacity(bio.get()), c.bytes) << "still holding bytes";
        tlsbytequeue::consume(bio.get(), c.bytes);
        EXPECT_EQ(tlsbytequeue::capacity(bio.get()) > 0, c.kept) << c.keep << " " << c.bytes;
    }
    // A kept queue asked to keep no more gives its storage back at once.
    BioPtr bio(tlsbytequeue::create());
    tlsbytequeue::keepStorage(bio.get(), true);
    const uint8_t byte = 1;
    tlsbytequeue::append(bio.get(), &byte, 1);
    tlsbytequeue::consume(bio.get(), 1);
    ASSERT_GT(tlsbytequeue::capacity(bio.get()), 0u);
    tlsbytequeue::keepStorage(bio.get(), false);
    EXPECT_EQ(tlsbytequeue::capacity(bio.get()), 0u);
}

}  // namespace
