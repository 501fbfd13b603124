// The GPU collector's display side: reconfiguration callbacks, the display records of each
// graphics processor from the DRM connectors, and the graphics-switching control.
#include <cstdio>

#include "collectors/sensors/GPUStatCollector.h"
#include "platform/display/DrmConnectors.h"
#include "platform/display/Edid.h"
#include "platform/dispatch/Queue.h"
#include "platform/values/Format.h"
#include "platforms/PlatformController.h"

namespace telvo {

namespace {

// "1920x1080" (a mode may carry a suffix such as "i" for interlaced).
bool parseMode(const std::string& mode, int& width, int& height) {
    return std::sscanf(mode.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

Value displayRecord(const display::DrmConnector& connector) {
    Value record(ValueDictionary{});
    record.set("location", Value(connector.path));
    const auto edid = display::parseEdid(connector.edid);
    if (edid) {
        record.set("product-id", Value(int64_t(edid->productID)));
        record.set("serial", Value(int64_t(edid->serialNumber)));
        record.set("vendor", Value(int64_t(edid->vendorID)));
        if (edid->serialString) record.set("serial-string", Value(*edid->serialString));
        if (edid->monitorName) record.set("display-name", Value(*edid->monitorName));
    }
    // The screen: the connector's preferred mode, else the EDID's preferred timing.
    int width = 0, height = 0;
    if (connector.modes.empty() || !parseMode(connector.modes.front(), width, height)) {
        width = edid ? edid->preferredWidth : 0;
        height = edid ? edid->preferredHeight : 0;
    }
    if (width > 0 && height > 0) {
        record.set("resolution", Value(format("{%d, %d}", width, height)));
        if (edid && edid->widthMillimetres > 0)
            record.set("ppi", Value(double(float(width * 25.4 / edid->widthMillimetres))));
    }
    return record;
}

// A display was attached, removed or set to another mode: displaysChanged on the main queue at
// once and again half a second later, when the connectors have settled.
void DisplayReconfigurationCallback(const std::weak_ptr<StatCollector>& collector) {
    auto changed = [collector] {
        if (auto self = std::static_pointer_cast<GPUStatCollectorMac>(collector.lock())) self->displaysChanged();
    };
    dispatch::Queue::main()->async(changed);
    dispatch::Queue::main()->after(0.5, changed);
}

}  // namespace

void GPUStatCollectorMac::cleanup() {
    StatCollector::cleanup();
    if (reconfigurationToken_) display::DisplayReconfiguration::removeCallback(*reconfigurationToken_);
    reconfigurationToken_.reset();
}

void GPUStatCollectorMac::loadNotifications() {
    if (loadedNotifications_) return;
    loadedNotifications_ = true;
    std::weak_ptr<StatCollector> weak = weak_from_this();
    reconfigurationToken_ = display::DisplayReconfiguration::registerCallback([weak] { DisplayReconfigurationCallback(weak); });
    if (!PlatformController::currentPlatform()->ignoreGraphicsControl())
        graphicsControlConnection_ = display::GraphicsControl::open();
}

void GPUStatCollectorMac::displaysChanged() {
    updateDisplays();
    const bool wasEnabled = enabled();
    setEnabled(true);
    updateStats();
    setEnabled(wasEnabled);
    updateActiveGPU();
}

void GPUStatCollectorMac::updateDisplays() {
    for (const auto& i : items()) std::static_pointer_cast<GPUStatCollectorItem>(i)->displays.clear();
    for (const auto& connector : display::drmConnectors()) {
        // A connector with a display attached, below a graphics device.
        if (!connector.connected() || connector.devicePath.empty()) continue;
        for (const auto& i : items()) {
            auto gpu = std::static_pointer_cast<GPUStatCollectorItemMac>(i);
            if (!gpu->registryEntry || gpu->registryEntry->property("Linux Sysfs Path").stringValue() != connector.devicePath)
                continue;
            gpu->displays.push_back(displayRecord(connector));
        }
    }
}

bool GPUStatCollectorMac::supportsGPUSwitching() const { return graphicsControlConnection_ && items().size() > 1; }

Value GPUStatCollectorMac::overview() const {
    Value list(ValueArray{});
    for (const auto& i : items()) {
        Value entry(ValueDictionary{});
        entry.set("description", Value(i->description()));
        list.append(entry);
    }
    Value out(ValueDictionary{});
    out.set("items", list);
    return out;
}

}  // namespace telvo
