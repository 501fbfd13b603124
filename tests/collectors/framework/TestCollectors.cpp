/*
 * Builds two test collectors on StatCollector: a values collector with a fixed count of numbers
 * per sample in one ring per level, and a devices collector whose samples belong to keyed items.
 * Each constructor writes the configuration keys the framework reads: key tables for sample maps
 * and XML, empty keys, and SQL create and insert texts with their ordered key lists. The columns
 * of each insert must follow its key list in order. updateStats is the per-tick step: the values
 * collector writes the newest slot from the live sample index, and the devices collector adds one
 * sample to each live key's item.
 */
#include "collectors/framework/TestCollectors.h"

namespace telvo::fwtest {

// Adds one REAL column per value after the sample, time and empty columns, so zero values give
// just those three; the %@ is left unfilled.
std::string valuesCreateSQL(int values) {
    std::string sql = "CREATE TABLE %@ (sample INTEGER PRIMARY KEY, time REAL, empty INTEGER";
    for (int i = 0; i < values; ++i) sql += ", " + TestValuesCollector::valueName(i) + " REAL";
    return sql + ")";
}

// Each index i gets the same name in every key table and the same place in the insert columns, its
// key list and its marks; for 2 values the insert has five columns and five marks.
TestValuesCollector::TestValuesCollector(int values) : StatCollector(values), valueCount_(values) {
    setDbTablePrefix("testvalues");
    setStorageType(1);
    ValueDictionary map;
    ValueArray names;
    std::string insert = "INSERT INTO %@ (sample, time, empty";
    std::string marks = "?, ?, ?";
    ValueArray insertKeys{Value("sample"), Value("time"), Value("empty")};
    for (int i = 0; i < values; ++i) {
        map[valueName(i)] = NSInt(i);
        names.push_back(Value(valueName(i)));
        insert += ", " + valueName(i);
        marks += ", ?";
        insertKeys.push_back(Value(valueName(i)));
    }
    insert += ") VALUES (" + marks + ")";
    Value& c = config();
    c.set("sampleKeys", Value(map));
    c.set("addSampleMap", Value(map));
    c.set("xmlSampleKeys", Value(map));
    c.set("emptySampleKeys", Value(names));
    c.set("addSampleIDKeys", Value(ValueArray{Value("sample")}));
    c.set("sqlCreate", Value(valuesCreateSQL(values)));
    c.set("sqlCreateLong", Value(valuesCreateSQL(values)));
    c.set("sqlInsert", Value(insert));
    c.set("sqlInsertKeys", Value(insertKeys));
}

void TestValuesCollector::updateStats() {
    SampleRing ring = storageForType(0);
    // Slot 0 is the one written after PushSamples, with id and time from the level-0 sample index
    // and values derived from that time.
    PushSamples(ring, sampleValueCount());
    const sampleindexconfig live = sampleIndex(0);
    for (int i = 0; i < valueCount_; ++i) ring[0].values[i] = valuesSampleValue(live.time, i);
    ring[0].sampleID = live.sampleID;
    ring[0].time = live.time;
    ring[0].empty = 0;
    // samplesTaken and sampleTimes count and time every call.
    ++samplesTaken;
    sampleTimes.push_back(live.time);
}

Value TestDeviceItem::xmlStorageItem() const {
    ValueDictionary d;
    d["uuid"] = Value(key());
    d["name"] = Value("device " + key());
    return Value(std::move(d));
}

TestDevicesCollector::TestDevicesCollector(std::vector<std::string> keys)
    : StatCollector(0), liveKeys(std::move(keys)) {
    setDbTablePrefix("testdevices");
    setStorageType(2);
    // rx at 0 and tx at 1; with rx excluded, only tx is divided by 1024, and only for protocols 0
    // to 2.
    ValueDictionary map{{"rx", NSInt(0)}, {"tx", NSInt(1)}};
    Value& c = config();
    c.set("sampleKeys", Value(map));
    c.set("addSampleMap", Value(map));
    c.set("xmlSampleKeys", Value(map));
    c.set("xmlSampleDivide", NSDouble(1024));
    c.set("xmlSampleDivideProtocols", Value(ValueArray{NSInt(0), NSInt(1), NSInt(2)}));
    c.set("xmlSampleDivideExcludeKeys", Value(ValueArray{Value("rx")}));
    c.set("emptySampleKeys", Value(ValueArray{}));
    c.set("addSampleIDKeys", Value(ValueArray{Value("sample")}));
    // The ID tables hold one row per sample; the item table also holds a uuid, and sqlInsertItem's
    // six columns follow sqlInsertItemKeys in order.
    c.set("sqlCreateID", Value("CREATE TABLE %@ (sample INTEGER PRIMARY KEY, time REAL, empty INTEGER)"));
    c.set("sqlCreateIDLong", Value("CREATE TABLE %@ (sample INTEGER PRIMARY KEY, time REAL, empty INTEGER)"));
    const char* items =
        "CREATE TABLE %@ (id INTEGER PRIMARY KEY AUTOINCREMENT, sample INTEGER, time REAL, uuid TEXT, empty INTEGER, "
        "rx REAL, tx REAL)";
    c.set("sqlCreate", Value(items));
    c.set("sqlCreateLong", Value(items));
    c.set("sqlInsert", Value("INSERT INTO %@ (sample, time, empty) VALUES (?, ?, ?)"));
    c.set("sqlInsertKeys", Value(ValueArray{Value("sample"), Value("time"), Value("empty")}));
    c.set("sqlInsertItem", Value("INSERT INTO %@ (sample, time, uuid, empty, rx, tx) VALUES (?, ?, ?, ?, ?, ?)"));
    c.set("sqlInsertItemKeys", Value(ValueArray{Value("sample"), Value("time"), Value("uuid"), Value("empty"),
                                                Value("rx"), Value("tx")}));
}

void TestDevicesCollector::updateStats() {
    const sampleindexconfig live = sampleIndex(0);
    for (const auto& key : liveKeys) {
        // A key for which newItemWithKey gives null is skipped; each other item is marked existing
        // and gets one sample with the live id and time.
        StatCollectorItemPtr item = newItemWithKey(key);
        if (!item) continue;
        item->setExists(true);
        ValueDictionary d;
        d["sample"] = Value(live.sampleID);
        d["time"] = Value(live.time);
        d["rx"] = Value(deviceRx(live.time, key));
        d["tx"] = Value(deviceTx(live.time));
        item->addSample(Value(std::move(d)), 0);
    }
}

}  // namespace telvo::fwtest
