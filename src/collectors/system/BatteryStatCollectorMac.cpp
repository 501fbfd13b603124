// Sampling of the power sources.
#include "collectors/system/BatteryStatCollectorMac.h"

#include <cmath>
#include <optional>
#include <type_traits>

#include "collectors/framework/HistoryAccess.h"
#include "collectors/framework/SharedCollector.h"
#include "collectors/system/LiveSample.h"
#include "history/HistoryDatabaseController.h"
#include "platform/registry/Registry.h"
#include "platform/time/Clock.h"

namespace telvo {

// A value of a battery that is kept as change rows in a table of its own: the query for an
// item's last row, the one insert of a change, where the item holds the value and whether it
// was read while the stored one was still coming, and how two readings are told apart.
template <typename T>
struct BatteryTrackedValue {
    const char* lastStored;
    const char* insert;
    const char* column;
    T BatteryStatCollectorItem::*current;
    bool BatteryStatCollectorItemMac::*readMeanwhile;
    bool (*differ)(T, T);

    T fromRow(const Value& row) const {
        if constexpr (std::is_floating_point_v<T>) return T(row[column].doubleValue());
        else return T(row[column].intValue());
    }
    static Value stored(T v) {
        if constexpr (std::is_floating_point_v<T>) return Value(double(v));
        else return Value(v);
    }
};

namespace {

constexpr double kBluetoothInterval = 10.0;

std::string withoutLeadingBlank(const std::string& s) { return !s.empty() && s[0] == ' ' ? s.substr(1) : s; }

bool differs(float a, float b) { return std::isnan(a) || std::isnan(b) || a != b; }
bool cyclesDiffer(int64_t a, int64_t b) { return a != b; }

const BatteryTrackedValue<int64_t> kCycles{
    "SELECT * FROM battery_cycles WHERE uuid = ? ORDER BY time DESC LIMIT 1",
    "insert into battery_cycles (time, uuid, cycles) values (?, ?, ?)", "cycles",
    &BatteryStatCollectorItem::cycles, &BatteryStatCollectorItemMac::cyclesRead, cyclesDiffer};
const BatteryTrackedValue<float> kHealth{
    "SELECT * FROM battery_health WHERE uuid = ? ORDER BY time DESC LIMIT 1",
    "insert into battery_health (time, uuid, health) values (?, ?, ?)", "health",
    &BatteryStatCollectorItem::health, &BatteryStatCollectorItemMac::healthRead, differs};

}  // namespace

std::shared_ptr<BatteryStatCollectorMac> BatteryStatCollectorMac::sharedBatteryCollector() {
    return SharedCollector<BatteryStatCollectorMac>::get([] {
        auto c = std::make_shared<BatteryStatCollectorMac>();
        c->setup();
        return c;
    });
}

void BatteryStatCollectorMac::cleanupShared() { SharedCollector<BatteryStatCollectorMac>::drop(); }

void BatteryStatCollectorMac::setup() { setSession(int64_t(std::floor(platform::Clock::now()))); }

StatCollector::ItemFactory BatteryStatCollectorMac::itemClass() const {
    const bool external = externalSourceTime;
    return [external] {
        auto item = std::make_shared<BatteryStatCollectorItemMac>();
        item->externalSourceTime = external;
        return item;
    };
}

std::shared_ptr<BatteryStatCollectorItemMac> BatteryStatCollectorMac::batteryItem(const std::string& key) {
    return std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(itemWithKey(key));
}

void BatteryStatCollectorMac::readPowerSources() { snapshot_ = powerSources_.read(); }

ValueArray BatteryStatCollectorMac::batteriesIOPS() { return snapshot_.descriptions; }

ValueArray BatteryStatCollectorMac::batteriesSmart() {
    ValueArray out;
    auto registry = registry::Registry::shared();
    for (const registry::EntryRef& e : registry->matchingServices(registry::Registry::nameMatching("AppleSmartBattery"))) {
        Value p = e->properties();
        if (p.isDictionary() && p.count() > 0) out.push_back(std::move(p));
    }
    if (!out.empty()) return out;
    return snapshot_.smartBatteries;
}

void BatteryStatCollectorMac::writeChange(const char* sql, const std::string& key, const Value& value) {
    if (dbpath().empty()) return;
    // The row goes to the file's own queue; a later read of the tables runs after it there.
    const std::string text = sql;
    const ValueArray args{Value(platform::Clock::now()), Value(key), value};
    databaseItemWithPath(dbpath())->queryDatabaseAsync([text, args](const FMDatabasePtr& db) {
        if (db) db->executeUpdate(text, args);
    });
}

template <typename T>
void BatteryStatCollectorMac::noteReading(BatteryStatCollectorItemMac& item, const BatteryTrackedValue<T>& value, T before) {
    const bool changed = value.differ(item.*value.current, before);
    if (item.storedValuesPending) item.*value.readMeanwhile = item.*value.readMeanwhile || changed;
    else if (changed) writeChange(value.insert, item.key(), BatteryTrackedValue<T>::stored(item.*value.current));
}

// A new item's value once its last stored one has come: with no reading taken meanwhile the
// item takes the stored value; a reading meanwhile is kept and needs a change row when nothing
// was stored or it differs from what was.
template <typename T>
void BatteryStatCollectorMac::takeStored(BatteryStatCollectorItemMac& item, const BatteryTrackedValue<T>& value,
                                         const std::optional<T>& stored) {
    if (!(item.*value.readMeanwhile)) {
        if (stored) item.*value.current = *stored;
        return;
    }
    item.*value.readMeanwhile = false;
    if (!stored || value.differ(item.*value.current, *stored))
        writeChange(value.insert, item.key(), BatteryTrackedValue<T>::stored(item.*value.current));
}

void BatteryStatCollectorMac::loadStoredValues(const std::shared_ptr<BatteryStatCollectorItemMac>& item) {
    if (dbpath().empty()) return;
    // Both reads run on the local file's queue, one after the other; the second answer
    // finishes the load on the main queue.
    struct Stored {
        std::optional<int64_t> cycles;
        std::optional<float> health;
    };
    auto stored = std::make_shared<Stored>();
    std::weak_ptr<StatCollector> weakCollector = weak_from_this();
    std::weak_ptr<BatteryStatCollectorItemMac> weakItem = item;
    const ValueArray key{Value(item->key())};
    const bool asked = historyaccess::queryAsync(dbpath(), kCycles.lastStored, key, [stored](historyaccess::Rows rows) {
        if (!rows.empty()) stored->cycles = kCycles.fromRow(rows.front());
    });
    if (!asked) return;
    item->storedValuesPending = true;
    historyaccess::queryAsync(
        dbpath(), kHealth.lastStored, key, [stored, weakCollector, weakItem](historyaccess::Rows rows) {
            if (!rows.empty()) stored->health = kHealth.fromRow(rows.front());
            auto self = std::static_pointer_cast<BatteryStatCollectorMac>(weakCollector.lock());
            auto it = weakItem.lock();
            if (!self || !it) return;
            it->storedValuesPending = false;
            self->takeStored(*it, kCycles, stored->cycles);
            self->takeStored(*it, kHealth, stored->health);
        });
}

void BatteryStatCollectorMac::updateStats() {
    // 1. The collector's own level 0 keeps only the sample numbers.
    SampleRing ring = storageForType(0);
    const double sampleID = sampleIndex(0).sampleID;
    if (ring) {
        ring.push(0);
        ring[0].sampleID = sampleID;
    }
    // 2, 3.
    updateAdapter();
    for (const auto& item : items()) item->setExists(false);

    // 4. Power sources.
    readPowerSources();
    const ValueArray smart = batteriesSmart();
    for (const Value& d : batteriesIOPS()) {
        const bool internal = d["Transport Type"].stringValue() == "Internal";
        std::string key;
        if (d.has("Hardware Serial Number")) key = d["Hardware Serial Number"].stringValue();
        else if (d.has("Power Source ID")) key = d["Power Source ID"].stringValue();
        else if (d.has("Name")) key = withoutLeadingBlank(d["Name"].stringValue());
        else continue;

        auto item = batteryItem(key);
        if (!item) {
            item = std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(newItemWithKey(key));
            if (!item) continue;
            item->externalSourceTime = externalSourceTime;
            item->type = internal ? 0 : 1;
            loadStoredValues(item);
        }
        item->setExists(true);
        const int64_t cycles = item->cycles, source = item->source;
        const float health = item->health;
        item->processIOPS(d);
        if (internal && smart.size() == 1) item->processSmart(smart[0]);
        noteReading(*item, kCycles, cycles);
        noteReading(*item, kHealth, health);
        if (item->source != source)
            writeChange("insert into battery_sources (time, uuid, source) values (?, ?, ?)", key, Value(item->source));
    }

    // 5. Peripherals, at most once in ten seconds; they stay between readings.
    if (!disableAllBluetooth) {
        const double now = platform::Clock::now();
        // A clock set back behind the last reading reads at once, rather than keeping the
        // peripherals' old values until the clock has caught up again.
        if (now > lastBluetoothTime + kBluetoothInterval || now < lastBluetoothTime) {
            lastBluetoothTime = now;
            updateBluetooth();
        } else {
            for (const auto& item : items()) {
                auto battery = std::dynamic_pointer_cast<BatteryStatCollectorItem>(item);
                if (battery && battery->type == 2) battery->setExists(true);
            }
        }
    }

    // 6. Samples of the items that exist; the others are gone.
    auto& list = mutableItems();
    for (size_t i = 0; i < list.size();) {
        if (list[i]->exists()) {
            if (auto battery = std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(list[i]))
                battery->updateWithIdentifier(sampleID);
            ++i;
        } else {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // 7.
    livesample::finish(*this);
}

std::shared_ptr<BatteryStatCollectorItemMac> BatteryStatCollectorMac::internalBattery() const {
    for (const auto& item : items()) {
        auto b = std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(item);
        if (b && !b->temporary() && b->type == 0) return b;
    }
    return nullptr;
}

bool BatteryStatCollectorMac::hasInteralBattery() const {
    for (const auto& item : items()) {
        auto b = std::dynamic_pointer_cast<BatteryStatCollectorItem>(item);
        if (b && b->type == 0) return true;
    }
    return false;
}

std::shared_ptr<BatteryStatCollectorItemMac> BatteryStatCollectorMac::primaryBattery() const {
    for (const auto& item : items()) {
        auto b = std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(item);
        if (b && b->type == 0) return b;
    }
    return items().empty() ? nullptr : std::dynamic_pointer_cast<BatteryStatCollectorItemMac>(items().front());
}

}  // namespace telvo
