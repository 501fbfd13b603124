// The answer to a client's statistics request: one stat element per requested sample level,
// filled with s elements (storage type 1) or item elements (storage type 2), and the lazy
// loading of an item's older history the first time a client asks for it.
#include <algorithm>
#include <cmath>

#include "collectors/framework/FrameworkLog.h"
#include "collectors/framework/SampleRun.h"
#include "collectors/framework/StatNodeWriter.h"
#include "collectors/framework/StatCollector.h"
#include "collectors/framework/XMLNumberFormat.h"
#include "collectors/framework/XMLSampleForm.h"
#include "platform/time/Clock.h"

namespace telvo {

namespace {
// Empty pieces are kept, so "a,,b" gives ["a","","b"] and an empty string gives [""]; one empty
// "samples" entry therefore still names level 0.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

// The keys of "keys" split at ",", or none when absent.
std::vector<std::string> requestKeys(const Value& attributes) {
    // A present but empty "keys" gives [""], which is not the same as an absent "keys" (no keys,
    // all items).
    if (!attributes.has("keys")) return {};
    return split(attributes["keys"].stringValue(), ',');
}

bool itemNamed(const StatCollectorItem& item, const std::vector<std::string>& keys) {
    // With no keys, every item matches; an alternate key is compared only when it is non-empty.
    if (keys.empty()) return true;
    for (const auto& k : keys)
        if (k == item.key() || (!item.alternateKey().empty() && k == item.alternateKey())) return true;
    return false;
}

// The level a request names: the "index" number when it is a whole number from 0 to 8.
bool requestLevel(const Value& attributes, int64_t& level) {
    const Value& index = attributes["index"];
    if (!index.isNumber() && !index.isString()) return false;
    double d = index.doubleValue();
    // Only whole, finite values naming a sample level pass: 3 is accepted, while 2.5, -1, 9 and
    // NaN are rejected.
    if (!std::isfinite(d) || d != std::floor(d) || !isSampleLevel(static_cast<int64_t>(d))) return false;
    level = static_cast<int64_t>(d);
    return true;
}

// The slots of a collector-level ring newer than "sampleKey", oldest first, copied; null when
// the request names no level.
std::shared_ptr<SampleRun> sampleRun(StatCollector& collector, const Value& attributes) {
    int64_t level = 0;
    if (!requestLevel(attributes, level)) return nullptr;
    SampleRing ring = collector.storageForType(level);
    if (!ring) return nullptr;
    auto run = std::make_shared<SampleRun>(collector.config(), collector.sampleValueCount(),
                                           attributes["protocol"].intValue());
    const double since = attributes["sampleKey"].doubleValue();
    // Uses the same strict newer-than test and oldest-first order as xmlSampleItemsFromAttributes,
    // so both forms list the same slots.
    for (int64_t s = kSamplesPerLevel - 1; s >= 0; --s)
        if (ring[s].sampleID > since) run->add(ring[s]);
    return run;
}

StatNodePtr sampleNode(const Value& sample) {
    StatNodePtr s = StatNode::element("s");
    const ValueDictionary& d = sample.dictionary();
    s->attributes.reserve(d.size());
    // A dictionary's names are distinct: each is appended, none looked for.
    for (const auto& [k, v] : d) s->attributes.emplace_back(k, xmlsampleform::attributeText(v));
    return s;
}
}  // namespace

std::vector<StatNodePtr> StatCollector::xmlNodesFromAttributes(const Value& attributes) {
    // The dedupe list is cleared once per request, so it spans every "items" entry below, and an
    // item named by two entries is sent once per level.
    xmlAddedKeys().clear();
    if (!attributes.has("items")) return xmlNodesFromAttributes2(attributes);
    std::vector<StatNodePtr> out;
    for (const Value& entry : attributes["items"].array()) {
        Value pass = attributes;
        // Each entry overrides "samples" and "keys" on a copy of the request; its other attributes
        // are ignored.
        if (entry.has("samples")) pass.set("samples", entry["samples"]);
        if (entry.has("keys")) pass.set("keys", entry["keys"]);
        for (auto& node : xmlNodesFromAttributes2(pass)) out.push_back(std::move(node));
    }
    return out;
}

std::vector<StatNodePtr> StatCollector::xmlReplyNodesFromAttributes(const Value& attributes) {
    // The guard turns on sample copying for this call and restores the previous value on return,
    // including when the call throws.
    struct Copying {
        bool& flag;
        bool was;
        explicit Copying(bool& f) : flag(f), was(f) { flag = true; }
        ~Copying() { flag = was; }
    } copying(xmlCopySamples_);
    return xmlNodesFromAttributes(attributes);
}

std::vector<StatNodePtr> StatCollector::xmlNodesFromAttributes2(const Value& attributes) {
    std::vector<StatNodePtr> out;
    if (!attributes.has("samples")) return out;
    // "12|0|5" gives three stat elements for levels 0, 1 and 2, whose sampleKey values are "12",
    // "0" and "5".
    std::vector<std::string> entries = split(attributes["samples"].stringValue(), '|');
    // Nine levels exist; entries beyond the ninth name none.
    if (static_cast<int64_t>(entries.size()) > kSampleLevelCount) entries.resize(kSampleLevelCount);

    for (int64_t i = 0; i < static_cast<int64_t>(entries.size()); ++i) {
        StatNodePtr stat = StatNode::element("stat");
        stat->attributes.reserve(8);
        // A new element: its first attributes are appended, none looked for.
        stat->attributes.emplace_back("type", statType());
        stat->attributes.emplace_back("interval", xmlnumber::integer(i));
        stat->attributes.emplace_back("id", xmlnumber::whole(idForInterval(i)));
        stat->attributes.emplace_back("session", xmlnumber::integer(session()));
        xmlPrepareStatNode(*stat);
        if (attributes.has("partial")) stat->setAttribute("partial", "1");

        // Storage type 2 items load older history only when a level above 0 is asked for, once per
        // named item that is neither loaded nor loading. The loop runs over a copy of the item
        // list, and the callback holds a weak pointer, so a collector destroyed first is not
        // touched.
        if (i > 0 && storageType() == 2) {
            std::vector<std::string> keys = requestKeys(attributes);
            std::weak_ptr<StatCollector> weak = weak_from_this();
            for (const auto& item : std::vector<StatCollectorItemPtr>(items())) {
                if (!item || !itemNamed(*item, keys) || item->loadedHistory() || item->loadingHistory()) continue;
                setLoadingHistory(true);
                frameworklog::log("loading history for item " + item->description());
                loadPreviousSamplesForItem(item, [weak] {
                    if (auto self = weak.lock()) self->finishedLoadingHistory();
                });
            }
        }

        Value level = attributes;
        level.set("index", Value(static_cast<long long>(i)));
        level.set("sampleKey", Value(entries[i]));
        size_t count = 0;
        // The copied SampleRun form is used only for collectors of storage type other than 2,
        // while copying is on and the samples are in the base form; every other case builds s
        // elements.
        if (storageType() != 2 && xmlCopySamples_ && xmlSamplesInBaseForm()) {
            std::shared_ptr<SampleRun> run = sampleRun(*this, level);
            if (run && run->size() > 0) {
                count = run->size();
                stat->samples = run;
            }
#ifndef NDEBUG
            // The copied form must give what the per-sample dictionaries give.
            std::string copied, dictionaries;
            if (run) run->appendXML(copied);
            for (const auto& node : xmlSampleNodesFromAttribute(level)) statnodewriter::appendNode(dictionaries, *node);
            if (copied != dictionaries) {
                frameworklog::log("sample form differs from the dictionaries for " + description());
                std::abort();
            }
#endif
        } else {
            std::vector<StatNodePtr> children = xmlSampleNodesFromAttribute(level);
            count = children.size();
            for (auto& c : children) stat->addChild(c);
        }
        // The sample count attribute is set for storage types other than 2; item elements carry
        // their own counts.
        if (storageType() != 2) stat->setAttribute("samples", xmlnumber::integer(static_cast<int64_t>(count)));
        if (loadingHistory()) {
            frameworklog::log("collector is loading history " + description());
            stat->setAttribute("loading", "1");
        }
        out.push_back(stat);
    }
    return out;
}

bool StatCollector::anyItemLoadingHistory() const {
    for (const auto& item : items_)
        if (item && item->loadingHistory()) return true;
    return false;
}

// A new session number from the current clock tells clients the history has changed. The loading
// flag stays on while any item is still loading.
void StatCollector::finishedLoadingHistory() {
    frameworklog::log("finished loading history");
    setSession(static_cast<int64_t>(platform::Clock::now()));
    setLoadingHistory(false);
    if (anyItemLoadingHistory()) setLoadingHistory(true);
}

std::vector<StatNodePtr> StatCollector::xmlSampleNodesFromAttribute(const Value& attributes) {
    std::vector<StatNodePtr> out;
    ValueArray dictionaries = xmlSampleItemsFromAttributes(attributes);
    // Storage types other than 2 give one s element per sample dictionary.
    if (storageType() != 2) {
        for (const Value& sample : dictionaries) out.push_back(sampleNode(sample));
        return out;
    }
    for (const Value& entry : dictionaries) {
        StatNodePtr item = StatNode::element("item");
        item->attributes.reserve(entry.dictionary().size());
        for (const auto& [k, v] : entry.dictionary())
            if (k != "samples" && k != "attributes") addKey(k, v, *item);
        if (entry.has("samples")) {
            const ValueArray& samples = entry["samples"].array();
            // The count attribute is written ahead of the s children.
            addKey("samples", Value(xmlnumber::integer(static_cast<int64_t>(samples.size()))), *item);
            for (const Value& s : samples) item->addChild(sampleNode(s));
        }
        for (const Value& part : entry["attributes"].array()) {
            StatNodePtr a = StatNode::element("a");
            a->attributes.reserve(part.dictionary().size());
            for (const auto& [k, v] : part.dictionary())
                if (k != "samples") addKey(k, v, *a);
            const ValueArray& samples = part["samples"].array();
            addKey("samples", Value(xmlnumber::integer(static_cast<int64_t>(samples.size()))), *a);
            for (const Value& s : samples) a->addChild(sampleNode(s));
            item->addChild(a);
        }
        out.push_back(item);
    }
    return out;
}

ValueArray StatCollector::xmlSampleItemsFromAttributes(const Value& attributes) {
    ValueArray out;
    int64_t level = 0;
    // An index that is not a whole level from 0 to 8 gives an empty list.
    if (!requestLevel(attributes, level)) return out;  // no such sample level

    if (storageType() != 2) {
        const int64_t protocol = attributes["protocol"].intValue();
        const double since = attributes["sampleKey"].doubleValue();
        SampleRing ring = storageForType(level);
        if (!ring) return out;
        for (int64_t s = kSamplesPerLevel - 1; s >= 0; --s) {
            const statsample& slot = ring[s];
            if (!(slot.sampleID > since)) continue;
            Value d = xmlSampleFromSample(slot, protocol);
            d.set("id", Value(xmlnumber::whole(slot.sampleID)));
            out.push_back(std::move(d));
        }
        return out;
    }

    std::vector<std::string> keys = requestKeys(attributes);
    // When "keys" is absent, a single "key" may name one item instead.
    if (keys.empty() && attributes.has("key")) keys.push_back(attributes["key"].stringValue());
    bool anyLive = std::any_of(items_.begin(), items_.end(),
                               [](const StatCollectorItemPtr& i) { return i && !i->temporary(); });
    // When every item is temporary, nothing is sent.
    if (!anyLive) return out;
    for (const auto& item : std::vector<StatCollectorItemPtr>(items_)) {
        if (!item || !itemNamed(*item, keys)) continue;
        // Levels above 0 are sent only for items whose history has loaded.
        if (level != 0 && !item->loadedHistory()) continue;
        // The tag pairs the level and the key, for example "2:disk1", so each item is added once
        // per level in a request.
        std::string tag = xmlnumber::integer(level) + ":" + item->key();
        auto& added = xmlAddedKeys();
        if (std::find(added.begin(), added.end(), tag) != added.end()) continue;
        if (!xmlShouldAddSampleItem(*item)) continue;
        added.push_back(tag);
        Value d = item->xmlSamplesFromAttributes(attributes);
        if (!d.isNull()) out.push_back(std::move(d));
    }
    return out;
}

// Both default hooks leave the stat node unchanged and let every item through.
void StatCollector::xmlPrepareStatNode(StatNode&) {}

bool StatCollector::xmlShouldAddSampleItem(const StatCollectorItem&) { return true; }

}  // namespace telvo
