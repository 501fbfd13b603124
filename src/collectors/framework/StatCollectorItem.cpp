/*
 * Holds one item's nine sample levels in a SampleStorage, each with a ring of samples and a
 * sampleindexconfig record (number, time, next time, updated flag, interval, source level, whether
 * values are loaded). addSample checks a sample's number, shifts the ring and hands slot 0 to
 * addSampleAtIndex; that method writes the slot and keeps the level record in step with slot 0.
 * averagesForIndex and historyItemForIndex read a level's window back out, and xmlSamplesSinceID
 * turns slots newer than a client's number into dictionaries. The base hooks answer empty values
 * for concrete items to override. cleanup releases the rings once, and the destructor calls it.
 */
#include "collectors/framework/StatCollectorItem.h"

#include "collectors/framework/SampleWriting.h"
#include "collectors/framework/XMLNumberFormat.h"
#include "collectors/framework/XMLSampleForm.h"
#include "platform/time/Clock.h"

namespace telvo {

// Every level record starts at number 0, time 0 and next time 0, with its ring cleared; the spare
// sample is marked empty.
StatCollectorItem::StatCollectorItem(int64_t sampleValueCount) : storage_(sampleValueCount) {
    for (int64_t l = 0; l < kSampleLevelCount; ++l) {
        sampleindexconfig& rec = storage_.level(l);
        rec.sampleID = 0;
        rec.time = 0;
        rec.nextTime = 0;
        clearStorageForType(l);
    }
    storage_.emptyValue().empty = 1;
}

StatCollectorItem::~StatCollectorItem() { cleanup(); }

// The cleanedUp_ guard lets cleanup be called directly and again by the destructor while storage_
// is released only once.
void StatCollectorItem::cleanup() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    storage_.release();
}

SampleRing StatCollectorItem::storageForType(int64_t level) const { return storage_.ring(level); }

statsample StatCollectorItem::sampleAtIndex(int64_t slot, int64_t level) const { return storage_.slot(slot, level); }

statsample StatCollectorItem::sampleWithIdentifier(double sampleID, int64_t level) {
    // Only levels whose values are loaded are searched.
    return storage_.sampleWithIdentifier(sampleID, level, isSampleLevel(level) && storage_.level(level).valuesLoaded);
}

// Levels outside 0 to 8 get a value-initialized record instead of reading past the level table.
sampleindexconfig StatCollectorItem::sampleIndex(int64_t level) const {
    return isSampleLevel(level) ? storage_.level(level) : sampleindexconfig{};
}

double StatCollectorItem::idForInterval(int64_t level) const {
    return isSampleLevel(level) ? storage_.level(level).sampleID : 0;
}

void StatCollectorItem::setID(double sampleID, int64_t level) { setSampleID(sampleID, level); }

void StatCollectorItem::setUpdated(bool updated, int64_t level) {
    if (isSampleLevel(level)) storage_.level(level).updated = updated ? 1 : 0;
}

bool StatCollectorItem::updatedForInterval(int64_t level) const {
    return isSampleLevel(level) && storage_.level(level).updated != 0;
}

void StatCollectorItem::setTime(double time, int64_t level) {
    if (isSampleLevel(level)) storage_.level(level).time = time;
}

void StatCollectorItem::setNextTime(double time, int64_t level) {
    if (isSampleLevel(level)) storage_.level(level).nextTime = time;
}

void StatCollectorItem::setSampleID(double sampleID, int64_t level) {
    if (isSampleLevel(level)) storage_.level(level).sampleID = sampleID;
}

// A slot 0 number of -1 is reported as 0, as is a level with no ring or no loaded values.
double StatCollectorItem::lowestSampleForStorageType(int64_t level) const {
    SampleRing ring = storageForType(level);
    if (!ring || !storage_.level(level).valuesLoaded) return 0;
    double v = ring[0].sampleID;
    return v == -1 ? 0 : v;
}

void StatCollectorItem::clearStorageForType(int64_t level) { storage_.clearLevel(level, true); }

void StatCollectorItem::clearAllStorages() {
    for (int64_t l = 0; l < kSampleLevelCount; ++l) clearStorageForType(l);
}

void StatCollectorItem::addSample(const Value& sample, int64_t level) {
    SampleRing ring = storageForType(level);
    if (!ring) return;
    // The sample's number comes from the keys in the configuration's "addSampleIDKeys".
    double number = samplewriting::sampleNumber(sample, config_["addSampleIDKeys"]);
    // A number of 0 is taken as no number, so the sample follows slot 0; for example, with slot 0
    // at 41 it becomes 42.
    if (number == 0) number = ring[0].sampleID + 1;
    // With slot 0 at 41, a sample numbered 40 or 41 is dropped, and so is one numbered 0.5; only
    // 42 and above are kept.
    if (number < 1 || number <= ring[0].sampleID) return;
    // Shifting first frees slot 0 for the new sample; doing it after the write would push the new
    // sample out of slot 0.
    PushSamples(ring, sampleValueCount());
    addSampleAtIndex(sample, level, 0, number);
}

void StatCollectorItem::addSampleAtIndex(const Value& sample, int64_t level, int64_t slot) {
    addSampleAtIndex(sample, level, slot, samplewriting::sampleNumber(sample, config_["addSampleIDKeys"]));
}

void StatCollectorItem::addSampleAtIndex(const Value& sample, int64_t level, int64_t slot, double sampleID) {
    SampleRing ring = storageForType(level);
    // Slots run from 0 (newest) to kSamplesPerLevel - 1; any other slot is ignored.
    if (!ring || slot < 0 || slot >= kSamplesPerLevel) return;
    statsample& s = ring[slot];
    samplewriting::writeValues(s, sample, config_["addSampleMap"], sampleValueCount());
    const Value& empty = sample["empty"];
    // Only an "empty" value whose int form is exactly 1 marks the slot empty; anything else clears
    // the flag.
    s.empty = empty.intValue() == 1 ? 1 : 0;
    s.sampleID = sampleID;
    // Slot 0 is the newest sample, so the level record takes its number and time; idForInterval
    // then reports the newest number. Writes to other slots leave the record alone.
    if (slot == 0) {
        storage_.level(level).sampleID = s.sampleID;
        storage_.level(level).time = s.time;
    }
}

// The window covers the level's last interval and is averaged over the ring of the level's source
// (historyIndex), not over the level's own ring. For time 100 and interval 60 the window runs from
// 40 to 100.99 when the source is level 0, and from 40 to 100 otherwise.
Value StatCollectorItem::averagesForIndex(int64_t level) const {
    if (!isSampleLevel(level)) return Value();
    const sampleindexconfig& rec = storage_.level(level);
    samplewriting::AverageWindow window;
    window.start = rec.time - rec.interval;
    window.upper = rec.historyIndex == 0 ? rec.time + 0.99 : rec.time;
    window.applyTests = true;
    Value result = samplewriting::average(storageForType(rec.historyIndex), sampleValueCount(), window,
                                          config_["sampleKeys"]);
    result.set("time", Value(window.start));
    return result;
}

Value StatCollectorItem::historyItemForIndex(int64_t level) const {
    if (key_.empty() || !isSampleLevel(level)) return Value();
    Value result = averagesForIndex(level);
    const sampleindexconfig& rec = storage_.level(level);
    result.set("time", Value(rec.time - rec.interval));
    result.set("uuid", Value(key_));
    return result;
}

void StatCollectorItem::addValue(const Value&, const Value&) {}

int StatCollectorItem::sort(const StatCollectorItem&) const { return -1; }

Value StatCollectorItem::attributeFromAttributes(const Value&) { return Value(); }

bool StatCollectorItem::indexesCompare(const std::vector<int64_t>& positions, double threshold, double seconds,
                                       bool below) const {
    // Only level 0's ring is tested, against samples newer than the current clock minus `seconds`.
    return samplewriting::liveSumsPass(storageForType(0), sampleValueCount(), positions, threshold,
                                      platform::Clock::now() - seconds, below);
}

bool StatCollectorItem::indexesBelowValue(const std::vector<int64_t>& positions, double threshold,
                                          double seconds) const {
    return indexesCompare(positions, threshold, seconds, true);
}

bool StatCollectorItem::indexesAboveValue(const std::vector<int64_t>& positions, double threshold,
                                          double seconds) const {
    return indexesCompare(positions, threshold, seconds, false);
}

Value StatCollectorItem::xmlSampleFromSample(const statsample& sample, int64_t, int64_t protocol) const {
    return xmlsampleform::sampleDictionary(sample, config_, sampleValueCount(), protocol, true);
}

ValueArray StatCollectorItem::xmlSamplesSinceID(double sinceID, int64_t level, int64_t protocol) const {
    ValueArray out;
    SampleRing ring = storageForType(level);
    if (!ring) return out;
    // A sinceID of -1 asks for the newest sample alone, and only when slot 0 holds a number above
    // -1.
    if (sinceID == -1) {
        if (ring[0].sampleID > -1) {
            Value d = xmlSampleFromSample(ring[0], level, protocol);
            d.set("id", Value("-1"));
            out.push_back(std::move(d));
        }
        return out;
    }
    // Walking from the last slot to slot 0 yields oldest first. Because the test is strictly
    // greater, a sinceID of 41 over slots numbered 43, 42 and 41 gives 42, then 43.
    for (int64_t s = kSamplesPerLevel - 1; s >= 0; --s) {
        const statsample& slot = ring[s];
        if (!(slot.sampleID > sinceID)) continue;
        Value d = xmlSampleFromSample(slot, level, protocol);
        d.set("id", Value(xmlnumber::whole(slot.sampleID)));
        out.push_back(std::move(d));
    }
    return out;
}

Value StatCollectorItem::xmlStorageItem() const { return Value(); }

Value StatCollectorItem::xmlSamplesFromAttributes(const Value&) const { return Value(); }

Value StatCollectorItem::xmlDefaultSamplesFromAttributes(const Value& attributes) const {
    Value item = xmlStorageItem();
    // A non-dictionary item from the hook is replaced by an empty dictionary, so "samples" can
    // always be set.
    if (!item.isDictionary()) item = Value(ValueDictionary{});
    item.set("samples", Value(xmlSamplesSinceID(attributes["sampleKey"].doubleValue(), attributes["index"].intValue(),
                                                attributes["protocol"].intValue())));
    return item;
}

std::string StatCollectorItem::description() const { return "<StatCollectorItem: " + key_ + ">"; }

}  // namespace telvo
