// The battery collector's configuration and change tables.
#include "collectors/system/BatteryStatCollector.h"

#include <optional>
#include <string>

#include "collectors/framework/ConfigMaps.h"
#include "collectors/framework/HistoryTableTexts.h"
#include "collectors/framework/HistoryAccess.h"
#include "collectors/system/BatteryStatCollectorItem.h"

namespace telvo {

using namespace configmaps;

// sampleCount() is 3, so sample indices 0 to 2 are percentage, state and source, the same in
// addSampleMap and sampleKeys.
BatteryStatCollector::BatteryStatCollector() : StatCollector(sampleCount()) {
    setDbTablePrefix("battery");
    setStorageType(storageTypeValue());
    Value& c = config();
    c.set("addSampleIDKeys", names({"sample", "id"}));
    c.set("addSampleMap", indexMap({{"percentage", 0}, {"state", 1}, {"source", 2}}));
    c.set("sampleKeys", indexMap({{"percentage", 0}, {"state", 1}, {"source", 2}}));
    c.set("emptySampleKeys", Value(ValueArray{}));
    historytables::setSampleInsert(c);
    // The item insert names its columns in the order uuid, percentage, state, source.
    historytables::setItemInsert(c, {"uuid", "percentage", "state", "source"});
    c.set("sqlCreate", Value(historytables::itemTable(
                           "percentage double NOT NULL DEFAULT 0, source integer NOT NULL DEFAULT 0, state integer NOT "
                           "NULL DEFAULT 0")));
    c.set("sqlCreateID", Value(historytables::sampleTable()));
    c.set("sqlCreateLong", Value(historytables::longItemTable(
                               "percentage double NOT NULL DEFAULT 0, source integer NOT NULL DEFAULT 0, state "
                               "integer NOT NULL DEFAULT 0",
                               false)));
    c.set("sqlCreateIDLong", Value(historytables::sampleTable("", false)));
    c.set("itemAttributeKeys", names({"uuid"}));
    c.set("xmlNoSamples", Value(true));
}

StatCollector::ItemFactory BatteryStatCollector::itemClass() const {
    return [] { return std::make_shared<BatteryStatCollectorItem>(); };
}

bool BatteryStatCollector::shouldUpdateStateForSequence(int64_t sequence) { return sequence % 6 == 0; }

// Existence is tested before each create, so running on every migration leaves existing tables
// alone. Nothing from execute affects the answer.
bool BatteryStatCollector::migrateDatabase(bool flag) {
    static const char* const kTables[][2] = {
        {"battery_cycles", "create table battery_cycles (time double NOT NULL, uuid varchar(100) NOT NULL, cycles int NOT NULL)"},
        {"battery_sources", "create table battery_sources (time double NOT NULL, uuid varchar(100) NOT NULL, source int NOT NULL)"},
        {"battery_health", "create table battery_health (time double NOT NULL, uuid varchar(100) NOT NULL, health int NOT NULL)"},
    };
    for (const auto& table : kTables)
        if (!historyaccess::tableExists(dbpath(), table[0])) historyaccess::execute(dbpath(), table[1]);
    return flag;
}

// The time goes out as the Value's description text, and the protocol is unused.
Value BatteryStatCollector::xmlSampleFromSample(const statsample& sample, int64_t) const {
    return Value(ValueDictionary{{"t", Value(Value(sample.time).description())}});
}

// The numbers are assigned on every call without a presence check, so an element lacking, say,
// "cycles" sets cycles to whatever a missing key reads as.
void BatteryStatCollector::xmlUpdateItem(BatteryStatCollectorItem& item, const Value& a, int64_t index) const {
    if (index >= 1) return;
    const std::optional<std::string> name =
        a.has("name") ? std::optional<std::string>(a["name"].stringValue()) : std::nullopt;
    if (name != item.name) item.name = name;
    item.source = a["source"].intValue();
    item.time = a["time"].intValue();
    item.state = a["state"].intValue();
    item.condition = a["condition"].intValue();
    item.cycles = a["cycles"].intValue();
    item.health = float(a["health"].doubleValue());
    item.percentage = float(a["percentage"].doubleValue());
    // Going through float loses whole-number precision above 2^24, and "3.7" becomes 3.7f and then
    // 3.
    item.type = int64_t(float(a["type"].doubleValue()));
}

}  // namespace telvo
