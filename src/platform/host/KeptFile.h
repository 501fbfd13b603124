#pragma once
// A kernel statistics file that is read again every second (/proc/stat, /proc/meminfo, a
// disk's sysfs "stat"). Under procfs and sysfs the descriptor is opened once and kept, and
// each read is a pread from offset 0, for which the kernel makes the text afresh; any other
// file (a test's fixture tree) is opened, read and closed each time, so that a file replaced
// or removed there reads as it now is. The text lands in a buffer that is kept between reads
// and neither cleared nor filled beforehand. The path is a kernel path under ProcRoot; a new
// root (ProcRoot::setForTesting) is noticed at the next read. One reader at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace telvo::host {

class KeptFile {
public:
    explicit KeptFile(std::string kernelPath);
    // A file named by its path on this machine as it is (a registry built over another sysfs
    // tree), not under ProcRoot.
    static KeptFile atHostPath(std::string path);
    ~KeptFile();
    KeptFile(KeptFile&& other) noexcept;
    KeptFile& operator=(KeptFile&& other) noexcept;
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    // Reads the whole file; false when it cannot be opened or read (the text is then empty).
    bool read();
    // The text of the last successful read.
    std::string_view text() const { return {buffer_.get(), size_}; }
    const std::string& kernelPath() const { return kernelPath_; }
    // Whether the descriptor is kept between reads (procfs and sysfs).
    bool kept() const { return fd_ >= 0; }

private:
    bool readFrom(int fd, bool positioned);
    void close();

    std::string kernelPath_;
    bool underProcRoot_ = true;
    int fd_ = -1;
    uint64_t rootGeneration_ = 0;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

}  // namespace telvo::host
