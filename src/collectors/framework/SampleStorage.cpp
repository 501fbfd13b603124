#include "collectors/framework/SampleStorage.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace telvo {

void PushSamples(statsample* ring, int64_t count) {
    if (!ring) return;
    constexpr int64_t last = kSamplesPerLevel - 1;
    // The rings of SampleStorage keep a level's value arrays back to back, slot after slot,
    // and a slot keeps its array for life: the values then move in one step.
    const bool contiguous = count > 0 && ring[0].values && ring[1].values == ring[0].values + count &&
                            ring[last].values == ring[0].values + last * count;
    if (contiguous) {
        std::memmove(ring[1].values, ring[0].values, sizeof(double) * size_t(last * count));
    }
    for (int64_t i = last; i >= 1; --i) {
        statsample& to = ring[i];
        const statsample& from = ring[i - 1];
        if (!contiguous && count > 0 && to.values && from.values) std::copy(from.values, from.values + count, to.values);
        to.empty = from.empty;
        to.sampleID = from.sampleID;
        to.time = from.time;
    }
}

struct SampleStorage::Ring {
    statsample slots[kSamplesPerLevel];
    // The value arrays follow in the same block.
    double* values() { return reinterpret_cast<double*>(this + 1); }
};

void SampleStorage::RingDelete::operator()(Ring* ring) const {
    if (!ring) return;
    ring->~Ring();
    ::operator delete(static_cast<void*>(ring));
}

SampleStorage::SampleStorage(int64_t sampleValueCount) : count_(std::max<int64_t>(sampleValueCount, 0)) {
    static_assert(sizeof(Ring) % alignof(double) == 0);
    for (int64_t l = 0; l < kSampleLevelCount; ++l) {
        sampleindexconfig& rec = levels_[l];
        rec.interval = kSampleLevelIntervals[l];
        rec.historyIndex = kSampleLevelSources[l];
        rec.samples = nullptr;
        rec.valuesLoaded = 1;
    }
    // The spare sample's values, then the zeros a slot of a ring not allocated yet shows.
    if (count_ > 0) spareValues_ = std::make_unique<double[]>(size_t(2 * count_));
    emptyValue_.values = spareValues_.get();
}

statsample* SampleStorage::allocate(int64_t level) const {
    const int64_t count = valuesAtLiveLevelOnly_ && level > 0 ? 0 : count_;
    void* block = ::operator new(sizeof(Ring) + sizeof(double) * size_t(kSamplesPerLevel * count));
    std::unique_ptr<Ring, RingDelete> ring(new (block) Ring());
    double* values = ring->values();
    if (count > 0) std::fill(values, values + kSamplesPerLevel * count, 0.0);
    // As a cleared ring: every slot empty, numbered 0, at time 0, its values 0.
    for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
        statsample& slot = ring->slots[s];
        slot.empty = 1;
        slot.values = count > 0 ? values + s * count : nullptr;
    }
    rings_[level] = std::move(ring);
    levels_[level].samples = rings_[level]->slots;
    return levels_[level].samples;
}

statsample* SampleStorage::ring(int64_t level) const {
    if (!isSampleLevel(level) || released_) return nullptr;
    if (!rings_[level]) return allocate(level);
    return levels_[level].samples;
}

statsample SampleStorage::sampleWithIdentifier(double sampleID, int64_t level, bool search) {
    if (statsample* r = search && allocated(level) ? ring(level) : nullptr)
        for (int64_t s = 0; s < kSamplesPerLevel; ++s)
            if (r[s].sampleID == sampleID) return r[s];
    emptyValue_.empty = 1;
    emptyValue_.sampleID = sampleID;
    return emptyValue_;
}

statsample SampleStorage::slot(int64_t slot, int64_t level) const {
    if (!released_ && isSampleLevel(level) && !allocated(level) && slot >= 0 && slot < kSamplesPerLevel) {
        // What the slot of a fresh ring holds, without allocating the ring for a look.
        statsample fresh;
        fresh.empty = 1;
        fresh.values = count_ > 0 ? spareValues_.get() + count_ : nullptr;
        return fresh;
    }
    statsample* r = ring(level);
    if (!r || slot < 0 || slot >= kSamplesPerLevel) {
        statsample none;
        none.empty = 1;
        return none;
    }
    return r[slot];
}

void SampleStorage::clearLevel(int64_t level, bool clearTimeAndIndex) {
    // A ring not allocated yet is as clear as it gets.
    if (!allocated(level) || released_) return;
    statsample* r = ring(level);
    const bool values = levels_[level].valuesLoaded;
    for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
        statsample& slot = r[s];
        slot.empty = 1;
        slot.sampleID = 0;
        if (values && slot.values) std::fill(slot.values, slot.values + count_, 0.0);
        if (clearTimeAndIndex) {
            slot.time = 0;
            slot.index = 0;
        }
    }
}

void SampleStorage::release() {
    for (int64_t l = 0; l < kSampleLevelCount; ++l) {
        levels_[l].samples = nullptr;
        levels_[l].valuesLoaded = 0;
        rings_[l].reset();
    }
    emptyValue_.values = nullptr;
    spareValues_.reset();
    count_ = 0;
    released_ = true;
}

}  // namespace telvo
