/*
 * Keeps a collector's nine sample levels and drives them from a once-a-second timer on the main
 * queue. Each tick runs samplingStep, on a global queue when threadedUpdating is true, which moves
 * the live level and calls updateStats; finishTick then advances every higher level whose due time
 * the live level has reached, averaging the ring named by the level's historyIndex into a new row,
 * and re-arms the timer. Every advance copies the level's time, nextTime and sampleID into each
 * item, so items share the collector's schedule. With storageType_ 2 the collector's rings keep
 * only numbers and times and the values live in the items. A wall-clock step shifts all schedules
 * by the same whole seconds.
 */
#include "collectors/framework/StatCollector.h"

#include <algorithm>
#include <cmath>

#include "collectors/framework/FreedMemory.h"
#include "collectors/framework/SampleWriting.h"
#include "platform/time/Clock.h"

namespace telvo {

namespace {
double now() { return platform::Clock::now(); }
}  // namespace

// Each level starts at number 1 with no schedule (nextTime 0); checkNextTimeAtIndex later sets its
// first due time from the clock.
StatCollector::StatCollector(int64_t sampleValueCount) : storage_(sampleValueCount) {
    for (int64_t l = 0; l < kSampleLevelCount; ++l) {
        sampleindexconfig& rec = storage_.level(l);
        rec.sampleID = 1;
        rec.time = 0;
        rec.nextTime = 0;
        rec.valuesLoaded = 1;
    }
    storage_.emptyValue().empty = 0;
    // The session is the clock's whole seconds at construction.
    session_ = static_cast<int64_t>(now());
    // Notifies delegates of mode 0 when an update finishes: directly for unthreaded collectors,
    // otherwise on the main queue through a weak reference, so a collector dropped in the meantime
    // is not notified.
    updaterFinishBlock_ = [](StatCollector& collector) {
        auto notify = [](StatCollector& c) { c.notifyUpdatedForMode(0); };
        if (!collector.threadedUpdating()) {
            notify(collector);
        } else {
            std::weak_ptr<StatCollector> weak = collector.weak_from_this();
            dispatch::Queue::main()->async([weak, notify] {
                if (auto c = weak.lock()) notify(*c);
            });
        }
    };
    queue_ = dispatch::Queue::createSerial(description());
    clearAllStorages();
}

// Items can outlive the collector, so their back pointer is cleared, but only on items that still
// point here.
StatCollector::~StatCollector() {
    for (auto& item : items_)
        if (item && item->parent() == this) item->setParent(nullptr);
}

// ---- Hooks

void StatCollector::updateStats(int64_t) { updateStats(); }
void StatCollector::updateStats() {}
bool StatCollector::threadedUpdating() const { return false; }

// With no delegates every sequence updates; otherwise at least one delegate that implements the
// question must answer yes.
bool StatCollector::shouldUpdateStateForSequence(int64_t sequence) {
    if (delegates_.empty()) return true;
    for (const auto& d : delegates_)
        if (d->respondsToShouldUpdateStateForSequence() && d->collectorShouldUpdateStateForSequence(*this, sequence))
            return true;
    return false;
}

void StatCollector::addLongTermSample(const Value&) {}
StatCollector::ItemFactory StatCollector::itemClass() const { return nullptr; }

void StatCollector::cleanup() {
    // The next timer firing sees this and returns without sampling or re-arming, which ends the
    // clock loop.
    stopped_ = true;
    queue_.reset();
    delegates_.clear();
}

std::string StatCollector::description() const {
    std::string type = statType();
    return "<StatCollector: " + (type.empty() ? std::string("base") : type) + ">";
}

void StatCollector::setDbTablePrefix(const std::string& p) {
    // Cached table names depend on the prefix, so both caches are emptied.
    dbTablePrefix_ = p;
    dbTables_.clear();
    dbTablesItems_.clear();
}

// ---- Levels

SampleRing StatCollector::storageForType(int64_t level) const { return storage_.ring(level); }

statsample StatCollector::sampleAtIndex(int64_t slot, int64_t level) const { return storage_.slot(slot, level); }

statsample StatCollector::sampleWithIdentifier(double sampleID, int64_t level) {
    return storage_.sampleWithIdentifier(sampleID, level);
}

sampleindexconfig StatCollector::sampleIndex(int64_t level) const {
    // An out-of-range level answers a zeroed record rather than failing.
    return isSampleLevel(level) ? storage_.level(level) : sampleindexconfig{};
}

sampleindexconfig* StatCollector::sampleIndexRecord(int64_t level) {
    return isSampleLevel(level) ? &storage_.level(level) : nullptr;
}

double StatCollector::idForInterval(int64_t level) const {
    return isSampleLevel(level) ? storage_.level(level).sampleID : 0;
}

void StatCollector::setID(double sampleID, int64_t level) {
    if (isSampleLevel(level)) storage_.level(level).sampleID = sampleID;
}

void StatCollector::setUpdated(bool updated, int64_t level) {
    if (isSampleLevel(level)) storage_.level(level).updated = updated ? 1 : 0;
}

bool StatCollector::updatedForInterval(int64_t level) const {
    return isSampleLevel(level) && storage_.level(level).updated != 0;
}

// With storageType_ 2 answers the smallest slot-0 number among live, loaded items (items at 12 and
// 9 give 9); otherwise the collector's own slot-0 number. A -1 is reported as 0.
double StatCollector::lowestSampleForStorageType(int64_t level) const {
    if (!isSampleLevel(level)) return 0;
    double found = 0;
    if (storageType_ == 2) {
        bool any = false;
        for (const auto& item : items_) {
            // Read without allocating a ring the item has not used yet (its slot 0 is number 0).
            if (!item || item->cleanedUp() || !item->sampleIndex(level).valuesLoaded) continue;
            double v = item->sampleAtIndex(0, level).sampleID;
            if (!any || v < found) found = v;
            any = true;
        }
        if (!any) return 0;
    } else {
        SampleRing ring = storageForType(level);
        if (!ring) return 0;
        found = ring[0].sampleID;
    }
    return found == -1 ? 0 : found;
}

void StatCollector::clearStorageForType(int64_t level) {
    for (auto& item : items_)
        if (item) item->clearStorageForType(level);
    // Items are cleared before the collector's own level.
    storage_.clearLevel(level, false);
}

void StatCollector::clearAllStorages() {
    for (int64_t l = 0; l < kSampleLevelCount; ++l) clearStorageForType(l);
}

// The window is one interval ending at the level's time. When the level averages level 0, the
// upper bound gets 0.99 s more, so a live sample stamped within that fraction after the boundary
// still counts. Example: time 1000, interval 6 takes slots in (994, 1000.99]. A start at or below
// 0 disables the tests and takes every non-empty slot.
Value StatCollector::averagesForIndex(int64_t level) const {
    if (!isSampleLevel(level)) return Value();
    const sampleindexconfig& rec = storage_.level(level);
    samplewriting::AverageWindow window;
    window.start = rec.time - rec.interval;
    window.upper = rec.historyIndex == 0 ? rec.time + 0.99 : rec.time;
    window.applyTests = window.start > 0;
    Value result = samplewriting::average(storageForType(rec.historyIndex), sampleValueCount(), window,
                                          config_["sampleKeys"]);
    result.set("time", Value(now()));
    return result;
}

Value StatCollector::historyItemForIndex(int64_t level) const { return averagesForIndex(level); }

// Each item that is neither temporary nor without history gives one entry; "empty" is 0 even when
// the list is empty.
Value StatCollector::historyItemsForIndex(int64_t level) const {
    ValueArray list;
    for (const auto& item : items_) {
        if (!item || item->temporary() || item->nohistory()) continue;
        Value h = item->historyItemForIndex(level);
        if (!h.isNull()) list.push_back(std::move(h));
    }
    ValueDictionary d;
    d["items"] = Value(std::move(list));
    d["empty"] = Value(0);
    return Value(std::move(d));
}

Value StatCollector::historySampleForIndex(int64_t level) const {
    return storageType_ == 2 ? historyItemsForIndex(level) : historyItemForIndex(level);
}

// A row marked empty, with every key listed in emptySampleKeys set to 0.
Value StatCollector::emptySampleWithIdentifier(double sampleID, double time) const {
    ValueDictionary d;
    d["sample"] = Value(sampleID);
    d["time"] = Value(time);
    d["empty"] = Value(1);
    for (const Value& key : config_["emptySampleKeys"].array()) d[key.stringValue()] = Value(0);
    return Value(std::move(d));
}

// ---- Writing into a ring

void StatCollector::addSample(const Value& sample, int64_t level) {
    SampleRing ring = storageForType(level);
    if (!ring) return;
    if (storageType_ == 2) {
        // Numbers and times only: the levels above 0 hold no values, and every slot's empty
        // flag is the cleared one.
        ring.push(0);
        ring[0].sampleID = sample["sample"].doubleValue();
        ring[0].time = sample["time"].doubleValue();
        return;
    }
    // A sample without its own number takes the one after slot 0, e.g. 41 gives 42. A number at or
    // below slot 0's, such as a duplicate or an older sample, is dropped before the ring is
    // pushed.
    double number = samplewriting::sampleNumber(sample, config_["addSampleIDKeys"]);
    if (number == 0) number = ring[0].sampleID + 1;
    if (number < 1 || number <= ring[0].sampleID) return;
    PushSamples(ring, sampleValueCount());
    addSampleWithSampleIDAtIndex(sample, level, number, 0);
}

void StatCollector::addSampleWithSampleID(const Value& sample, int64_t level, double sampleID) {
    SampleRing ring = storageForType(level);
    if (!ring) return;
    PushSamples(ring, sampleValueCount());
    addSampleWithSampleIDAtIndex(sample, level, sampleID, 0);
}

// Overwrites an existing slot without pushing; the number is still checked against slot 0, not
// against the slot written.
void StatCollector::addSampleAtIndex(const Value& sample, int64_t level, int64_t slot) {
    SampleRing ring = storageForType(level);
    if (!ring || slot < 0 || slot >= kSamplesPerLevel) return;
    double number = samplewriting::sampleNumber(sample, config_["addSampleIDKeys"]);
    if (number == 0) number = ring[0].sampleID + 1;
    if (number < 1 || number <= ring[0].sampleID) return;
    addSampleWithSampleIDAtIndex(sample, level, number, slot);
}

void StatCollector::addSampleWithSampleIDAtIndex(const Value& sample, int64_t level, double sampleID, int64_t slot) {
    SampleRing ring = storageForType(level);
    if (!ring || slot < 0 || slot >= kSamplesPerLevel) return;
    statsample& s = ring[slot];
    samplewriting::writeValues(s, sample, config_["addSampleMap"], sampleValueCount());
    // The slot's empty flag is replaced by the sample's "empty" entry, then the slot takes the
    // given number.
    s.empty = static_cast<int32_t>(sample["empty"].intValue());
    s.sampleID = sampleID;
}

// ---- Level advance

void StatCollector::advanceLevelStep(int64_t level) {
    // Moves one interval forward, with the old due time becoming the level's time. Example:
    // nextTime 1200, interval 144 gives time 1200 and nextTime 1344, which every item then
    // receives.
    sampleindexconfig& rec = storage_.level(level);
    rec.sampleID += 1;
    rec.time = rec.nextTime;
    rec.nextTime += rec.interval;
    for (auto& item : items_) {
        if (!item) continue;
        item->setTime(rec.time, level);
        item->setNextTime(rec.nextTime, level);
        item->setSampleID(rec.sampleID, level);
    }
}

// Only levels whose due time the live level's time has reached advance. Each is first moved past
// intervals no ring could show, then stepped once per interval now has passed, with a row written
// only for intervals within the ring's reach. Level 8 is included only when a long-term database
// path is set, and an advance of level 2 or 8 triggers one database run after the loop.
void StatCollector::updateHistory() {
    if (!automaticSampleUpdates_) return;
    const int64_t last = dbpathLong_.empty() ? 7 : 8;
    const double level0Time = storage_.level(0).time;
    bool commit = false;
    for (int64_t level = 1; level <= last; ++level) {
        sampleindexconfig& rec = storage_.level(level);
        if (!(level0Time >= rec.nextTime)) continue;
        skipUnshownIntervals(level);
        while (now() > rec.nextTime) {
            advanceLevelStep(level);
            if (rec.time >= now() - kSamplesPerLevel * rec.interval) insertSampleWithIndex(level);
        }
        // Iterates a copy, so a delegate may add or remove delegates from inside the callback.
        for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates_))
            if (d->respondsToUpdatedForMode()) d->collectorUpdatedForMode(*this, level);
        if (level == 2 || level == 8) commit = true;
    }
    if (commit && (!dbpath_.empty() || !dbpathLong_.empty())) runDatabaseQueue();
}

// Builds the level's averaged sample and stamps it, and each item entry, with the level's number
// and time. Levels 1 to 7 go into the collector's ring and, with storageType_ 2, into the ring of
// the item for each entry's uuid, making a temporary item for an unknown uuid; level 8 goes to
// addLongTermSample. Every level then goes to insertSample.
void StatCollector::insertSampleWithIndex(int64_t level) {
    if (level < 1 || level > 8) return;
    Value sample = historySampleForIndex(level);
    if (sample.isNull()) return;
    const sampleindexconfig& rec = storage_.level(level);
    if (sample.has("items")) {
        ValueArray& list = sample.mutableDictionary()["items"].mutableArray();
        for (Value& entry : list) entry.set("sample", Value(rec.sampleID));
    }
    sample.set("sample", Value(rec.sampleID));
    sample.set("time", Value(rec.time));
    if (level <= 7) {
        addSample(sample, level);
        if (storageType_ == 2) {
            for (const Value& entry : sample["items"].array()) {
                StatCollectorItemPtr item = itemWithKey(entry["uuid"], true);
                if (!item) continue;
                ValueDictionary d;
                d["sample"] = sample["sample"];
                d["time"] = sample["time"];
                // Entry keys are copied last, so an entry's own values override the copied number
                // and time.
                for (const auto& [k, v] : entry.dictionary()) d[k] = v;
                item->addSample(Value(std::move(d)), level);
            }
        }
    } else {
        addLongTermSample(sample);
    }
    insertSample(sample, level);
}

// Schedules an unscheduled level once. Levels 1 to 7 fall due one interval after the next whole
// second. Level 8 waits for the next 300 s boundary, plus 300 s when that boundary is under a
// minute away: t 1000.4 gives 1200, t 1150 gives 1500.
void StatCollector::checkNextTimeAtIndex(int64_t level) {
    if (level < 1 || level > 8) return;
    sampleindexconfig& rec = storage_.level(level);
    if (rec.nextTime != 0) return;
    const double t = now();
    if (level <= 7) {
        rec.nextTime = std::ceil(t) + rec.interval;
    } else {
        double next = std::ceil(t / 300.0) * 300.0;
        if (next - t < 60) next += 300;
        rec.nextTime = next;
    }
    rec.time = rec.nextTime - rec.interval;
    // The level continues from the number held in distrustedSampleID_, which is cleared once used.
    rec.sampleID = distrustedSampleID_[level];
    // The empty row marks where the level starts; a level that goes on above stored rows
    // has its start marked by them already.
    if (distrustedSampleID_[level] == 0) insertSample(emptySampleWithIdentifier(0, rec.time), level);
    distrustedSampleID_[level] = 0;
    runDatabaseQueue();
}

// Example: interval 6, nextTime 1000, now 5000 gives 667 intervals due and 65 skipped, so sampleID
// gains 65 and nextTime becomes 1390, leaving 602 intervals for the caller's walk.
void StatCollector::skipUnshownIntervals(int64_t level) {
    sampleindexconfig& rec = storage_.level(level);
    if (!(rec.interval > 0) || !(now() > rec.nextTime)) return;
    // The intervals due: the walk below takes one per turn while now is after nextTime.
    const double due = std::ceil((now() - rec.nextTime) / rec.interval);
    const double skipped = due - double(kSamplesPerLevel);
    if (!(skipped > 0)) return;
    // Only the newest intervals can be shown (a ring's reach), so the older ones move the
    // numbering and the schedule in one step and write no row.
    rec.sampleID += skipped;
    rec.nextTime += skipped * rec.interval;
    rec.time = rec.nextTime - rec.interval;
    for (auto& item : items_) {
        if (!item) continue;
        item->setTime(rec.time, level);
        item->setNextTime(rec.nextTime, level);
        item->setSampleID(rec.sampleID, level);
    }
}

void StatCollector::fillGaps() {
    for (int64_t level = 1; level <= 8; ++level) fillGapsAtIndex(level);
}

// A level never started (time 0) is left alone. Each missed interval advances the record and sets
// fillingGap. For levels 1 to 7, an interval older than the ring's reach updates neither the items
// nor the ring; every other interval is pushed to the items and written as a row.
void StatCollector::fillGapsAtIndex(int64_t level) {
    if (level < 1 || level > 8) return;
    sampleindexconfig& rec = storage_.level(level);
    if (rec.time == 0) return;
    skipUnshownIntervals(level);
    while (now() > rec.nextTime) {
        rec.sampleID += 1;
        rec.time = rec.nextTime;
        rec.nextTime += rec.interval;
        rec.fillingGap = 1;
        if (level <= 7 && rec.time < now() - kSamplesPerLevel * rec.interval) continue;
        for (auto& item : items_) {
            if (!item) continue;
            item->setTime(rec.time, level);
            item->setNextTime(rec.nextTime, level);
            item->setSampleID(rec.sampleID, level);
        }
        insertSampleWithIndex(level);
    }
}

// ---- The clock

void StatCollector::startLogging() {
    // The clock starts on the main queue, and the weak reference lets a collector destroyed before
    // then start nothing.
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        if (auto self = weak.lock()) self->startClock();
    });
}

// Clears any pending clock step, schedules every unscheduled level and aims the first tick at the
// next whole second, or at the one after that when under 0.1 s remains (t 99.95 gives 101).
void StatCollector::startClock() {
    clocksteps::take(clockMark_);
    for (int64_t level = 1; level <= 8; ++level) checkNextTimeAtIndex(level);
    const double t = now();
    double next = std::ceil(t);
    if (next - t < 0.1) next += 1;
    storage_.level(0).nextTime = next;
    updateSequence_ = 0;
    armTimer(next - now());
}

void StatCollector::armTimer(double delaySeconds) {
    // The weak capture makes a firing for a destroyed collector do nothing.
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->after(delaySeconds, [weak] {
        if (auto self = weak.lock()) self->updateSamplesAndLogging();
    });
}

// Runs on the main queue each tick. Sampling moves to a global queue only when threadedUpdating is
// true, and finishTick always comes back to the main queue.
void StatCollector::updateSamplesAndLogging() {
    if (stopped_) return;
    noticeClockStep();
    if (!threadedUpdating()) {
        samplingStep();
        return;
    }
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::global()->async([weak] {
        if (auto self = weak.lock()) self->samplingStep();
    });
}

void StatCollector::noticeClockStep() {
    const double step = clocksteps::take(clockMark_);
    // A nonzero step reported for clockMark_ shifts every schedule.
    if (step != 0) wallClockStepped(step);
}

// Levels 1 to 7 move by the rounded step, e.g. 3.4 s moves nextTime 1200 to 1203. Level 8 is
// rounded up onto the 300 s grid instead, so with nextTime 1500 a step of -10 keeps 1500 and a
// step of +10 gives 1800.
void StatCollector::wallClockStepped(double step) {
    // Whole seconds keep the levels' times on whole seconds.
    const double whole = std::round(step);
    sampleindexconfig& live = storage_.level(0);
    if (live.nextTime != 0) live.nextTime += whole;
    for (int64_t level = 1; level <= 8; ++level) {
        sampleindexconfig& rec = storage_.level(level);
        if (rec.nextTime == 0) continue;  // not scheduled yet: its first due time is taken from the clock
        if (level <= 7) {
            rec.nextTime += whole;
        } else {
            // The long-term level stays on its grid of 300 s.
            rec.nextTime = std::ceil((rec.nextTime + step) / 300.0) * 300.0;
        }
        // The level's time stays one interval behind its due time, but only once the level has
        // started.
        if (rec.time != 0) rec.time = rec.nextTime - rec.interval;
        for (auto& item : items_) {
            if (!item) continue;
            item->setTime(rec.time, level);
            item->setNextTime(rec.nextTime, level);
        }
    }
}

// The live level takes its scheduled time. Its number and updateStats change only for a wanted
// sequence, yet finishTick is queued either way so the clock keeps running.
void StatCollector::samplingStep() {
    sampleindexconfig& live = storage_.level(0);
    live.time = live.nextTime;
    if (shouldUpdateStateForSequence(updateSequence_)) {
        live.sampleID += 1;
        updateStats(updateSequence_);
    }
    std::weak_ptr<StatCollector> weak = weak_from_this();
    dispatch::Queue::main()->async([weak] {
        if (auto self = weak.lock()) self->finishTick();
    });
}

void StatCollector::finishTick() {
    // A step during the sampling step: the levels follow it before they advance; the tick
    // itself is re-aimed below, as any tick that ends late or early is.
    const double scheduled = storage_.level(0).nextTime;
    noticeClockStep();
    // Restores the live level's scheduled due time, so the re-aim below decides the next tick from
    // it rather than from the shifted value.
    storage_.level(0).nextTime = scheduled;
    updateHistory();
    updateSequence_ += 1;
    sampleindexconfig& live = storage_.level(0);
    // The next tick falls one second on. A delay outside 0 to 2 s restarts on the second whole
    // second from now: now 500.3 with nextTime 498 gives 502 and a delay of 1.7.
    live.nextTime += 1;
    double delay = live.nextTime - now();
    if (delay < 0 || delay > 2) {
        live.nextTime = std::ceil(now()) + 1;
        delay = live.nextTime - now();
    }
    armTimer(delay);
}

// ---- Delegates

void StatCollector::addDelegate(const StatCollectorDelegatePtr& delegate) {
    // Null delegates and ones already present are ignored, so a delegate is told at most once per
    // event.
    if (!delegate) return;
    if (std::find(delegates_.begin(), delegates_.end(), delegate) == delegates_.end()) delegates_.push_back(delegate);
}

void StatCollector::removeDelegate(const StatCollectorDelegatePtr& delegate) {
    delegates_.erase(std::remove(delegates_.begin(), delegates_.end(), delegate), delegates_.end());
}

void StatCollector::notifyUpdatedForMode(int64_t mode) {
    for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates_))
        if (d->respondsToUpdatedForMode()) d->collectorUpdatedForMode(*this, mode);
}

void StatCollector::itemLoadedValues(StatCollectorItem& item) {
    for (const auto& d : std::vector<StatCollectorDelegatePtr>(delegates_))
        if (d->respondsToLoadedValueForItem()) d->collectorLoadedValueForItem(*this, item);
}

// ---- Items

StatCollectorItemPtr StatCollector::itemWithKey(const Value& key, bool temporary) {
    std::string k = key.isString() ? key.string() : key.stringValue();
    return itemWithKey(k, temporary);
}

// Temporary items match only when temporary is asked. With temporary, an unknown key makes an item
// through newItemWithKey, which also appends it to items_, and then marks it temporary; without
// temporary, an unknown key answers null.
StatCollectorItemPtr StatCollector::itemWithKey(const std::string& key, bool temporary) {
    for (const auto& item : items_) {
        if (!item) continue;
        if (item->temporary() && !temporary) continue;
        if (item->key() == key) return item;
    }
    if (!temporary) return nullptr;
    StatCollectorItemPtr item = newItemWithKey(key);
    if (item) item->setTemporary(true);
    return item;
}

// An existing item with the key, temporary or not, is made permanent and returned. Otherwise a
// factory item gets every config_ entry, the key and this collector as parent, and is appended. No
// factory, or a factory answering null, gives null.
StatCollectorItemPtr StatCollector::newItemWithKey(const std::string& key) {
    for (const auto& item : items_) {
        if (item && item->key() == key) {
            item->setTemporary(false);
            return item;
        }
    }
    ItemFactory factory = itemClass();
    if (!factory) return nullptr;
    StatCollectorItemPtr item = factory();
    if (!item) return nullptr;
    for (const auto& [k, v] : config_.dictionary()) item->config().set(k, v);
    item->setKey(key);
    item->setTemporary(false);
    item->setParent(this);
    items_.push_back(item);
    return item;
}

// A stable sort keeps equal items in their current order; an item goes first when its sort answers
// below 0.
void StatCollector::sort() {
    std::stable_sort(items_.begin(), items_.end(),
                     [](const StatCollectorItemPtr& a, const StatCollectorItemPtr& b) { return a->sort(*b) < 0; });
}

// Drops null items and those no longer existing, without cleanup, and answers whether any were
// dropped.
bool StatCollector::removeOldItems() {
    auto before = items_.size();
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [](const StatCollectorItemPtr& i) { return !i || !i->exists(); }),
                 items_.end());
    return items_.size() != before;
}

// Works in two stages. The first pass that finds an item missing stamps absentSince with the time
// since boot, and a later pass removes it only once more than `seconds` have passed; an item seen
// again is reset to 0. Example: seconds 30 and a stamp at 100 keep the item at 125 and remove it
// at 131. Removed items are cleaned up, detached, and cleared from activeItem_.
size_t StatCollector::removeItemsAbsentFor(double seconds) {
    const double t = platform::Clock::sinceBoot();
    size_t removed = 0;
    std::erase_if(items_, [&](const StatCollectorItemPtr& item) {
        if (!item) return true;
        if (item->exists()) {
            item->setAbsentSince(0);
            return false;
        }
        if (item->absentSince() == 0) {
            item->setAbsentSince(t);
            return false;
        }
        if (t - item->absentSince() <= seconds) return false;
        if (activeItem_ == item) activeItem_.reset();
        item->cleanup();
        if (item->parent() == this) item->setParent(nullptr);
        ++removed;
        return true;
    });
    if (removed) freedmemory::releaseSoon();
    return removed;
}

namespace {
// An empty string gives no parts; otherwise every bar splits, so "a||b" gives a, an empty part and
// b.
std::vector<std::string> splitBar(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t bar = s.find('|', start);
        out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return out;
}
std::string joinBar(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '|';
        out += parts[i];
    }
    return out;
}
}  // namespace

// The key is added to the bar-separated selection only when it is not already there.
void StatCollector::addSelectionKeyItem(const std::string& key) {
    auto parts = splitBar(selectionKey_);
    if (std::find(parts.begin(), parts.end(), key) != parts.end()) return;
    parts.push_back(key);
    selectionKey_ = joinBar(parts);
}

void StatCollector::removeSelectionKeyItem(const std::string& key) {
    auto parts = splitBar(selectionKey_);
    // Every copy of the key is removed.
    parts.erase(std::remove(parts.begin(), parts.end(), key), parts.end());
    selectionKey_ = joinBar(parts);
}

double StatCollector::lastTimeForType(int64_t level) const {
    SampleRing ring = storageForType(level);
    // Answers 0 when the ring is missing or slot 0 has never been numbered.
    if (!ring || ring[0].sampleID == 0) return 0;
    return ring[0].time;
}

double StatCollector::lastIDForType(int64_t level) const {
    SampleRing ring = storageForType(level);
    return ring ? ring[0].sampleID : 0;
}

// Whether every live sample of the last `seconds` has its values at `positions` summing below the
// threshold; the above variant tests the other direction.
bool StatCollector::indexesBelowValue(const std::vector<int64_t>& positions, double threshold, double seconds) const {
    return samplewriting::liveSumsPass(storageForType(0), sampleValueCount(), positions, threshold,
                                      platform::Clock::now() - seconds, true);
}

bool StatCollector::indexesAboveValue(const std::vector<int64_t>& positions, double threshold, double seconds) const {
    return samplewriting::liveSumsPass(storageForType(0), sampleValueCount(), positions, threshold,
                                      platform::Clock::now() - seconds, false);
}

}  // namespace telvo
