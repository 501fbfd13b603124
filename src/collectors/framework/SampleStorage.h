#pragma once
// The nine sample levels of one collector or item: the level records, the 602 ring slots of
// each level with their value arrays, and the spare sample. A level's ring is allocated when
// it is first asked for (a level that never gets a sample costs nothing), already cleared;
// release() frees every ring for good. Rings are handed out as SampleRing views, through
// which every slot is read and written by its number (slot 0 the newest).
#include <cstdint>
#include <memory>
#include "collectors/framework/SampleRing.h"
#include "collectors/framework/SampleTypes.h"

namespace telvo {

class SampleStorage {
public:
    explicit SampleStorage(int64_t sampleValueCount);
    ~SampleStorage() = default;
    SampleStorage(const SampleStorage&) = delete;
    SampleStorage& operator=(const SampleStorage&) = delete;

    int64_t sampleValueCount() const { return count_; }
    // The record of a level (0 to 8); callers check the level first.
    sampleindexconfig& level(int64_t level) { return levels_[level]; }
    const sampleindexconfig& level(int64_t level) const { return levels_[level]; }
    // The ring of a level (allocated now when it was not yet), or null for a level outside
    // 0 to 8 or after release().
    SampleRing ring(int64_t level) const;
    // Rings of levels 1 to 8 allocated from now on keep sample numbers and times only, no
    // values (a collector whose values live in its items: its own levels only count).
    void setValuesAtLiveLevelOnly(bool v) { valuesAtLiveLevelOnly_ = v; }
    // Whether the level's ring has been allocated.
    bool allocated(int64_t level) const { return isSampleLevel(level) && rings_[level] != nullptr; }
    // A copy of one slot; an empty sample for a slot or level outside the rings.
    statsample slot(int64_t slot, int64_t level) const;
    // The first slot of the level, from slot 0, with that sample number; when no slot has it
    // (or `search` is false), the spare sample, marked empty and given the number.
    statsample sampleWithIdentifier(double sampleID, int64_t level, bool search = true);
    statsample& emptyValue() { return emptyValue_; }
    const statsample& emptyValue() const { return emptyValue_; }

    // Every slot: empty 1, sample number 0, values 0 (when the level's values are loaded);
    // with `clearTimeAndIndex` also time 0 and index 0 (the item form).
    void clearLevel(int64_t level, bool clearTimeAndIndex);
    // Frees every ring and value array; the storage answers no rings afterwards.
    void release();
    bool released() const { return released_; }

private:
    // One level's slots and, behind them, their value arrays, slot after slot.
    struct Ring;
    struct RingDelete {
        void operator()(Ring* ring) const;
    };
    SampleRing allocate(int64_t level) const;

    int64_t count_;
    bool released_ = false;
    bool valuesAtLiveLevelOnly_ = false;
    // Written by ring() on first use; everything runs on one queue.
    mutable sampleindexconfig levels_[kSampleLevelCount];
    mutable std::unique_ptr<Ring, RingDelete> rings_[kSampleLevelCount];
    statsample emptyValue_;
    std::unique_ptr<double[]> spareValues_;
};

}  // namespace telvo
