/*
 * Reads the machine's sensors and fans through the SMC into sensor items and keeps their lowest
 * and highest seen readings. loadSensors builds the item set once: the electric sensors from the
 * platform table, the fans from the SMC's fan keys, then default flags, sorting and one first
 * sample each. Each updateStats then reads every sensor, appends value and sample number, and
 * queues changed extremes into "sensor_limits". loadSeenLimitsForSensor restores those extremes
 * from the database, or seeds them from the history tables. migrateDatabase must have created
 * "sensor_limits" before those rows can be read or written.
 */
#include "collectors/sensors/SensorsStatCollectorMac.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "collectors/framework/HistoryAccess.h"
#include "collectors/framework/SharedCollector.h"
#include "foundation/ServerLog.h"
#include "platform/values/Format.h"
#include "platforms/PlatformController.h"
#include "sensors/SMCValueDecoder.h"
#include "sensors/SensorSMCController.h"

namespace telvo {
namespace {

// One row per sensor, keyed by the item key. Both limits default to 0, and a stored low of 0 is
// read back as -1 at start-up.
const char* const kCreateLimits =
    "create table sensor_limits (uuid varchar(100) NOT NULL, low double NOT NULL DEFAULT 0, high double NOT NULL "
    "DEFAULT 0)";

// The first letter decides, ignoring case: "VC0C" gives 3, while "TC0P", an empty key and any
// unlisted letter all give 0.
int64_t typeForKey(const std::string& key) {
    switch (std::tolower(static_cast<unsigned char>(key.empty() ? '\0' : key[0]))) {
    case 't': return 0;
    case 'v': return 3;
    case 'p': return 5;
    case 'i': return 4;
    case 'a': return 7;
    case 'c': return 8;
    case 'm': return 9;
    default: return 0;
    }
}

// A count read from the SMC as an integer from 0 to `most` (NaN and negatives give 0).
int clampedCount(double value, int most, const char* what) {
    // Written as !(value > 0) so that NaN fails too: every comparison with NaN is false.
    if (!(value > 0)) return 0;
    // With most = 16, a reading of 40 logs once and gives 16; 3.7 truncates to 3.
    if (value > most) {
        ServerLog("SMC %s reads %.0f; using %d", what, value, most);
        return most;
    }
    return static_cast<int>(value);
}

// Bytes of a fan identifier above the blank, as Latin-1 characters in UTF-8.
std::string fanIdentifier(const SMCResultData& data) {
    std::string text;
    // The reported size is clamped to the buffer, so the loop stays within bytes.
    const uint32_t size = std::min<uint32_t>(data.dataSize, sizeof data.bytes);
    for (uint32_t i = 0; i < size; ++i) {
        const uint8_t b = data.bytes[i];
        // Control bytes and the space are skipped, so an all-blank identifier comes out empty and
        // its fan is not made.
        if (b < 33) continue;
        if (b < 0x80) {
            text += char(b);
        } else {
            // Two-byte UTF-8 for a Latin-1 code point: 0xE9 becomes 0xC3 0xA9.
            text += char(0xC0 | (b >> 6));
            text += char(0x80 | (b & 0x3F));
        }
    }
    return text;
}

}  // namespace

std::shared_ptr<SensorsStatCollectorMac> SensorsStatCollectorMac::sharedSensorCollector() {
    // The factory opens the SMC through setup before the instance is handed out.
    return SharedCollector<SensorsStatCollectorMac>::get([] {
        auto c = std::make_shared<SensorsStatCollectorMac>();
        c->setup();
        return c;
    });
}

void SensorsStatCollectorMac::cleanupShared() { SharedCollector<SensorsStatCollectorMac>::drop(); }

SensorsStatCollectorMac::SensorsStatCollectorMac() = default;

void SensorsStatCollectorMac::setup() {
    const smc::SMCStatus status = SensorSMCController::sharedSMC().open();
    // A plain kSMCReturnError status passes without a log line; only "not found" and other
    // non-success statuses are reported.
    if (status == smc::kSMCReturnNotFound) ServerLog("no SMC found: sensors and fans are not available");
    else if (status != smc::kSMCReturnSuccess && status != smc::kSMCReturnError)
        ServerLog("could not open the SMC (%d): sensors and fans are not available", int(status));
}

StatCollector::ItemFactory SensorsStatCollectorMac::itemClass() const {
    return [] { return std::make_shared<SensorStatCollectorItemMac>(); };
}

bool SensorsStatCollectorMac::migrateDatabase(bool flag) {
    // Without a database path nothing is created and the flag passes on unchanged.
    if (!dbpath().empty() && !historyaccess::tableExists(dbpath(), "sensor_limits")) {
        historyaccess::execute(dbpath(), kCreateLimits);
        flag = true;
    }
    return StatCollector::migrateDatabase(flag);
}

std::shared_ptr<SensorStatCollectorItemMac> SensorsStatCollectorMac::makeItem(const std::string& key) {
    // The base may hand back an item of another class; the cast then gives null and every caller
    // skips that key.
    auto item = std::dynamic_pointer_cast<SensorStatCollectorItemMac>(newItemWithKey(key));
    if (!item) return nullptr;
    // The alternate key is loaded straight away, so sensorWithKey can match the new item by it.
    item->loadAlternateKey();
    return item;
}

bool SensorsStatCollectorMac::isKeyValid(const std::string& key) {
    const float value = valueForSensorKey(key);
    // The reading is taken before this test, even for "TG" keys.
    if (key.rfind("TG", 0) == 0) return true;
    // The test is exact float equality: 253.9 counts as valid.
    return value != 254.0f && value != -1.0f;
}

float SensorsStatCollectorMac::valueForSensor(const SensorStatCollectorItem& item) {
    const Value& config = item.sensorConfig();
    const Value& multiply = config["multiply"];
    // Only a "watts" entry with exactly two "multiply" keys is computed from its config; with
    // three keys the item's own key is read instead.
    if (config.has("multiply") && config["type"].stringValue() == "watts" && multiply.count() == 2)
        return SensorStatCollectorItemMac::readingFor(item.key(), config);
    return valueForSensorKey(item.key());
}

void SensorsStatCollectorMac::loadSensors() {
    loadElectric();
    loadFans();
    loadIntelSensors();
    // Default flags are set only after all sensors and fans exist, so a fan key can be a default
    // too.
    const std::vector<std::string> defaults = PlatformController::currentPlatform()->defaultSensorKeys();
    for (const auto& item : items())
        if (std::find(defaults.begin(), defaults.end(), item->key()) != defaults.end())
            std::static_pointer_cast<SensorStatCollectorItem>(item)->setDefaultSensor(true);
    sort();
    // Every item gets a first entry at the collector's current sample number, holding the value
    // read while loading.
    const double sampleID = sampleIndex(0).sampleID;
    for (const auto& item : items()) {
        auto sensor = std::static_pointer_cast<SensorStatCollectorItem>(item);
        sensor->addValue(sensor->value(), sampleID);
    }
}

void SensorsStatCollectorMac::loadElectric() {
    const ValueArray table = PlatformController::currentPlatform()->supportedSensors();
    for (const Value& entry : table) {
        const std::string key = entry["key"].stringValue();
        // Keys starting with 'F' are left to loadFans, and any key that is not four characters
        // long is ignored.
        if (key.size() != 4 || key[0] == 'F') continue;
        if (entry.has("multiply")) {
            bool valid = true;
            // With "multiply", every listed key must read; the entry's own key is not checked.
            for (const Value& k : entry["multiply"].array()) valid = valid && isKeyValid(k.stringValue());
            if (!valid) continue;
        } else if (!isKeyValid(key)) {
            continue;
        }
        // A key already present, directly or as an alternate key, is not added twice.
        if (sensorWithKey(key)) continue;
        auto item = makeItem(key);
        if (!item) continue;
        item->setName(entry["name"].stringValue());
        item->setType(typeForKey(key));
        item->setSensorConfig(entry);
        item->setIndex(static_cast<int64_t>(items().size()));
        item->setValue(valueForSensor(*item));
        const float high = static_cast<float>(entry["high"].doubleValue());
        // Only a positive "high" fixes the limits; "low" is then taken as it stands, 0 included.
        if (high > 0) {
            item->setLow(static_cast<float>(entry["low"].doubleValue()));
            item->setHigh(high);
            item->setHasFixedLimits(true);
        }
        // Seen limits are loaded before the percentage is computed, so the first percentage uses
        // the restored extremes.
        loadSeenLimitsForSensor(*item);
        item->updatePercentage();
    }
}

void SensorsStatCollectorMac::loadFans() {
    const int count = clampedCount(valueForSensorKey("FNum"), kMaximumFans, "fan count");
    // Reset first, so the flag ends up true only when at least one fan item is made in this call.
    fanControlSupported_ = false;
    const ValueArray table = PlatformController::currentPlatform()->supportedSensors();
    if (count <= 0) return;
    int made = 0;
    for (int i = 0; i < count; ++i) {
        // The index is hex: fan 10 reads "FAAc" and "FAID".
        const std::string speedKey = format("F%XAc", i);
        SMCResultData idData;
        SensorSMCController::sharedSMC().dataForKey(format("F%XID", i), idData);
        const std::string identifier = fanIdentifier(idData);
        if (identifier.empty()) continue;
        auto item = makeItem(speedKey);
        if (!item) continue;
        item->setName(PlatformController::currentPlatform()->nameForFan(identifier));
        item->setType(2);
        item->setIndex(static_cast<int64_t>(items().size()));
        item->setValue(valueForSensorKey(speedKey));
        // The minimum is loaded before the table overrides and the maximum after them. When
        // several entries match, the last one sets the name and limits.
        item->loadMinimumValue();
        for (const Value& entry : table) {
            const std::string key = entry["key"].stringValue();
            if (key != speedKey && key != identifier) continue;
            item->setLow(static_cast<float>(entry["low"].doubleValue()));
            item->setHigh(static_cast<float>(entry["high"].doubleValue()));
            item->setName(entry["name"].stringValue());
            item->setHasFixedLimits(true);
            // Fixed limits also become the recorded extremes.
            item->setLowestRecordedValue(item->low());
            item->setHighestRecordedValue(item->high());
        }
        item->loadMaximumValue();
        item->updatePercentage();
        ++made;
    }
    if (made > 0) fanControlSupported_ = true;
}

void SensorsStatCollectorMac::loadSeenLimitsForSensor(SensorStatCollectorItem& item) {
    const std::string& path = dbpath();
    if (path.empty()) return;
    const ValueArray key{Value(item.key())};
    historyaccess::Rows rows = historyaccess::query(path, "SELECT * FROM sensor_limits WHERE uuid = ?", key);
    // A stored row wins. Its low of 0, the column default when only the high was inserted below,
    // becomes -1.
    if (!rows.empty()) {
        const float low = static_cast<float>(rows.front()["low"].doubleValue());
        item.setLowestRecordedValue(low == 0 ? -1 : low);
        item.setHighestRecordedValue(static_cast<float>(rows.front()["high"].doubleValue()));
        return;
    }
    float highest = 0;
    // With no row, the highest value across the three history tables is used: maxima 41.5, 44 and
    // none give 44. Empty tables give 0.
    for (const char* table : {"hour_sensorhistory", "day_sensorhistory", "week_sensorhistory"}) {
        historyaccess::Rows max =
            historyaccess::query(path, format("SELECT max(value) FROM `%s` where uuid = ?", table), key);
        if (max.empty()) continue;
        const Value& v = max.front()["max(value)"];
        if (v.isNumber() && float(v.doubleValue()) > highest) highest = float(v.doubleValue());
    }
    item.setHighestRecordedValue(highest);
    // The row is written now, so the next start reads it instead of scanning history. The lowest
    // seen value stays unset on this path.
    historyaccess::execute(path, "insert into sensor_limits (uuid, high) values (?, ?)",
                           ValueArray{Value(item.key()), Value(double(highest))});
}

void SensorsStatCollectorMac::startLogging() {
    // The base starts first; the processor-frequency start is empty here.
    StatCollector::startLogging();
    startIntelSensors();
}

void SensorsStatCollectorMac::updateFrequencySensors(double sampleID) {
    // Index i pairs each reading list with the key at the same position. A list without a key is
    // still emptied.
    for (size_t i = 0; i < intelFrequencyCache_.size(); ++i) {
        std::vector<double>& readings = intelFrequencyCache_[i];
        if (readings.empty()) continue;
        double sum = 0;
        for (double r : readings) sum += r;
        // Readings 2.0, 3.0 and 4.0 average to 3.0.
        float average = float(sum / double(readings.size()));
        readings.clear();
        if (std::isnan(average)) average = 0;
        if (i >= intelFrequencyKeyCache_.size()) continue;
        auto item = std::dynamic_pointer_cast<SensorStatCollectorItemMac>(sensorWithKey(intelFrequencyKeyCache_[i]));
        if (!item) continue;
        item->setValue(average);
        item->updateLimits();
        item->addValue(item->value(), sampleID);
        // Marking the item excludes it from the regular read loop in updateStats.
        item->setIntelFrequencySensor(true);
    }
}

void SensorsStatCollectorMac::updateStats(int64_t sequence) {
    const double sampleID = sampleIndex(0).sampleID;
    // A fresh collector-level slot carrying this sample number is pushed before any item is read.
    if (SampleRing ring = storageForType(0)) {
        ring.push(0);
        ring[0].sampleID = sampleID;
    }
    if (updaterBlock()) {
        // An updater block replaces the whole per-item pass, including the limit writes and the
        // finish block.
        updaterBlock()(*this, sequence, sampleID);
        return;
    }
    for (const auto& base : items()) {
        auto item = std::dynamic_pointer_cast<SensorStatCollectorItemMac>(base);
        if (!item || item->temporary() || item->intelFrequencySensor()) continue;
        // Type 1 items only recompute their percentage from the current value; all other types
        // take a new reading first.
        if (item->type() == 1) item->updatePercentage();
        else item->updateValue();
        item->addValue(item->value(), sampleID);
    }
    updateFrequencySensors(sampleID);
    for (const auto& base : items()) {
        auto item = std::static_pointer_cast<SensorStatCollectorItem>(base);
        // Only items whose recorded extremes moved are queued, and only when there is a database
        // path.
        if (!item->recordedValueChanged() || dbpath().empty()) continue;
        historyaccess::addWrite(dbpath(), "UPDATE %@ SET low = ?, high = ? WHERE uuid = ?", "sensor_limits",
                                ValueArray{Value(double(item->lowestRecordedValue())),
                                           Value(double(item->highestRecordedValue())), Value(item->key())});
    }
    if (updaterFinishBlock()) updaterFinishBlock()(*this);
}

}  // namespace telvo
