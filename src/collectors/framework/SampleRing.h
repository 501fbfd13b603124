#pragma once
// The ring of one sample level as its readers and writers see it: 602 slots, slot 0 the
// newest, slot 601 the oldest. The slots stay where they are in memory; the ring keeps the
// place of its newest slot (the head), so that making room for a new sample moves the head
// by one instead of every slot. Every access by slot number goes through operator[].
// A SampleRing is a view: it is copied freely and stays valid as long as the ring's owner
// (SampleStorage) keeps the ring.
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "collectors/framework/SampleTypes.h"

namespace telvo {

// The memory of one ring: the place of slot 0 among the slots, then the slots.
struct SampleRingSlots {
    int64_t head = 0;
    statsample slots[kSamplesPerLevel];
};

class SampleRing {
public:
    SampleRing() = default;
    SampleRing(std::nullptr_t) {}
    explicit SampleRing(SampleRingSlots* ring) : ring_(ring) {}

    explicit operator bool() const { return ring_ != nullptr; }
    friend bool operator==(const SampleRing& r, std::nullptr_t) { return r.ring_ == nullptr; }
    friend bool operator==(const SampleRing& a, const SampleRing& b) { return a.ring_ == b.ring_; }

    // Slot `slot` (0 the newest, 601 the oldest).
    statsample& operator[](int64_t slot) const {
        assert(ring_ && slot >= 0 && slot < kSamplesPerLevel);
        int64_t at = ring_->head + slot;
        if (at >= kSamplesPerLevel) at -= kSamplesPerLevel;
        return ring_->slots[at];
    }

    // Makes room for a newest sample: every slot moves one towards the oldest (the oldest
    // falls off) by moving the head, and the new slot 0 takes the sample number, time,
    // empty flag and first `count` values of what is now slot 1, so that it reads as it did
    // before the move until the caller writes it.
    void push(int64_t count) const;
    // Moves every slot `count` places towards the oldest (the oldest `count` fall off) and
    // clears the newest `count`: values 0, sample number 0, time 0, empty 1.
    void pushCleared(int64_t count, int64_t valueCount) const;

private:
    SampleRingSlots* ring_ = nullptr;
};

// The framework's helper of the concrete collectors: ring.push(count), which makes slot 0
// ready for the newest sample at the cost of one slot's copy, whatever the ring's length.
void PushSamples(const SampleRing& ring, int64_t count);

}  // namespace telvo
