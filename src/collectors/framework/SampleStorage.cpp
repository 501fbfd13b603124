#include "collectors/framework/SampleStorage.h"

#include <algorithm>
#include <new>

namespace telvo {

struct SampleStorage::Ring {
    SampleRingSlots ring;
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
        rec.valuesLoaded = 1;
    }
    // The spare sample's values, then the zeros a slot of a ring not allocated yet shows.
    if (count_ > 0) spareValues_ = std::make_unique<double[]>(size_t(2 * count_));
    emptyValue_.values = spareValues_.get();
}

SampleRing SampleStorage::allocate(int64_t level) const {
    const int64_t count = valuesAtLiveLevelOnly_ && level > 0 ? 0 : count_;
    void* block = ::operator new(sizeof(Ring) + sizeof(double) * size_t(kSamplesPerLevel * count));
    std::unique_ptr<Ring, RingDelete> ring(new (block) Ring());
    double* values = ring->values();
    if (count > 0) std::fill(values, values + kSamplesPerLevel * count, 0.0);
    // As a cleared ring: every slot empty, numbered 0, at time 0, its values 0.
    for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
        statsample& slot = ring->ring.slots[s];
        slot.empty = 1;
        slot.values = count > 0 ? values + s * count : nullptr;
    }
    rings_[level] = std::move(ring);
    return SampleRing(&rings_[level]->ring);
}

SampleRing SampleStorage::ring(int64_t level) const {
    if (!isSampleLevel(level) || released_) return nullptr;
    if (!rings_[level]) return allocate(level);
    return SampleRing(&rings_[level]->ring);
}

statsample SampleStorage::sampleWithIdentifier(double sampleID, int64_t level, bool search) {
    if (SampleRing r = search && allocated(level) ? ring(level) : nullptr)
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
    SampleRing r = ring(level);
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
    SampleRingSlots& r = rings_[level]->ring;
    const bool values = levels_[level].valuesLoaded;
    // Every slot alike: the order in which they are numbered does not matter here.
    for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
        statsample& slot = r.slots[s];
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
        levels_[l].valuesLoaded = 0;
        rings_[l].reset();
    }
    emptyValue_.values = nullptr;
    spareValues_.reset();
    count_ = 0;
    released_ = true;
}

}  // namespace telvo
