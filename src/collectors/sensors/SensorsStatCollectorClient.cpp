// SensorsStatCollector: the client side's update of a sensor from a received element.
#include "collectors/sensors/SensorsStatCollector.h"

namespace telvo {

void SensorsStatCollector::xmlUpdateItem(SensorStatCollectorItem& item, const Value& attributes, int64_t index) const {
    // A positive index leaves the item untouched.
    if (index > 0) return;
    // When both "name" and "n" are present, "name" wins.
    if (attributes.has("name")) item.setName(attributes["name"].stringValue());
    else if (attributes.has("n")) item.setName(attributes["n"].stringValue());
    if (attributes.has("type")) item.setType(attributes["type"].intValue());
    // The flag is only ever set here; without "d" a default sensor stays default.
    if (attributes.has("d")) item.setDefaultSensor(true);
    // Both limits arrive as doubles and are narrowed to float.
    if (attributes.has("low")) item.setLowestRecordedValue(float(attributes["low"].doubleValue()));
    if (attributes.has("high")) item.setHighestRecordedValue(float(attributes["high"].doubleValue()));
}

}  // namespace telvo
