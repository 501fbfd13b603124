#pragma once
// One sysfs attribute read again and again: opened once, then read from offset 0 with pread
// into a small buffer of its own, so that a reading every tick neither opens nor allocates
// (until a read fails: then it is opened again by its path).
#include <cstdint>
#include <string>

namespace telvo::smc {

class KeptAttribute {
public:
    KeptAttribute() = default;
    explicit KeptAttribute(std::string path) : path_(std::move(path)) {}
    ~KeptAttribute() { close(); }
    KeptAttribute(const KeptAttribute&) = delete;
    KeptAttribute& operator=(const KeptAttribute&) = delete;
    KeptAttribute(KeptAttribute&& other) noexcept;
    KeptAttribute& operator=(KeptAttribute&& other) noexcept;

    // The attribute as a decimal integer; false when it cannot be read now (EIO, ENODATA,
    // ENODEV, ...) or holds no number. After a failure the next read opens the path again.
    bool readInteger(int64_t& value);
    void close();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace telvo::smc
