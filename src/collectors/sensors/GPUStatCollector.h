#pragma once
// GPUStatCollector: the graphics processors, one item per PCI display device with its memory
// and processor use (storage type 2, tables "<level>_gpuhistory"). The daemon never creates it.
// GPUStatCollectorMac reads the devices from the registry ("IOPCIDevice" entries named
// "display" with "model", "VRAM,totalMB" and a "PerformanceStatistics" child), the displays
// from the DRM connectors of sysfs (GPUStatCollectorDisplays.cpp) and which processor drives
// them from vga_switcheroo where the kernel has it; without it every processor counts as
// connected.
#include <memory>
#include <optional>
#include <string>

#include "platform/display/DisplayReconfiguration.h"
#include "platform/display/GraphicsControl.h"

#include "collectors/framework/StatCollector.h"
#include "collectors/sensors/GPUStatCollectorItem.h"
#include "collectors/sensors/GPUStatCollectorItemMac.h"

namespace telvo {

class GPUStatCollector : public StatCollector {
public:
    GPUStatCollector();
    static int64_t sampleCount() { return 5; }
    ItemFactory itemClass() const override;
    // The window server's frame rate: none here (0).
    float fps() const { return fps_; }

protected:
    float fps_ = 0;
};

class GPUStatCollectorMac : public GPUStatCollector {
public:
    static std::shared_ptr<GPUStatCollectorMac> sharedGPUCollector();
    static void cleanupShared();
    // Also removes the display reconfiguration callback.
    void cleanup() override;
    // GPUStatCollectorItemMac.
    ItemFactory itemClass() const override;

    // Finds the graphics processors in the registry and makes their items.
    void fetchGPUS();
    // One sample of every item.
    void updateGPUS();
    // With the graphics-switching control and two or more processors, the one it names drives
    // the displays (none when it cannot say); otherwise every processor does.
    void updateActiveGPU();

    // ---- Displays (GPUStatCollectorDisplays.cpp)
    // Once: registers for display reconfiguration (each brings displaysChanged on the main
    // queue at once and half a second later) and, unless the platform ignores it, opens the
    // graphics-switching control.
    void loadNotifications();
    // updateDisplays, one sample (also while disabled), updateActiveGPU.
    void displaysChanged();
    // Each item's display records from the connectors of its device with a display attached.
    void updateDisplays();
    bool supportsGPUSwitching() const;
    // {"items": [{"description": item description}, ...]}
    Value overview() const override;
    const display::GraphicsControl* graphicsControlConnection() const { return graphicsControlConnection_.get(); }
    bool loadedNotifications() const { return loadedNotifications_; }
    bool shouldUpdateStateForSequence(int64_t sequence) override;
    // The frame rate (none here: 0), _updateStats, then the delegates' collector:updatedForMode: 0.
    void updateStats() override;
    // updateGPUS when shouldUpdateStateForSequence answers yes for the current update sequence.
    void _updateStats();

    std::shared_ptr<GPUStatCollectorItem> activeGPU() const;
    std::shared_ptr<GPUStatCollectorItem> intergratedGPU() const;
    std::shared_ptr<GPUStatCollectorItem> discreteGPU() const;

    // Data: its first 4 bytes as a signed 32-bit number (0 when shorter); a string or number:
    // its value; the absolute value, 0 for anything else.
    static double convertValue(const Value& value);
    // Data as ASCII text; anything else unchanged.
    static Value convertString(const Value& value);
    // Null gives 0; an integer is taken unsigned; else the double value.
    static double convertCFNumber(const Value& value);

private:
    std::unique_ptr<display::GraphicsControl> graphicsControlConnection_;
    bool loadedNotifications_ = false;
    std::optional<display::DisplayReconfiguration::Token> reconfigurationToken_;
};

}  // namespace telvo
