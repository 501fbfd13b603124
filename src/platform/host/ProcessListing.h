#pragma once
// The process ids listed in /proc. Listing /proc makes the kernel look every process up; the
// process sampler lists it once a second, and the processor collector's task count takes
// that listing's length while it is less than a second old instead of listing again.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace telvo::host {

class ProcessListing {
public:
    // Lists the numeric entries of /proc now, in ascending order, and keeps the listing's
    // length for count(). False when /proc cannot be listed.
    static bool list(std::vector<int32_t>& pids);
    // The number of processes: that of a listing made less than a second ago (process
    // clock) under the current root, or of one made now. False when /proc cannot be listed.
    static bool count(size_t& processes);
    // Forgets the last listing (a test that changes its fixture tree counts it anew).
    static void forget();
};

}  // namespace telvo::host
