// A graphics processor's use from its driver's sysfs files.
#include "platform/display/GpuUsage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/host/ProcFile.h"

namespace telvo::display {

namespace {

constexpr size_t kBufferBytes = 64;  // every file read here is one short line

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

GpuUsage::GpuUsage(std::string deviceFolder) {
    // The paths are fixed here, while the descriptors are opened lazily on first read.
    busy_.path = deviceFolder + "/gpu_busy_percent";
    vramUsed_.path = deviceFolder + "/mem_info_vram_used";
    runtimeStatus_.path = deviceFolder + "/power/runtime_status";
    buffer_.resize(kBufferBytes);
}

GpuUsage::~GpuUsage() {
    // Only descriptors that are currently open are closed.
    for (Kept* file : {&busy_, &vramUsed_, &runtimeStatus_})
        if (file->fd >= 0) ::close(file->fd);
}

bool GpuUsage::reportsUsage(const std::string& deviceFolder) {
    return exists(deviceFolder + "/gpu_busy_percent") || exists(deviceFolder + "/mem_info_vram_used");
}

bool GpuUsage::readKept(Kept& file) {
    // The file is opened once and kept. pread at offset 0 re-reads its current value each time
    // without seeking.
    if (file.fd < 0) file.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return false;
    ssize_t n;
    // A read interrupted by a signal is retried.
    do n = ::pread(file.fd, buffer_.data(), buffer_.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Gone with its device, or refused for now (the driver in a reset): opened anew next time.
        ::close(file.fd);
        file.fd = -1;
        return false;
    }
    // The buffer is shrunk to the bytes read so the views see only them. Each caller resizes it
    // back to kBufferBytes before reading.
    buffer_.resize(size_t(n));
    return true;
}

std::optional<uint64_t> GpuUsage::number(Kept& file) {
    buffer_.resize(kBufferBytes);
    if (!readKept(file)) return std::nullopt;
    std::string_view text(buffer_);
    uint64_t value = 0;
    // Text that does not parse as an unsigned number gives none.
    if (!host::parseUnsigned(text, value)) return std::nullopt;
    return value;
}

GpuUsage::Reading GpuUsage::read() {
    // buffer_ and the kept descriptors are shared between calls, so reads are serialized.
    std::lock_guard<std::mutex> lock(mutex_);
    Reading r;
    buffer_.resize(kBufferBytes);
    // A runtime-suspended device reports 0% busy, and its other files are not read, so
    // vramUsedBytes keeps its default.
    if (readKept(runtimeStatus_) && std::string_view(buffer_).substr(0, 9) == "suspended") {
        r.busyPercent = 0;
        return r;
    }
    // A value over 100 is discarded, leaving busyPercent at its default.
    if (auto busy = number(busy_); busy && *busy <= 100) r.busyPercent = double(*busy);
    if (auto used = number(vramUsed_)) r.vramUsedBytes = double(*used);
    return r;
}

}  // namespace telvo::display
