/*
 * Moves the head of a sample-level ring to make room for new samples, either carrying the previous
 * newest sample forward into the new slot 0 or clearing the new slots.
 */
#include "collectors/framework/SampleRing.h"

#include <algorithm>

namespace telvo {

void SampleRing::push(int64_t count) const {
    if (!ring_) return;
    int64_t head = ring_->head - 1;
    // At head 0, the new head is 601.
    if (head < 0) head += kSamplesPerLevel;
    ring_->head = head;
    // The new slot 0 is the slot that held the oldest sample; it now shows the newest.
    statsample& to = ring_->slots[head];
    // After the head has moved, slot 1 is the former slot 0. The value pointers are not swapped;
    // only their contents are copied.
    const statsample& from = (*this)[1];
    to.sampleID = from.sampleID;
    to.time = from.time;
    to.empty = from.empty;
    if (count > 0 && to.values && from.values) std::copy_n(from.values, count, to.values);
}

void SampleRing::pushCleared(int64_t count, int64_t valueCount) const {
    if (!ring_ || count <= 0) return;
    // Clamped to 602 so the head moves at most one full turn; head 5 with count 10 wraps to 597.
    count = std::min<int64_t>(count, kSamplesPerLevel);
    int64_t head = ring_->head - count;
    if (head < 0) head += kSamplesPerLevel;
    ring_->head = head;
    for (int64_t slot = 0; slot < count; ++slot) {
        statsample& cleared = (*this)[slot];
        if (cleared.values) std::fill_n(cleared.values, valueCount, 0.0);
        cleared.sampleID = 0;
        cleared.time = 0;
        cleared.empty = 1;
    }
}

void PushSamples(const SampleRing& ring, int64_t count) { ring.push(count); }

}  // namespace telvo
