// DisksStatCollector: a volume's key from its disk description or from a file status on it.
#include <sys/sysmacros.h>

#include "collectors/storage/DiskInfoStatCollectorMac.h"
#include "collectors/storage/DisksStatCollector.h"
#include "platform/diskarb/DiskDescription.h"
#include "platform/diskarb/DiskScanner.h"
#include "platform/host/SysfsAttribute.h"

namespace telvo {

namespace {
namespace dk = diskarb::key;
}  // namespace

std::string DisksStatCollector::uuidFromDAInfo(const Value& d) {
    if (!d.isDictionary()) return "";
    // As the disk information copies it into the volume record: text, trimmed.
    if (d.has(dk::kVolumeUUID)) {
        const Value& v = d[dk::kVolumeUUID];
        std::string uuid = host::trimmedText(v.isString() ? v.string() : v.description());
        if (!uuid.empty()) return uuid;
    }
    return DiskInfoStatCollectorMac::keyFromDADisk(d);
}

std::string DisksStatCollector::uuidFromStat(const struct stat& status, const std::string& name) {
    const long long major = ::major(status.st_dev), minor = ::minor(status.st_dev);
    const std::vector<Value> descriptions = diskarb::scanDisks();
    if (major != 0)
        for (const Value& d : descriptions)
            if (d.has(dk::kMediaBSDMajor) && d[dk::kMediaBSDMajor].intValue() == major &&
                d[dk::kMediaBSDMinor].intValue() == minor)
                return uuidFromDAInfo(d);
    if (name.empty()) return "";
    for (const Value& d : descriptions)
        if (d.has(dk::kVolumePath) && d[dk::kVolumePath].stringValue() == name) return uuidFromDAInfo(d);
    return "";
}

}  // namespace telvo
