// The pre-buffer and the read packet's length and terminator arithmetic.
#include <gtest/gtest.h>

#include <cstring>

#include "net/socket/GCDAsyncReadPacket.h"
#include "net/socket/GCDAsyncSocketPreBuffer.h"

namespace telvo {
namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Copies `s` in the way a socket read would: make room first, copy to the write pointer, then
// advance that pointer by the length so the bytes count as available.
void fill(GCDAsyncSocketPreBuffer& pre, const std::string& s) {
    pre.ensureCapacityForWrite(s.size());
    std::memcpy(pre.writeBuffer(), s.data(), s.size());
    pre.didWrite(s.size());
}

// A terminator read that has already taken `done` bytes.
GCDAsyncReadPacket termRead(const std::string& term, const std::string& done, size_t maxLength = 0) {
    GCDAsyncReadPacket p(nullptr, 0, maxLength, -1, 0, bytes(term), 1);
    p.ensureCapacityForAdditionalDataOfLength(done.size());
    if (!done.empty()) std::memcpy(p.writePosition(), done.data(), done.size());
    // Setting bytesDone after the copy marks the copied bytes as already read, so the terminator
    // searches treat them as the tail of earlier data.
    p.bytesDone = done.size();
    return p;
}

// Worked growth: 4000 of 4096 bytes are filled, leaving 96 free; a 200-byte write is 104 short, so
// the capacity becomes 4096 + 104 = 4200.
TEST(PreBuffer, GrowsByTheShortfallAndRewindsWhenDrained) {
    GCDAsyncSocketPreBuffer pre(4096);
    fill(pre, std::string(4000, 'a'));
    pre.ensureCapacityForWrite(200);
    EXPECT_EQ(pre.capacity(), 4200u);
    EXPECT_EQ(pre.availableBytes(), 4000u);
    EXPECT_EQ(pre.availableSpace(), 200u);

    pre.didRead(1000);  // space in front stays unused
    EXPECT_EQ(pre.availableBytes(), 3000u);
    EXPECT_EQ(pre.availableSpace(), 200u);
    // Once nothing is left to read, both pointers go back to the start, so the whole 4200 bytes
    // become writable and readBuffer equals writeBuffer.
    pre.didRead(3000);  // drained: full capacity again
    EXPECT_EQ(pre.availableBytes(), 0u);
    EXPECT_EQ(pre.availableSpace(), 4200u);
    EXPECT_EQ(pre.readBuffer(), pre.writeBuffer());
}

TEST(ReadPacket, TerminatorAcrossReadBytesAndPreBuffer) {
    struct Case {
        const char* name;
        std::string term, done, pre;
        size_t maxLength;
        size_t expected;
        bool found;
    };
    // `expected` counts pre-buffer bytes only. With "\r\n", done "abc\r" and pre "\nrest", the
    // single "\n" completes it, giving 1. In "three and three", "vx>" finishes "</t", giving 3. In
    // "after false starts", the whole terminator sits at 8..13, so 14 bytes are taken and the
    // final "x" stays. With maxLength 6 and 2 bytes done, only 4 may be taken.
    const Case cases[] = {
        {"straddles the boundary", "\r\n", "abc\r", "\nrest", 0, 1, true},
        {"wholly inside at offset 10", "</tvx>", "", "0123456789</tvx>tail", 0, 16, true},
        {"three and three bytes", "</tvx>", "<tvx></t", "vx><next", 0, 3, true},
        {"absent: take everything", "</tvx>", "ab", "cdefghij", 0, 8, false},
        {"absent: only what the maximum allows", "</tvx>", "ab", "cdefghij", 6, 4, false},
        {"too short to hold it", "</tvx>", "", "</t", 0, 3, false},
        {"after false starts", "</tvx>", "", "<</t</tv</tvx>x", 0, 14, true},
        {"its first byte last", "</tvx>", "", "abc<", 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GCDAsyncReadPacket p = termRead(c.term, c.done, c.maxLength);
        GCDAsyncSocketPreBuffer pre(4096);
        fill(pre, c.pre);
        bool found = false;
        // When the terminator is found, the result reaches its end; otherwise it is every
        // pre-buffered byte, capped by what maxLength still allows.
        EXPECT_EQ(p.readLengthForTermWithPreBuffer(pre, &found), c.expected);
        EXPECT_EQ(found, c.found);
    }
}

TEST(ReadPacket, SearchAfterAppendingFindsTerminatorStartingInOlderBytes) {
    const std::string term = "ABCDEF";
    // The terminator begins with the "A" already done and ends 5 bytes into the 100 appended ones.
    // The result counts the appended bytes past its end: 100 - 5 = 95.
    GCDAsyncReadPacket p = termRead(term, "xxA");  // 3 bytes done, terminator begins in them
    std::string appended = "BCDEF" + std::string(95, 'z');
    ASSERT_EQ(appended.size(), 100u);
    p.ensureCapacityForAdditionalDataOfLength(appended.size());
    std::memcpy(p.writePosition(), appended.data(), appended.size());
    EXPECT_EQ(p.searchForTermAfterPreBuffering(appended.size()), 95);

    GCDAsyncReadPacket q = termRead(term, "xyz");
    std::string none(100, 'q');
    q.ensureCapacityForAdditionalDataOfLength(none.size());
    std::memcpy(q.writePosition(), none.data(), none.size());
    EXPECT_EQ(q.searchForTermAfterPreBuffering(none.size()), -1);

    GCDAsyncReadPacket r = termRead(term, "");
    std::string exact = "12ABCDEF";
    r.ensureCapacityForAdditionalDataOfLength(exact.size());
    std::memcpy(r.writePosition(), exact.data(), exact.size());
    // The terminator ends at the last appended byte, so nothing lies past it and the result is 0;
    // -1 above means no terminator.
    EXPECT_EQ(r.searchForTermAfterPreBuffering(exact.size()), 0);
}

// The terminator's first whole occurrence, wherever it lies against the sixteen-byte steps of
// the search, behind near misses that share its first, middle and last bytes, and never one
// that runs past the end.
TEST(ReadPacket, FindTermFindsTheFirstWholeOccurrence) {
    // Reference answer from std::string::find, using kNoTerm where find gives npos.
    const auto naive = [](const std::string& hay, const std::string& term) {
        const size_t at = hay.find(term);
        return at == std::string::npos ? GCDAsyncReadPacket::kNoTerm : at;
    };
    for (const std::string term : {"\n", "\r\n", "</tvx>", "<</<<>", "0123456789abcdefghijklmnopqrstuvwxyz"}) {
        GCDAsyncReadPacket p = termRead(term, "");
        std::string nearMiss = term;
        // For terms of three bytes or less the near miss is the term itself, so the filler may
        // already contain it; the reference search covers that.
        if (term.size() > 3) nearMiss[1] = '#';  // first, middle and last bytes still in place
        // The lengths sit on both sides of multiples of 16, so the inserted term lands at every
        // offset within the sixteen-byte steps.
        for (size_t length : {0, 1, 5, 15, 16, 17, 31, 32, 33, 47, 70}) {
            std::string filler;
            while (filler.size() < length) filler += "<a></b>" + nearMiss;
            filler.resize(length);
            for (size_t at = 0; at <= length; ++at) {
                std::string hay = filler;
                hay.insert(at, term);
                hay += nearMiss + term;  // a later occurrence must not win
                // The cuts are: the whole haystack, exactly at the end of the first occurrence,
                // and one byte short of it, where only an earlier or no match may be reported.
                for (size_t cut : {hay.size(), at + term.size(), at + term.size() - 1}) {
                    const std::string seen = hay.substr(0, cut);
                    EXPECT_EQ(p.findTerm(reinterpret_cast<const uint8_t*>(seen.data()), seen.size()), naive(seen, term))
                        << "term " << term << " filler " << length << " at " << at << " cut " << cut;
                }
            }
        }
    }
}

// readLength 10 with 4 bytes done leaves 6, whatever the default or hint; afterwards the packet's
// buffer holds the full 10 bytes.
TEST(ReadPacket, ReadLengths) {
    GCDAsyncReadPacket fixed(nullptr, 0, 0, -1, 10, Bytes(), 0);
    fixed.bytesDone = 4;
    bool pre = true;
    EXPECT_EQ(fixed.optimalReadLengthWithDefault(32768, &pre), 6u);
    EXPECT_FALSE(pre);
    EXPECT_EQ(fixed.readLengthForNonTermWithHint(100), 6u);
    EXPECT_EQ(fixed.buffer->size(), 10u);

    // maxLength 50 caps both the default of 32768 and the hint of 80.
    GCDAsyncReadPacket bounded(nullptr, 0, 50, -1, 0, Bytes(), 0);
    EXPECT_EQ(bounded.optimalReadLengthWithDefault(32768, &pre), 50u);
    EXPECT_TRUE(pre);  // no room in its empty buffer
    EXPECT_EQ(bounded.readLengthForNonTermWithHint(80), 50u);

    // The hint of 100 is capped at maxLength 20. Once 64 bytes of room exist in the packet's own
    // buffer, a 10-byte hint fits there, so no pre-buffering is asked for.
    GCDAsyncReadPacket term = termRead("\n", "", 20);
    EXPECT_EQ(term.readLengthForTermWithHint(100, &pre), 20u);
    EXPECT_TRUE(pre);
    term.ensureCapacityForAdditionalDataOfLength(64);
    EXPECT_EQ(term.readLengthForTermWithHint(10, &pre), 10u);
    EXPECT_FALSE(pre);
}

TEST(ReadPacket, CallerBufferIsTheCallersObject) {
    auto caller = std::make_shared<Bytes>(bytes("head"));
    // The packet writes into the caller's object: its 4 existing bytes are recorded, and growing
    // by 10 resizes that same vector to 14.
    GCDAsyncReadPacket p(caller, 4, 0, -1, 0, bytes("\n"), 0);
    EXPECT_FALSE(p.bufferOwner);
    EXPECT_EQ(p.originalBufferLength, 4u);
    p.ensureCapacityForAdditionalDataOfLength(10);
    EXPECT_EQ(caller->size(), 14u);
    EXPECT_EQ(p.buffer.get(), caller.get());
}

TEST(PreBuffer, ShrinksBackToItsFirstCapacityOnlyWhenEmpty) {
    GCDAsyncSocketPreBuffer pre(4096);
    fill(pre, std::string(200000, 'a'));  // a large message grew it
    pre.shrinkIfEmpty();
    EXPECT_EQ(pre.capacity(), 200000u);  // bytes still wait: kept
    pre.didRead(200000);
    pre.shrinkIfEmpty();
    // Only an empty pre-buffer drops back to the capacity it was built with; the read position
    // restarts at the front, so the next bytes written read back at readBuffer.
    EXPECT_EQ(pre.capacity(), 4096u);
    EXPECT_EQ(pre.availableSpace(), 4096u);
    fill(pre, "abc");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pre.readBuffer()), 3), "abc");
}

}  // namespace
}  // namespace telvo
