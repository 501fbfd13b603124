#pragma once
// The use of one graphics processor as its kernel driver reports it in sysfs: amdgpu's
// "gpu_busy_percent" and "mem_info_vram_used" in the PCI device's folder, read with
// descriptors kept open between readings into a buffer that is reused. A device that the
// kernel has put to sleep (power/runtime_status "suspended") is not woken for them: it is idle
// and its memory use is not known.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace telvo::display {

class GpuUsage {
public:
    struct Reading {
        std::optional<double> busyPercent;    // 0-100
        std::optional<double> vramUsedBytes;
    };

    // `deviceFolder`: the device's host folder ("/sys/devices/pci0000:00/0000:03:00.0").
    explicit GpuUsage(std::string deviceFolder);
    ~GpuUsage();
    GpuUsage(const GpuUsage&) = delete;
    GpuUsage& operator=(const GpuUsage&) = delete;

    // True when the device's driver reports either figure.
    static bool reportsUsage(const std::string& deviceFolder);

    // The figures now; a file that cannot be read gives none (its descriptor is opened anew on
    // the next reading).
    Reading read();

private:
    struct Kept {
        std::string path;
        int fd = -1;
    };
    // The file's first word as a whole number.
    std::optional<uint64_t> number(Kept& file);
    // The file's text; false when it cannot be read.
    bool readKept(Kept& file);

    std::mutex mutex_;
    Kept busy_, vramUsed_, runtimeStatus_;
    std::string buffer_;
};

}  // namespace telvo::display
