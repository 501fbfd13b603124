// StatCollector: the client half of the XML sample form, for a replica of a served collector.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "collectors/framework/StatCollector.h"

namespace telvo {

namespace {
// "%.0f" rounds to a whole number with no decimals, so 42.6 becomes "43".
std::string numberText(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}

// Numbers pass through unchanged, and strings are parsed by strtod, which gives 0 when no number
// leads the text. Any other kind of value gives 0.
double attributeNumber(const Value& v) {
    if (v.isNumber()) return v.doubleValue();
    return v.isString() ? std::strtod(v.string().c_str(), nullptr) : 0;
}
}  // namespace

// Numbers are joined by '|', so {12, 0, 5} gives "12|0|5", the form the server splits back into
// one entry per level.
std::string StatCollector::sampleIdentifierStringFromIdentifiers(const std::vector<double>& identifiers) {
    std::string out;
    for (size_t i = 0; i < identifiers.size(); ++i) {
        if (i) out += '|';
        out += numberText(identifiers[i]);
    }
    return out;
}

StatNodePtr StatCollector::xmlRequestWithAttributes(const Value& attributes) const {
    // A missing "levels" means level 0 alone; other values are clamped to 1 through
    // kSampleLevelCount, so 0 gives 1 and 12 gives 9.
    int64_t levels = attributes.has("levels") ? attributes["levels"].intValue() : 1;
    if (levels < 1) levels = 1;
    if (levels > kSampleLevelCount) levels = kSampleLevelCount;
    std::vector<double> held;
    // 0 while nothing is held: every sample the server has filled.
    for (int64_t level = 0; level < levels; ++level) held.push_back(lowestSampleForStorageType(level));
    auto node = StatNode::element("stat");
    addKey("type", Value(statType()), *node);
    addKey("samples", Value(sampleIdentifierStringFromIdentifiers(held)), *node);
    // The remaining attributes are copied onto the node; "levels", "type" and "samples" are
    // skipped so they cannot stand in for the values set above.
    if (attributes.isDictionary())
        for (const auto& [key, value] : attributes.dictionary())
            if (key != "levels" && key != "type" && key != "samples") addKey(key, value, *node);
    return node;
}

StatNodePtr StatCollector::xmlRequestFromAttributes(const Value& attributes) const {
    return xmlRequestWithAttributes(attributes);
}

// This older request form sends only level 0's number, with no '|' list.
StatNodePtr StatCollector::xmlRequestV1WithAttributes(const Value& attributes) const {
    auto node = StatNode::element("stat");
    addKey("type", Value(statType()), *node);
    addKey("samples", Value(numberText(lowestSampleForStorageType(0))), *node);
    if (attributes.isDictionary())
        for (const auto& [key, value] : attributes.dictionary())
            if (key != "levels" && key != "type" && key != "samples") addKey(key, value, *node);
    return node;
}

// Asks for every sample of the named type from number 0; the level argument is not used.
std::vector<StatNodePtr> StatCollector::xmlRequestForStatType(const std::string& statType, int64_t) {
    auto node = StatNode::element("stat");
    addKey("type", Value(statType), *node);
    addKey("samples", Value("0"), *node);
    return {node};
}

void StatCollector::xmlProcessStatNode(const StatNode&, int64_t) {}

StatCollectorItemPtr StatCollector::xmlItemFromAttributes(const Value& attributes, int64_t, int64_t storageIndex) {
    // The key's attribute name is the first entry of "itemAttributeKeys" when that entry is a
    // string, and "key" otherwise.
    std::string keyName = "key";
    const Value& names = config()["itemAttributeKeys"];
    if (names.isArray() && !names.array().empty() && names.array().front().isString())
        keyName = names.array().front().string();
    const Value& key = attributes[keyName];
    // A missing or empty key yields no item.
    if (key.isNull() || key.stringValue().empty()) return nullptr;
    StatCollectorItemPtr item = itemWithKey(key.stringValue());
    if (!item) item = newItemWithKey(key.stringValue());
    if (!item) return nullptr;
    item->setExists(true);
    std::vector<StatCollectorItemPtr>& all = mutableItems();
    // The item is moved to position storageIndex, and the items between shift by one. In
    // [A,B,C,D], moving B to 3 gives [A,C,D,B], while moving D to 1 gives [A,D,B,C].
    if (storageIndex >= 0 && size_t(storageIndex) < all.size()) {
        auto at = std::find(all.begin(), all.end(), item);
        const auto to = all.begin() + storageIndex;
        if (at < to) std::rotate(at, at + 1, to + 1);
        else if (at > to) std::rotate(to, at, at + 1);
    }
    return item;
}

void StatCollector::xmlMarkItemsAsMissing() {
    // Clears exists on every item; xmlItemFromAttributes sets it again for each item a reply
    // names.
    for (const StatCollectorItemPtr& item : items()) item->setExists(false);
}

void StatCollector::xmlMarkItemsAsExisting() {
    for (const StatCollectorItemPtr& item : items()) item->setExists(true);
}

void StatCollector::pushSamplesAtIndex(int64_t level, int64_t count) {
    SampleRing ring = storageForType(level);
    if (!ring || count <= 0) return;
    ring.pushCleared(count, sampleValueCount());
}

void StatCollector::xmlAddSample(const Value& sample, int64_t level, int64_t slot) {
    SampleRing ring = storageForType(level);
    // Slots outside 0 to kSamplesPerLevel - 1 and non-dictionary samples are ignored.
    if (!ring || slot < 0 || slot >= kSamplesPerLevel || !sample.isDictionary()) return;
    statsample& s = ring[slot];
    const Value& keys = config()["xmlSampleKeys"];
    // "xmlSampleKeys" maps attribute names to value positions; a non-number position counts as 0.
    // Positions out of range and names the sample lacks leave the slot's old value in place.
    if (keys.isDictionary())
        for (const auto& [name, index] : keys.dictionary()) {
            int64_t i = index.isNumber() ? index.intValue() : 0;
            if (i >= 0 && i < sampleValueCount() && sample.has(name)) s.values[i] = attributeNumber(sample[name]);
        }
    s.time = attributeNumber(sample["time"]);
    s.sampleID = attributeNumber(sample["id"]);
    const Value& empty = sample["empty"];
    // A missing "empty" means not empty; a string counts only as "1" or "true".
    s.empty = empty.isNull() ? 0 : (empty.isString() ? empty.string() == "1" || empty.string() == "true" : empty.boolValue());
    // The level's number only rises: a slot older than the current number leaves it unchanged.
    if (s.sampleID > idForInterval(level)) setID(s.sampleID, level);
}

}  // namespace telvo
