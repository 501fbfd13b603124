#pragma once
// GPUStatCollectorItemMac: the item class of the GPU collector's platform class: a graphics
// processor with the registry entries it is read from.
#include "collectors/sensors/GPUStatCollectorItem.h"
#include "platform/registry/Entry.h"

namespace telvo {

class GPUStatCollectorItemMac : public GPUStatCollectorItem {
public:
    // The PCI device's "display" entry, and its child holding "PerformanceStatistics".
    registry::EntryRef registryEntry;
    registry::EntryRef registryEntryStats;
};

}  // namespace telvo
