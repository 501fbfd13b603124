// Load averages from /proc/loadavg ("0.52 0.58 0.59 1/389 12345").
#include "platform/host/LoadAverages.h"

#include "platform/host/ProcFile.h"

namespace telvo::host {

// Parsed into a local copy and assigned to `out` only after all three numbers parse, which is what
// leaves `out` untouched on failure.
bool LoadAverageReader::read(LoadAverages& out) {
    if (!loadavg_.read()) return false;
    std::string_view t = loadavg_.text();
    LoadAverages l;
    if (!parseDecimal(t, l.one) || !parseDecimal(t, l.five) || !parseDecimal(t, l.fifteen)) return false;
    out = l;
    return true;
}

}  // namespace telvo::host
