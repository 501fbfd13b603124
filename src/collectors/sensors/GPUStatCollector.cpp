/*
 * Finds display PCI devices in the device registry and keeps one item per GPU. On each update it
 * reads each GPU's performance statistics into memory and processor figures, then pushes samples
 * into the items and into the collector's own ring. fetchGPUS must run first: it attaches registry
 * entries, the integrated flag and total memory to items, then calls updateActiveGPU to mark which
 * ones are connected. updateStats calls updateGPUS only on sequences chosen by
 * shouldUpdateStateForSequence, then notifies delegates. sharedGPUCollector shares one Mac
 * collector process-wide until cleanupShared drops it.
 */
#include "collectors/sensors/GPUStatCollector.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <set>

#include "collectors/framework/ConfigMaps.h"
#include "collectors/framework/HistoryTableTexts.h"
#include "collectors/framework/SharedCollector.h"
#include "foundation/KXRVersions.h"
#include "foundation/extensions/StringMD5.h"
#include "platform/registry/Registry.h"
#include "platform/time/Clock.h"
#include "platform/values/Format.h"
#include "platforms/PlatformController.h"

namespace telvo {

using namespace configmaps;

namespace {

std::string lower(std::string s) {
    // The unsigned char parameter keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isDisplay(const registry::Entry& e) {
    const Value& name = e.property("IOName");
    // IOName, when present, decides over the entry's own name.
    return (name.isNull() ? e.name() : GPUStatCollectorMac::convertString(name).stringValue()) == "display";
}

double parentDeviceID(const registry::Entry& e) {
    registry::EntryRef p = e.parent();
    // The device id is read two levels up; a missing grandparent or property gives 0.
    if (p) p = p->parent();
    return p ? GPUStatCollectorMac::convertValue(p->property("device-id")) : 0;
}

double memoryOf(const registry::Entry& e) {
    // VRAM,totalMB is in megabytes, so 2048 gives 2147483648 bytes. The two other properties are
    // tried only while the result stays 0.
    double total = GPUStatCollectorMac::convertValue(e.property("VRAM,totalMB")) * 1024 * 1024;
    if (total == 0) total = GPUStatCollectorMac::convertValue(e.property("VRAM,totalsize"));
    if (total == 0) total = GPUStatCollectorMac::convertValue(e.property("VRAM,memsize"));
    return total;
}

}  // namespace

// Item samples carry memory at position 0 and processor at position 1. The item tables get
// processor and memory columns in both the ordinary and the long form.
GPUStatCollector::GPUStatCollector() : StatCollector(sampleCount()) {
    setDbTablePrefix("gpu");
    setStorageType(2);
    Value& c = config();
    c.set("addSampleIDKeys", names({"sample", "id"}));
    c.set("addSampleMap", indexMap({{"processor", 1}, {"memory", 0}}));
    c.set("sampleKeys", indexMap({{"processor", 1}, {"memory", 0}}));
    c.set("emptySampleKeys", Value(ValueArray{}));
    historytables::setSampleInsert(c);
    historytables::setItemInsert(c, {"uuid", "processor", "memory"});
    const std::string columns = "processor double NOT NULL DEFAULT 0, memory double NOT NULL DEFAULT 0";
    c.set("sqlCreate", Value(historytables::itemTable(columns)));
    c.set("sqlCreateID", Value(historytables::sampleTable()));
    c.set("sqlCreateLong", Value(historytables::longItemTable(columns, false)));
    c.set("sqlCreateIDLong", Value(historytables::sampleTable("", false)));
}

// The factories let the base collector create items of the concrete type for each key.
StatCollector::ItemFactory GPUStatCollector::itemClass() const {
    return [] { return std::make_shared<GPUStatCollectorItem>(); };
}

StatCollector::ItemFactory GPUStatCollectorMac::itemClass() const {
    return [] { return std::make_shared<GPUStatCollectorItemMac>(); };
}

std::shared_ptr<GPUStatCollectorMac> GPUStatCollectorMac::sharedGPUCollector() {
    return SharedCollector<GPUStatCollectorMac>::get([] { return std::make_shared<GPUStatCollectorMac>(); });
}

void GPUStatCollectorMac::cleanupShared() { SharedCollector<GPUStatCollectorMac>::drop(); }

double GPUStatCollectorMac::convertValue(const Value& value) {
    double v = 0;
    if (value.isData()) {
        // Data shorter than four bytes gives 0. Otherwise its first four bytes are read as a
        // native-endian 32-bit integer.
        if (value.bytes().size() < 4) return 0;
        int32_t raw;
        std::memcpy(&raw, value.bytes().data(), 4);
        v = raw;
    } else if (value.isString() || value.isNumber()) {
        v = value.doubleValue();
    }
    // The result is made non-negative, so -5 reads as 5; any other kind of value gives 0.
    return std::fabs(v);
}

Value GPUStatCollectorMac::convertString(const Value& value) {
    if (!value.isData()) return value;
    std::string text;
    for (uint8_t b : value.bytes()) {
        if (b == 0) break;
        // Reading stops at the first NUL, and any byte above 127 becomes '?', so the text stays
        // ASCII.
        text += b < 0x80 ? char(b) : '?';
    }
    return Value(text);
}

double GPUStatCollectorMac::convertCFNumber(const Value& value) {
    if (value.isNull()) return 0;
    // Integers are read as unsigned 64-bit, so a stored -1 becomes about 1.8e19 rather than -1.
    if (value.isInteger()) return double(uint64_t(value.intValue()));
    return value.doubleValue();
}

void GPUStatCollectorMac::fetchGPUS() {
    auto registry = registry::Registry::shared();
    if (!registry) return;
    std::vector<registry::EntryRef> devices;
    for (const auto& e : registry->matchingServices(registry::Registry::serviceMatching("IOPCIDevice")))
        if (isDisplay(*e)) devices.push_back(e);

    // If any two devices share a positive parent device id, the ids cannot tell them apart, so
    // every device is keyed some other way.
    bool duplicate = false;
    std::set<std::string> ids;
    for (const auto& d : devices) {
        const double id = parentDeviceID(*d);
        if (id > 0 && !ids.insert(format("%.0f", id)).second) {
            duplicate = true;
            break;
        }
    }
    const bool hideIntel = PlatformController::currentPlatform()->hideIntergratedGraphics();
    bool first = true;
    for (const auto& d : devices) {
        std::string key;
        // When ids collide, each device uses its slot name, or an MD5 of its control path when it
        // has no slot name. Otherwise it uses its parent device id, and the model when neither
        // gave a key.
        if (duplicate) {
            const Value& slot = d->property("AAPL,slot-name");
            if (!slot.isNull()) key = convertString(slot).stringValue();
            else key = MD5(convertString(d->property("attached-gpu-control-path")).stringValue());
        } else if (parentDeviceID(*d) > 0) {
            key = format("%.0f", parentDeviceID(*d));
        }
        const std::string model = convertString(d->property("model")).stringValue();
        if (key.empty()) key = model;
        // Keys keep only letters and digits, so "Radeon Pro 560" becomes "RadeonPro560".
        key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return !std::isalnum(c); }), key.end());
        // The key is already computed at this point, but a hidden Intel device gets no item.
        if (hideIntel && lower(model).find("intel") != std::string::npos) continue;
        // Looking up by key first lets a repeated fetch reuse the item already made for that key.
        auto item = std::dynamic_pointer_cast<GPUStatCollectorItemMac>(itemWithKey(key));
        if (!item) item = std::dynamic_pointer_cast<GPUStatCollectorItemMac>(newItemWithKey(key));
        if (!item) continue;
        item->registryEntry = d;
        // Only the first device that gets an item can be marked integrated by the built-in
        // property; first is cleared even when that device lacks it.
        item->intergrated = first && d->hasProperty("built-in");
        first = false;
        item->model = model.empty() ? "GPU" : model;
        double total = memoryOf(*d);
        // Children supply memory only while the total is still 0. The scan stops at the first
        // child with PerformanceStatistics, which becomes the stats entry.
        for (const auto& child : d->children()) {
            if (total == 0) total = memoryOf(*child);
            if (child->hasProperty("PerformanceStatistics")) {
                item->registryEntryStats = child;
                break;
            }
        }
        item->totalyMemory = total;
    }
    // When any item's model mentions Intel, the model alone decides the integrated flag of every
    // item, overriding the built-in rule.
    bool anyIntel = false;
    for (const auto& i : items())
        anyIntel = anyIntel || lower(std::static_pointer_cast<GPUStatCollectorItem>(i)->model).find("intel") != std::string::npos;
    if (anyIntel)
        for (const auto& i : items()) {
            auto gpu = std::static_pointer_cast<GPUStatCollectorItem>(i);
            gpu->intergrated = lower(gpu->model).find("intel") != std::string::npos;
        }
    updateActiveGPU();
}

void GPUStatCollectorMac::updateActiveGPU() {
    // Switching applies only with a control connection and at least two items. Active 1 marks
    // integrated GPUs connected and 0 the discrete ones; any other value leaves none connected.
    if (graphicsControlConnection_ && items().size() >= 2) {
        const int active = graphicsControlConnection_->activeProcessor();
        for (const auto& i : items()) {
            auto gpu = std::static_pointer_cast<GPUStatCollectorItem>(i);
            gpu->connected = (gpu->intergrated && active == 1) || (!gpu->intergrated && active == 0);
        }
        return;
    }
    // Otherwise every item counts as connected.
    for (const auto& i : items()) std::static_pointer_cast<GPUStatCollectorItem>(i)->connected = true;
}

bool GPUStatCollectorMac::shouldUpdateStateForSequence(int64_t sequence) {
    // A disabled collector still updates on sequences divisible by 6, that is, every sixth
    // sequence.
    if (enabled()) return StatCollector::shouldUpdateStateForSequence(sequence);
    return sequence % 6 == 0;
}

void GPUStatCollectorMac::updateStats() {
    // fps_ is reset before each pass.
    fps_ = 0;
    _updateStats();
    for (const auto& d : delegates())
        if (d->respondsToUpdatedForMode()) d->collectorUpdatedForMode(*this, 0);
}

void GPUStatCollectorMac::_updateStats() {
    if (shouldUpdateStateForSequence(updateSequence())) updateGPUS();
}

void GPUStatCollectorMac::updateGPUS() {
    const double now = platform::Clock::now();
    // The sampleID is read from the ring's newest slot before the push. It is then stamped on
    // every item sample and on the new ring slot, so all samples of one pass share it.
    const double sampleID = sampleIndex(0).sampleID;
    for (const auto& i : items()) {
        auto gpu = std::static_pointer_cast<GPUStatCollectorItemMac>(i);
        gpu->setExists(true);
        const registry::EntryRef stats = gpu->registryEntryStats;
        // If total memory was missing at fetch time, it is retried from the stats entry on each
        // pass until found.
        if (gpu->totalyMemory == 0 && stats) {
            double total = convertValue(stats->property("VRAM,totalMB")) * 1024 * 1024;
            if (total == 0) total = convertValue(stats->property("VRAM,totalsize"));
            if (total > 0) gpu->totalyMemory = total;
        }
        const registry::EntryRef source = stats ? stats : gpu->registryEntry;
        gpu->surfaceCount = source ? int64_t(source->property("SurfaceList").count()) : 0;
        // -1 stands for no processor reading, and it stays -1 unless a utilization key exists.
        double used = 0, freeBytes = 0, processorUse = -1;
        const Value perf = source ? source->property("PerformanceStatistics") : Value();
        if (perf.isDictionary()) {
            used = convertCFNumber(perf["vramUsedBytes"]);
            freeBytes = convertCFNumber(perf["vramFreeBytes"]);
            const double total = gpu->totalyMemory;
            // For integrated GPUs the GART figures replace the VRAM ones in three cases: their
            // size equals total, their free and used sum to total, or free exceeds total. For
            // example, with total 1000, gartUsed 300 and free 1200, free becomes 700 and used 300.
            // Later checks override earlier ones.
            if (gpu->intergrated) {
                const double gartFree = convertCFNumber(perf["gartFreeBytes"]);
                const double gartUsed = convertCFNumber(perf["gartUsedBytes"]);
                if (perf.has("gartSizeBytes") && convertCFNumber(perf["gartSizeBytes"]) == total) {
                    freeBytes = gartFree;
                    used = gartUsed;
                }
                if (gartFree != 0 && gartUsed != 0 && gartFree + gartUsed == total) {
                    freeBytes = gartFree;
                    used = gartUsed;
                }
                if (gartUsed != 0 && freeBytes > total) {
                    freeBytes = total - gartUsed;
                    used = gartUsed;
                }
            }
            if (perf.has("GPU Core Utilization")) processorUse = convertCFNumber(perf["GPU Core Utilization"]) / 10000000.0;
            else if (perf.has("Device Utilization %")) processorUse = convertCFNumber(perf["Device Utilization %"]);
            // On El Capitan a positive inUseVidMemoryBytes replaces used and free for every GPU.
            if (KXRVersions::sharedVersions().isElCapitan() && convertCFNumber(perf["inUseVidMemoryBytes"]) > 0) {
                used = convertCFNumber(perf["inUseVidMemoryBytes"]);
                freeBytes = total - used;
            }
        }
        gpu->usedMemory = used;
        gpu->freeMemory = freeBytes;
        gpu->processor = processorUse;
        // hasProcessorUsage is never reset here, so once a reading is seen, processor values keep
        // being recorded.
        if (processorUse >= 0) gpu->hasProcessorUsage = true;
        double memory = -1;
        const double total = gpu->totalyMemory;
        // A missing side is derived from the other. memory is the used fraction: 1e9 used of 4e9
        // total gives 0.25. It stays -1 when nothing is used or total is unknown.
        if (total > 0) {
            if (used > 0 && freeBytes == 0) gpu->freeMemory = freeBytes = total - used;
            if (freeBytes > 0 && used == 0) gpu->usedMemory = used = total - freeBytes;
            if (used > 0) memory = used / total;
        }
        double processorValue = gpu->processor;
        // A disconnected GPU records -1 for both figures, and processor is also -1 when usage was
        // never reported.
        if (!gpu->connected) memory = processorValue = -1;
        if (!gpu->hasProcessorUsage) processorValue = -1;
        gpu->addSampleWithProcessor(processorValue, memory, now, sampleID);
    }
    // The collector ring gains one non-empty slot per pass, with the same time and sampleID as the
    // item samples.
    if (SampleRing ring = storageForType(0)) {
        PushSamples(ring, sampleValueCount());
        ring[0].sampleID = sampleID;
        ring[0].time = now;
        ring[0].empty = 0;
    }
}

std::shared_ptr<GPUStatCollectorItem> GPUStatCollectorMac::activeGPU() const {
    // Each of these three methods returns the first matching item in items() order, or null when
    // none matches.
    for (const auto& i : items())
        if (auto g = std::static_pointer_cast<GPUStatCollectorItem>(i); g->connected) return g;
    return nullptr;
}

std::shared_ptr<GPUStatCollectorItem> GPUStatCollectorMac::intergratedGPU() const {
    for (const auto& i : items())
        if (auto g = std::static_pointer_cast<GPUStatCollectorItem>(i); g->intergrated) return g;
    return nullptr;
}

std::shared_ptr<GPUStatCollectorItem> GPUStatCollectorMac::discreteGPU() const {
    for (const auto& i : items())
        if (auto g = std::static_pointer_cast<GPUStatCollectorItem>(i); !g->intergrated) return g;
    return nullptr;
}

}  // namespace telvo
