/*
 * Turns sample dictionaries into ring slots and ring slots back into numbers. sampleNumber and
 * writeValues fill a slot when a collector stores a sample, average reduces a source ring over a
 * time window to one dictionary for a higher level, and liveSumsPass tests recent live slots
 * against a threshold. The ring walks start at slot 0 and read at most kSamplesPerLevel slots,
 * treating slot 0 as the newest.
 */
#include "collectors/framework/SampleWriting.h"

#include <vector>

namespace telvo::samplewriting {

// Later keys win: with keys a then b and a sample holding both, b's value is answered. A sample
// holding none of the keys answers 0, which StatCollector's callers turn into the number after
// slot 0's.
double sampleNumber(const Value& sample, const Value& addSampleIDKeys) {
    double number = 0;
    for (const Value& key : addSampleIDKeys.array()) {
        const std::string& name = key.string();
        if (sample.has(name)) number = sample[name].doubleValue();
    }
    return number;
}

void writeValues(statsample& slot, const Value& sample, const Value& addSampleMap, int64_t count) {
    const ValueDictionary& values = sample.dictionary();
    for (const auto& [name, position] : addSampleMap.dictionary()) {
        auto it = values.find(name);
        if (it == values.end()) continue;
        int64_t p = position.intValue();
        if (p == -1)
            slot.time = it->second.doubleValue();
        else if (p >= 0 && p < count && slot.values)
            slot.values[p] = it->second.doubleValue();
    }
    // Applied after the map, so a "time" entry overrides whatever a position of -1 wrote.
    auto time = values.find("time");
    if (time != values.end()) slot.time = time->second.doubleValue();
}

Value average(const SampleRing& ring, int64_t count, const AverageWindow& window, const Value& sampleKeys) {
    // Up to 128 values are summed in a stack array; wider samples use a zeroed heap vector
    // instead.
    constexpr int64_t kStack = 128;
    double stackSums[kStack];
    std::vector<double> heapSums;
    double* sums = stackSums;
    if (count > kStack) {
        heapSums.assign(count, 0.0);
        sums = heapSums.data();
    } else {
        for (int64_t i = 0; i < count; ++i) sums[i] = 0;
    }
    int64_t taken = 0;
    if (ring) {
        for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
            const statsample& slot = ring[s];
            if (slot.empty) continue;
            // Slots run newest first, so the first slot at or before the exclusive start ends the
            // walk, while slots newer than the inclusive upper bound are only skipped.
            if (window.applyTests && slot.time <= window.start) break;
            if (window.applyTests && slot.time > window.upper) continue;
            if (slot.values)
                for (int64_t i = 0; i < count; ++i) sums[i] += slot.values[i];
            ++taken;
        }
    }
    ValueDictionary result;
    result["empty"] = Value(taken == 0);
    for (const auto& [name, position] : sampleKeys.dictionary()) {
        int64_t p = position.intValue();
        if (p < 0 || p >= count) continue;  // outside the sample: nothing to read
        // Example: two slots taken with 4 and 6 at position p give 5; with none taken every key
        // answers 0.
        result[name] = Value(taken > 0 ? sums[p] / double(taken) : 0.0);
    }
    return Value(std::move(result));
}

bool liveSumsPass(const SampleRing& ring, int64_t count, const std::vector<int64_t>& positions, double threshold,
                  double since, bool below) {
    if (!ring) return false;
    for (int64_t s = 0; s < kSamplesPerLevel; ++s) {
        const statsample& slot = ring[s];
        if (slot.sampleID <= 0 || slot.time < since) break;
        double sum = 0;
        for (int64_t p : positions)
            if (p >= 0 && p < count) sum += slot.values[p];
        // Both tests are negated, so a NaN sum fails either direction. A ring whose slot 0 is
        // unnumbered or too old tests nothing and answers true.
        if (below ? !(sum < threshold) : !(sum > threshold)) return false;
    }
    return true;
}

}  // namespace telvo::samplewriting
