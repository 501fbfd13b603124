// The battery collector on the fixture power supplies and on power-source descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>

#include "BatteryFixture.h"
#include "QueueGate.h"
#include "history/HistoryDatabaseController.h"
#include "support/CommandOutput.h"
#include "support/TimeLimit.h"

using namespace telvo;

namespace {

// Every test here starts from the battery fixture's machine files. Any file a test writes or
// removes applies to that test only.
class BatteryStatCollectorTest : public systest::BatteryFixture {};

// A collector whose power sources are given descriptions, for the key rules.
class DescribedBatteries : public BatteryStatCollectorMac {
public:
    // These descriptions are what the next updateStats sees as the machine's power sources.
    ValueArray given;

protected:
    // The snapshot takes the given descriptions and an empty second part, so no smart battery
    // properties reach the items.
    void readPowerSources() override { snapshot_ = {given, {}}; }
};

// This builds a dictionary Value from key and value pairs, set in order.
Value dict(std::initializer_list<std::pair<const char*, Value>> entries) {
    Value d{ValueDictionary{}};
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

TEST_F(BatteryStatCollectorTest, SamplesOnEverySixthTick) {
    auto c = BatteryStatCollectorMac::sharedBatteryCollector();
    // The collector samples only on ticks 0, 6 and 12 in the range 0 to 13.
    for (int64_t sequence = 0; sequence <= 13; ++sequence)
        EXPECT_EQ(c->shouldUpdateStateForSequence(sequence), sequence % 6 == 0) << "tick " << sequence;

    startCollector(*c);
    // first is the ID the next sample will get. Three samples then carry first, first + 1 and
    // first + 2.
    const double first = c->sampleIndex(0).sampleID + 1;
    for (int i = 0; i < 13; ++i) tick();  // ticks 0 to 12
    // Thirteen ticks reach tick 12, so exactly three samples are taken.
    EXPECT_EQ(c->sampleIndex(0).sampleID, first + 2) << "ticks 0, 6 and 12 sample";
    auto bat = item(*c, "BAT0");
    ASSERT_TRUE(bat);
    EXPECT_EQ(bat->sampleAtIndex(0, 0).sampleID, first + 2);
    // Index 0 is the newest sample, so index 2 is the oldest of the three and has ID first.
    EXPECT_EQ(bat->sampleAtIndex(2, 0).sampleID, first);
    // No fourth sample exists, so index 3 reads as an empty sample with ID 0.
    EXPECT_EQ(bat->sampleAtIndex(3, 0).sampleID, 0) << "no fourth sample";
    EXPECT_EQ(c->storageForType(0)[0].sampleID, first + 2) << "the collector's level 0 keeps the sample numbers";
    EXPECT_EQ(c->storageForType(0)[2].sampleID, first);
}

TEST_F(BatteryStatCollectorTest, FixtureSuppliesGiveTheirItemsAndGoldenReply) {
    auto c = BatteryStatCollectorMac::sharedBatteryCollector();
    startCollector(*c);
    // One sample is taken before any items are read.
    samples(*c, 1);
    // AC decides the state and is no item; the pen's battery is on USB and is left out.
    EXPECT_EQ(keys(*c), (std::vector<std::string>{"BAT0", "UPS123", "aa:bb:cc:dd:ee:ff"}));

    // BAT0 has a blank serial, so the folder name is its key.
    auto bat = item(*c, "BAT0");  // blank serial: the folder name is the key
    EXPECT_EQ(bat->name.value_or(""), "Fixture Battery");
    EXPECT_EQ(bat->type, 0);
    EXPECT_EQ(bat->percentage, 57.0f);
    EXPECT_EQ(bat->state, 1);
    EXPECT_EQ(bat->source, 1);
    // The battery holds 28.5 Wh of 50 Wh and charges at 10 W. The 21.5 Wh still to fill takes 2.15
    // h, which is 129 minutes.
    EXPECT_EQ(bat->time, 129) << "(50 - 28.5) Wh at 10 W";
    EXPECT_EQ(bat->cycles, 300);
    // Health is energy_full over energy_full_design: 50 / 52 × 100 ≈ 96.15.
    EXPECT_NEAR(bat->health, 50.0 / 52.0 * 100.0, 0.01);
    EXPECT_EQ(bat->voltage, 12500.0f);
    // The date is checked in local time, so this passes in any time zone only if the stored time
    // is local midnight.
    std::time_t made = std::time_t(bat->manufactureTime);
    std::tm local{};
    localtime_r(&made, &local);
    EXPECT_EQ(local.tm_year + 1900, 2017);
    EXPECT_EQ(local.tm_mon + 1, 4);
    EXPECT_EQ(local.tm_mday, 6);
    EXPECT_EQ(local.tm_hour, 0);

    auto ups = item(*c, "UPS123");
    EXPECT_EQ(ups->type, 1);
    EXPECT_EQ(ups->percentage, 100.0f);
    // An internal battery at 100 % that is still charging keeps state 1; see the edge cases below.
    EXPECT_EQ(ups->state, 0) << "an external source at exactly 100 % reports state 0 while charging";
    EXPECT_EQ(ups->source, 1);
    EXPECT_EQ(ups->cycles, -1);
    EXPECT_EQ(ups->health, -1.0f);

    auto mouse = item(*c, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(mouse->type, 2);
    EXPECT_EQ(mouse->state, 2);
    EXPECT_EQ(mouse->subtype, 3);
    EXPECT_EQ(mouse->source, 0);
    EXPECT_EQ(mouse->percentage, 45.0f);
    EXPECT_EQ(mouse->name.value_or(""), "Fixture Mouse");
    EXPECT_EQ(mouse->product.value_or(""), "Fixture Mouse");

    samples(*c, 1);
    // A second sample is taken so that the golden reply holds two samples.
    expectGolden("battery_v3.xml", c->xmlNodesFromAttributes(request("0", 3)));
}

TEST_F(BatteryStatCollectorTest, PowerSupplyStatesAndTimes) {
    const std::string bat = "/sys/class/power_supply/BAT0/";
    struct Case {
        const char* what;
        const char* status;
        // A null value removes the whole AC folder, not just its online file.
        const char* acOnline;  // nullptr: no mains supply at all
        // Time is in minutes. At 10 W, the 21.5 Wh still to fill gives 129, and the 28.5 Wh left
        // gives 171. The value -2 means full and -1 means no time.
        int64_t state, source, time;
    } cases[] = {
        {"charging at 10 W", "Charging", "1", 1, 1, 129},
        {"full", "Full", "1", 0, 1, -2},
        {"plugged, not charging", "Not charging", "1", 3, 1, -1},
        {"discharging at 10 W", "Discharging", "0", 2, 0, 171},
        {"no mains supply, discharging", "Discharging", nullptr, 2, 0, 171},
        {"no mains supply, charging", "Charging", nullptr, 1, 1, 129},
        {"no mains supply, unknown status", "Unknown", nullptr, 0, -1, -1},
    };
    for (const Case& k : cases) {
        // The shared collector is rebuilt for each case, so it reads the files this case has just
        // written.
        BatteryStatCollectorMac::resetForTesting();
        writeMachineFile(bat + "status", std::string(k.status) + "\n");
        // With no mains supply, the source follows the battery status: charging gives 1,
        // discharging gives 0 and unknown gives -1.
        if (k.acOnline) writeMachineFile("/sys/class/power_supply/AC/online", std::string(k.acOnline) + "\n");
        else removeMachineFile("/sys/class/power_supply/AC");
        auto c = BatteryStatCollectorMac::sharedBatteryCollector();
        c->updateStats();
        auto b = item(*c, "BAT0");
        ASSERT_TRUE(b) << k.what;
        EXPECT_EQ(b->state, k.state) << k.what;
        EXPECT_EQ(b->source, k.source) << k.what;
        EXPECT_EQ(b->time, k.time) << k.what;
    }
}

// The test breaks some files and removes others, then checks that their fields are absent rather
// than zero.
TEST_F(BatteryStatCollectorTest, MissingOrMalformedFilesLeaveFieldsAbsent) {
    const std::string bat = "/sys/class/power_supply/BAT0/";
    // "full" cannot be read as a number. The percentage still comes out as 57, from energy_now
    // divided by energy_full.
    writeMachineFile(bat + "capacity", "full\n");  // text where a number belongs
    removeMachineFile(bat + "cycle_count");
    removeMachineFile(bat + "power_now");
    writeMachineFile(bat + "energy_full_design", "\n");
    power::PowerSources reader;
    auto snapshot = reader.read();
    ASSERT_EQ(snapshot.descriptions.size(), 2u);
    const Value& d = snapshot.descriptions[0];
    EXPECT_EQ(d["Power Source ID"].stringValue(), "BAT0");
    EXPECT_FALSE(d.has("Hardware Serial Number"));
    EXPECT_EQ(d["Current Capacity"].intValue(), 57) << "energy_now / energy_full";
    // Without power_now there is no rate, so no time to full can be worked out.
    EXPECT_EQ(d["Time to Full Charge"].intValue(), -1) << "no rate";
    const Value& smart = snapshot.smartBatteries[0];
    EXPECT_FALSE(smart.has("CycleCount"));
    EXPECT_FALSE(smart.has("DesignCapacity"));
    // The manufacture date is packed as (2017 − 1980) × 512 + 4 × 32 + 6 = 19078. The same value
    // is later read back as 6 April 2017.
    EXPECT_EQ(smart["ManufactureDate"].intValue(), 19078);

    // No capacities at all: no health, and no health row on every sample.
    removeMachineFile(bat + "energy_full");
    removeMachineFile(bat + "energy_now");
    auto c = BatteryStatCollectorMac::sharedBatteryCollector();
    startCollector(*c);
    samples(*c, 3);
    settleRows();
    EXPECT_EQ(item(*c, "BAT0")->health, -1.0f);
    EXPECT_EQ(item(*c, "BAT0")->percentage, -1.0f);
    // Health stays -1 over all three samples, so no health row is ever written.
    EXPECT_EQ(sqlNumber(fwtest::kLocalDB, "select count(*) from battery_health"), 0);
}

// Each case has a description, the item's type (0 internal, 1 external) and the expected state,
// source, time and percentage. Time is -2 when charged with a time to full, -3 when charged
// without one, and -1 while it is being calculated. Percentage is -1 when no capacity is given,
// and capacities outside 0 to 100 are clamped, so 140 gives 100 and -5 gives 0.
TEST_F(BatteryStatCollectorTest, DescriptionEdgeCases) {
    struct Case {
        const char* what;
        Value description;
        int64_t type;
        int64_t state, source, time;
        float percentage;
    } cases[] = {
        {"charged on AC", dict({{"Power Source State", Value("AC Power")}, {"Is Charged", Value(true)},
                                {"Time to Full Charge", Value(0)}}),
         0, 0, 1, -2, -1},
        {"charged on AC, no time to full", dict({{"Power Source State", Value("AC Power")}, {"Is Charged", Value(1)}}),
         0, 0, 1, -3, -1},
        {"charging, time being calculated", dict({{"Power Source State", Value("AC Power")}, {"Is Charging", Value(true)},
                                                  {"Time to Full Charge", Value(-1)}}),
         0, 1, 1, -1, -1},
        {"charging", dict({{"Power Source State", Value("AC Power")}, {"Is Charging", Value(true)},
                           {"Time to Full Charge", Value(42)}}),
         0, 1, 1, 42, -1},
        {"on AC, not charging", dict({{"Power Source State", Value("AC Power")}, {"Time to Full Charge", Value(0)}}),
         0, 3, 1, -1, -1},
        {"discharging, time being calculated",
         dict({{"Power Source State", Value("Battery Power")}, {"Time to Empty", Value(-1)}}), 0, 2, 0, -1, -1},
        {"discharging, no time to empty", dict({{"Power Source State", Value("Battery Power")}}), 0, 2, 0, 0, -1},
        {"no state", dict({{"Current Capacity", Value(50)}}), 0, 0, -1, -1, 50},
        {"external source full while charging",
         dict({{"Power Source State", Value("AC Power")}, {"Is Charging", Value(true)},
               {"Time to Full Charge", Value(5)}, {"Current Capacity", Value(100)}}),
         1, 0, 1, 5, 100},
        {"internal battery full while charging",
         dict({{"Power Source State", Value("AC Power")}, {"Is Charging", Value(true)},
               {"Time to Full Charge", Value(5)}, {"Current Capacity", Value(100)}}),
         0, 1, 1, 5, 100},
        {"capacity above 100", dict({{"Current Capacity", Value(140)}}), 0, 0, -1, -1, 100},
        {"capacity below 0", dict({{"Current Capacity", Value(-5)}}), 0, 0, -1, -1, 0},
    };
    for (const Case& k : cases) {
        // A fresh item for each case, so no state carries over from the previous description.
        auto i = std::make_shared<BatteryStatCollectorItemMac>();
        // The type is set before processIOPS because the full-while-charging rule differs for
        // external and internal sources.
        i->type = k.type;
        i->processIOPS(k.description);
        EXPECT_EQ(i->state, k.state) << k.what;
        EXPECT_EQ(i->source, k.source) << k.what;
        EXPECT_EQ(i->time, k.time) << k.what;
        EXPECT_EQ(i->percentage, k.percentage) << k.what;
    }
}

// Health is max capacity over design capacity, capped at 100. So 5400 over 5000 gives 100, 4000
// over 5000 gives 80, and a design capacity of 0 gives 100 rather than a division by zero. With no
// design capacity, health is -1.
TEST_F(BatteryStatCollectorTest, SmartBatteryHealthAndDate) {
    struct Case {
        Value properties;
        float health;
    } cases[] = {
        {dict({{"MaxCapacity", Value(5400)}, {"DesignCapacity", Value(5000)}}), 100},
        {dict({{"MaxCapacity", Value(4000)}, {"DesignCapacity", Value(5000)}}), 80},
        {dict({{"MaxCapacity", Value(4000)}, {"DesignCapacity", Value(0)}}), 100},
        {dict({{"MaxCapacity", Value(4000)}}), -1},  // no design capacity: no health
        {dict({}), -1},
    };
    for (const Case& k : cases) {
        auto i = std::make_shared<BatteryStatCollectorItemMac>();
        i->processSmart(k.properties);
        EXPECT_FLOAT_EQ(i->health, k.health) << k.properties.description();
        // Smart battery properties always name the item "Internal Battery", whatever they contain.
        EXPECT_EQ(i->name.value_or(""), "Internal Battery");
        EXPECT_EQ(i->cycles, -1) << "no cycle count: none";
    }
    auto i = std::make_shared<BatteryStatCollectorItemMac>();
    i->processSmart(dict({{"ManufactureDate", Value(19078)}, {"CycleCount", Value(12)}}));
    std::time_t made = std::time_t(i->manufactureTime);
    std::tm local{};
    localtime_r(&made, &local);
    EXPECT_EQ(local.tm_year + 1900, 2017);
    EXPECT_EQ(local.tm_mon + 1, 4);
    EXPECT_EQ(local.tm_mday, 6);
    EXPECT_EQ(i->cycles, 12);
    const double first = i->manufactureTime;
    // 19079 is one day later. The item keeps the first date it read.
    i->processSmart(dict({{"ManufactureDate", Value(19079)}}));
    EXPECT_EQ(i->manufactureTime, first) << "read once per item";
}

TEST_F(BatteryStatCollectorTest, KeysAndNamesOfDescriptions) {
    auto c = std::make_shared<DescribedBatteries>();
    // Bluetooth is turned off so that only the given descriptions produce items.
    c->disableAllBluetooth = true;
    // Only the first leading blank of a name is dropped, so "  Two Blanks" keys as " Two Blanks".
    // A serial number is used as the key before the power source ID. A number ID becomes text, so
    // 7 keys as "7". A description with none of these is skipped.
    c->given = {
        dict({{"Name", Value(" Lone Battery")}, {"Transport Type", Value("USB")}}),
        dict({{"Name", Value("  Two Blanks")}, {"Transport Type", Value("USB")}}),
        dict({{"Name", Value("By ID")}, {"Power Source ID", Value(7)}}),
        dict({{"Name", Value("By Serial")}, {"Power Source ID", Value(8)}, {"Hardware Serial Number", Value("SN1")}}),
        dict({{"Transport Type", Value("USB")}}),  // nothing to key it by: skipped
    };
    c->updateStats();
    EXPECT_EQ(keys(*c), (std::vector<std::string>{"Lone Battery", " Two Blanks", "7", "SN1"}));
    EXPECT_EQ(item(*c, "Lone Battery")->name.value_or(""), "Lone Battery");
    EXPECT_EQ(item(*c, " Two Blanks")->name.value_or(""), " Two Blanks");

    // A source that disappears is gone from the next sample.
    c->given.erase(c->given.begin());
    c->updateStats();
    EXPECT_EQ(keys(*c), (std::vector<std::string>{" Two Blanks", "7", "SN1"}));
}

// Rows are written only when a value changes. A cycles, health or source row is kept only when it
// differs from the last stored value, and this still holds across a restart.
TEST_F(BatteryStatCollectorTest, ChangeRowsOfCyclesHealthAndSources) {
    const std::string& db = fwtest::kLocalDB;
    {
        auto c = BatteryStatCollectorMac::sharedBatteryCollector();
        startCollector(*c);
        samples(*c, 1);
        settleRows();
        EXPECT_EQ(sql(db, "select uuid, cycles from battery_cycles"), "BAT0|300");
        // Only sources with a source value write a row; the Bluetooth mouse writes none.
        EXPECT_EQ(sql(db, "select uuid, source from battery_sources order by uuid"), "BAT0|1\nUPS123|1")
            << "one row per source at the first sample; peripherals write none";
        // Health 50 / 52 × 100 is stored as 96.15 when rounded.
        EXPECT_EQ(sql(db, "select uuid, round(health, 2) from battery_health"), "BAT0|96.15");

        samples(*c, 2);
        settleRows();
        EXPECT_EQ(sqlNumber(db, "select count(*) from battery_cycles"), 1) << "unchanged count, no row";

        writeMachineFile("/sys/class/power_supply/BAT0/cycle_count", "301\n");
        samples(*c, 2);
        settleRows();
        // Raising cycle_count to 301 adds exactly one cycles row. Health and sources are
        // unchanged, so they add none.
        EXPECT_EQ(sql(db, "select cycles from battery_cycles order by rowid"), "300\n301");
        EXPECT_EQ(sqlNumber(db, "select count(*) from battery_health"), 1);
        EXPECT_EQ(sqlNumber(db, "select count(*) from battery_sources"), 2);

        // Unplugged: one source row for the battery.
        writeMachineFile("/sys/class/power_supply/AC/online", "0\n");
        writeMachineFile("/sys/class/power_supply/BAT0/status", "Discharging\n");
        samples(*c, 1);
        settleRows();
        // The unplug appears as one new row, 0, after the first row, 1.
        EXPECT_EQ(sql(db, "select source from battery_sources where uuid = 'BAT0' order by rowid"), "1\n0");
    }
    // A restart with the same count and health writes no cycles or health row.
    flush();
    BatteryStatCollectorMac::resetForTesting();
    auto again = BatteryStatCollectorMac::sharedBatteryCollector();
    startCollector(*again);
    samples(*again, 1);
    settleRows();
    EXPECT_EQ(item(*again, "BAT0")->cycles, 301);
    // The restarted collector reads 301 and 96.15, which match the last stored values, so the
    // counts stay at 2 and 1.
    EXPECT_EQ(sqlNumber(db, "select count(*) from battery_cycles"), 2);
    EXPECT_EQ(sqlNumber(db, "select count(*) from battery_health"), 1);
}

TEST_F(BatteryStatCollectorTest, ANewSourceDoesNotWaitForABusyFileAndItsStoredValuesStillCount) {
    const std::string& db = fwtest::kLocalDB;
    auto c = BatteryStatCollectorMac::sharedBatteryCollector();
    startCollector(*c);
    // The rows stored before the sample stand in for readings from an earlier run.
    sql(db, "insert into battery_cycles (time, uuid, cycles) values (1, 'BAT0', 300)");
    sql(db, "insert into battery_health (time, uuid, health) values (1, 'BAT0', 90)");
    // While the gate is held, the local database's queue does not run, so the stored values cannot
    // be read yet.
    auto gate = systest::QueueGate::hold(db);
    c->updateStats();  // both sources first seen while the file is held up (no main loop: it would wait too)
    // The sample must not wait for the queue: the gate is still held once updateStats returns.
    ASSERT_TRUE(gate->stillHeld()) << "a sample waited for the local file";
    ASSERT_TRUE(item(*c, "BAT0"));
    // The item marks that its stored values have not yet been compared.
    EXPECT_TRUE(item(*c, "BAT0")->storedValuesPending);
    gate->release();
    settleRows();

    // The same cycle count as stored: no row; a health other than the stored one: a row; the
    // source that stored nothing gets its first readings stored.
    EXPECT_FALSE(item(*c, "BAT0")->storedValuesPending);
    EXPECT_EQ(item(*c, "BAT0")->cycles, 300);
    EXPECT_EQ(sql(db, "select uuid, cycles from battery_cycles order by rowid"), "BAT0|300");
    EXPECT_EQ(sql(db, "select uuid, round(health, 2) from battery_health order by rowid"), "BAT0|90.0\nBAT0|96.15");
    samples(*c, 2);
    settleRows();
    // Later samples compare against these values, so the counts stay at 1 and 2.
    EXPECT_EQ(sqlNumber(db, "select count(*) from battery_cycles"), 1);
    EXPECT_EQ(sqlNumber(db, "select count(*) from battery_health"), 2);
}

// A new source's first reading told against its stored cycles and health, each value alike:
// the same as stored writes nothing, another or none stored writes a row, and no reading takes
// the stored value.
TEST_F(BatteryStatCollectorTest, FirstReadingsAgainstStoredCyclesAndHealth) {
    // Each case empties both tables, stores one value or none, and takes one sample. It then
    // checks the table's rows and the item's value, which keeps the stored value when the file
    // cannot be read.
    const std::string& db = fwtest::kLocalDB;
    struct Case {
        const char* why;
        const char* table;
        const char* stored;  // the stored value, or nullptr for none
        const char* file;    // the reading's file, removed when `read` is false
        bool read;
        const char* rows;    // the table's values afterwards
        double value;        // the item's value afterwards
    } cases[] = {
        {"cycles as stored", "battery_cycles", "300", "cycle_count", true, "300", 300},
        {"other cycles", "battery_cycles", "250", "cycle_count", true, "250\n300", 300},
        {"no cycles stored", "battery_cycles", nullptr, "cycle_count", true, "300", 300},
        {"no cycles read", "battery_cycles", "250", "cycle_count", false, "250", 250},
        {"health as stored", "battery_health", "96.15384674072266", "energy_full", true, "96.15", 96.15},
        {"other health", "battery_health", "90", "energy_full", true, "90.0\n96.15", 96.15},
        {"no health stored", "battery_health", nullptr, "energy_full", true, "96.15", 96.15},
        {"no health read", "battery_health", "90", "energy_full", false, "90.0", 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string column = std::string(c.table) == "battery_cycles" ? "cycles" : "health";
        const std::string file = std::string("/sys/class/power_supply/BAT0/") + c.file;
        // The machine file's content is saved so that it can be written back at the end of the
        // case.
        std::ifstream in(machine_ + file);
        const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!c.read) removeMachineFile(file);
        auto collector = BatteryStatCollectorMac::sharedBatteryCollector();
        startCollector(*collector);
        // The tables are emptied after startCollector, so only this case's stored value is
        // present.
        sql(db, "delete from battery_cycles");
        sql(db, "delete from battery_health");
        if (c.stored)
            sql(db, std::string("insert into ") + c.table + " (time, uuid, " + column + ") values (1, 'BAT0', " +
                        c.stored + ")");
        samples(*collector, 1);
        settleRows();
        const std::string shown = column == "cycles" ? "cycles" : "round(health, 2)";
        EXPECT_EQ(sql(db, "select " + shown + " from " + c.table + " where uuid = 'BAT0' order by rowid"), c.rows);
        auto battery = item(*collector, "BAT0");
        ASSERT_TRUE(battery);
        EXPECT_NEAR(column == "cycles" ? double(battery->cycles) : double(battery->health), c.value, 0.01);
        // The file is restored and pending work is run before the reset, so the next case starts
        // from the fixture's files.
        writeMachineFile(file, saved);
        dispatch::MainLoop::runUntilIdle();
        BatteryStatCollectorMac::resetForTesting();
    }
}

TEST_F(BatteryStatCollectorTest, TimeHeldUnknownForTenSecondsAfterAChange) {
    auto i = std::make_shared<BatteryStatCollectorItemMac>();
    const Value charging = dict({{"Power Source State", Value("AC Power")}, {"Is Charging", Value(true)},
                                 {"Time to Full Charge", Value(30)}});
    const Value discharging = dict({{"Power Source State", Value("Battery Power")}, {"Time to Empty", Value(90)}});
    i->processIOPS(charging);
    // The first update is not held, so the time comes out as computed.
    EXPECT_EQ(i->time, 30) << "the first update reports the time as computed";
    i->updateWithIdentifier(1);
    i->processIOPS(discharging);
    // Going from charging to discharging holds the time at -1 and sets delay.
    EXPECT_EQ(i->time, -1);
    EXPECT_TRUE(i->delay);
    platform::Clock::advance(9.0);
    dispatch::MainLoop::runUntilIdle();
    i->processIOPS(discharging);
    // After 9 seconds the hold still applies.
    EXPECT_EQ(i->time, -1);
    platform::Clock::advance(1.5);
    dispatch::MainLoop::runUntilIdle();
    i->processIOPS(discharging);
    // By 10.5 seconds the hold has ended, and the time to empty of 90 is shown.
    EXPECT_EQ(i->time, 90);
    EXPECT_FALSE(i->delay);

    // An item that is gone before its hold ends is not kept alive by it.
    std::weak_ptr<BatteryStatCollectorItemMac> weak = i;
    i->processIOPS(charging);
    i.reset();
    EXPECT_TRUE(weak.expired());
    // The time moves past the hold and the loop runs, so the pending hold ends with no item left.
    platform::Clock::advance(11.0);
    dispatch::MainLoop::runUntilIdle();
}

TEST_F(BatteryStatCollectorTest, MachineTextIsMadeXmlSafe) {
    // Each control byte and each byte that is not valid UTF-8 in the model name becomes the
    // replacement character U+FFFD, written EF BF BD. So \x01 gives one and \xff\xfe gives two.
    writeMachineFile("/sys/class/power_supply/BAT0/model_name", std::string("Bad\x01Name \xff\xfe end") + "\n");
    // The serial holds a control byte and <, &, > and ", which must reach the reply in a form XML
    // can parse.
    writeMachineFile("/sys/class/power_supply/BAT0/serial_number", std::string("SN\x02<&>\"") + "\n");
    auto c = BatteryStatCollectorMac::sharedBatteryCollector();
    startCollector(*c);
    samples(*c, 1);
    const std::string text = fwtest::nodesText(c->xmlNodesFromAttributes(request("0", 3)));
    // This check runs before the xmllint skip, so the replacement is checked even where xmllint is
    // missing.
    EXPECT_NE(text.find("Bad\xEF\xBF\xBDName \xEF\xBF\xBD\xEF\xBF\xBD end"), std::string::npos) << text;
    const std::string file = root_ + "/reply.xml";
    std::ofstream(file) << text;
    // xmllint prints its version to error output, hence 2>&1.
    const bool haveXmllint = telvo::testing::commandOutput("xmllint --version 2>&1").find("xmllint") != std::string::npos;
    if (!haveXmllint) GTEST_SKIP() << "xmllint is needed to parse the reply";
    EXPECT_EQ(telvo::testing::runShell("xmllint --noout '" + file + "'"), 0) << text;
}

TEST(BatteryClientSide, AnItemElementFillsTheClientsItem) {
    BatteryStatCollector collector;
    BatteryStatCollectorItem served;
    served.name = "Magic Mouse";
    served.time = 95, served.source = 0, served.type = 2, served.state = 2, served.cycles = 311;
    served.percentage = 57.25f, served.health = 88.5f;
    // The attributes are the ones a server writes for an item, with a condition added.
    Value attributes = served.xmlStorageItem();
    attributes.set("condition", Value("1"));

    BatteryStatCollectorItem client;
    // An index other than 0 changes nothing, so the cycles and name stay at their defaults.
    collector.xmlUpdateItem(client, attributes, 1);  // only the first index is taken
    EXPECT_EQ(client.cycles, -1);
    EXPECT_FALSE(client.name);

    collector.xmlUpdateItem(client, attributes, 0);
    EXPECT_EQ(client.name, std::optional<std::string>("Magic Mouse"));
    EXPECT_EQ(client.time, 95);
    EXPECT_EQ(client.source, 0);
    EXPECT_EQ(client.type, 2);
    EXPECT_EQ(client.state, 2);
    EXPECT_EQ(client.cycles, 311);
    EXPECT_EQ(client.condition, 1);
    EXPECT_FLOAT_EQ(client.percentage, 57.25f);
    EXPECT_FLOAT_EQ(client.health, 88.5f);

    // "type" is read as a number with a fraction and cut; a missing name clears the one held.
    attributes.set("type", Value("1.9"));
    // noName is a copy of the attributes without "name". Sending it clears the name the client
    // already holds.
    Value noName{ValueDictionary{}};
    for (const auto& [k, v] : attributes.dictionary())
        if (k != "name") noName.set(k, v);
    collector.xmlUpdateItem(client, noName, 0);
    EXPECT_EQ(client.type, 1);
    EXPECT_FALSE(client.name);
}

}  // namespace
