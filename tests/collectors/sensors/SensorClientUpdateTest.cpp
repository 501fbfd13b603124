// A client's sensor taken from a received element.
#include <gtest/gtest.h>

#include "collectors/sensors/SensorsStatCollector.h"

using namespace telvo;

namespace {

TEST(SensorClientUpdateTest, NameTypeDefaultAndRecordedValues) {
    auto c = std::make_shared<SensorsStatCollector>();
    SensorStatCollectorItem sensor;
    Value element{ValueDictionary{}};
    // Element fields are strings: "n" gives the name, "type" is read as an integer, and "low" and
    // "high" become the lowest and highest recorded values.
    element.set("n", Value("TC0P"));
    element.set("type", Value("1"));
    element.set("d", Value(""));
    element.set("low", Value("31.5"));
    element.set("high", Value("88"));
    c->xmlUpdateItem(sensor, element, 0);
    EXPECT_EQ(sensor.name(), "TC0P");
    EXPECT_EQ(sensor.type(), 1);
    EXPECT_TRUE(sensor.defaultSensor());
    EXPECT_FLOAT_EQ(sensor.lowestRecordedValue(), 31.5f);
    EXPECT_FLOAT_EQ(sensor.highestRecordedValue(), 88.0f);

    element.set("name", Value("CPU Proximity"));
    // With both "name" and "n" present at level 0, "name" wins.
    c->xmlUpdateItem(sensor, element, 0);
    EXPECT_EQ(sensor.name(), "CPU Proximity") << "name before n";
    element.set("name", Value("Ignored"));
    c->xmlUpdateItem(sensor, element, 1);
    EXPECT_EQ(sensor.name(), "CPU Proximity") << "level 0 and below only";
}

}  // namespace
