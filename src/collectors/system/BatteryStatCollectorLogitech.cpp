// The battery collector's look at Logitech receivers in the device registry.
#include "collectors/system/BatteryStatCollectorMac.h"
#include "platform/registry/Registry.h"

namespace telvo {

ValueArray BatteryStatCollectorMac::batteriesLogitech() {
    static const char* const kService = "com_Logitech_DiskJockeyDevice";
    static const char* const kKeys[] = {"Battery Charging State", "Device Name", "HIDDefaultBehavior",
                                        "Battery Level",          "Battery Status", "Serial Number"};
    auto registry = registry::Registry::shared();
    ValueArray batteries;
    for (const Value& matching : {registry::Registry::nameMatching(kService), registry::Registry::serviceMatching(kService)}) {
        for (const registry::EntryRef& entry : registry->matchingServices(matching)) {
            Value battery{ValueDictionary{}};
            for (const char* key : kKeys)
                if (entry->hasProperty(key)) battery.set(key, entry->property(key));
            batteries.push_back(std::move(battery));
        }
    }
    return batteries;
}

}  // namespace telvo
