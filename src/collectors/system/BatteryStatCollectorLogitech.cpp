// The battery collector's look at Logitech receivers: the device registry's receiver services,
// then the batteries that the kernel's Logitech driver lists.
#include "collectors/system/BatteryStatCollectorMac.h"
#include "platform/power/LogitechBatteries.h"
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
    // The same properties from the kernel's power supplies, those it gives.
    power::LogitechBatteries kernel;
    for (const power::LogitechBattery& b : kernel.read()) {
        Value battery{ValueDictionary{}};
        if (b.name) battery.set("Device Name", Value(*b.name));
        if (b.capacity) battery.set("Battery Level", Value(*b.capacity));
        if (b.status) battery.set("Battery Status", Value(*b.status));
        if (b.serial) battery.set("Serial Number", Value(*b.serial));
        batteries.push_back(std::move(battery));
    }
    return batteries;
}

}  // namespace telvo
