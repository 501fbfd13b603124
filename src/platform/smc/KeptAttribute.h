#pragma once
// One sysfs attribute read again and again: opened once, then read from offset 0 with pread
// into a small buffer of its own, so that a reading every tick neither opens nor allocates
// (until a read fails: then it is opened again by its path). A path may come to name another
// source's attribute (a zone's or chip's number given to another): an optional check, asked
// after each open and before anything read through it is served, refuses a stranger.
#include <cstdint>
#include <functional>
#include <string>

namespace telvo::smc {

class KeptAttribute {
public:
    // Whether the attribute's folder still holds the source it was found in.
    using SourceCheck = std::function<bool()>;

    KeptAttribute() = default;
    explicit KeptAttribute(std::string path, SourceCheck check = {})
        : path_(std::move(path)), check_(std::move(check)) {}
    ~KeptAttribute() { close(); }
    KeptAttribute(const KeptAttribute&) = delete;
    KeptAttribute& operator=(const KeptAttribute&) = delete;
    KeptAttribute(KeptAttribute&& other) noexcept;
    KeptAttribute& operator=(KeptAttribute&& other) noexcept;

    // The attribute as a decimal integer; false when it cannot be read now (EIO, ENODATA,
    // ENODEV, ...), holds no number, or was opened in a folder that the check refuses. After
    // a failure the next read opens the path again.
    bool readInteger(int64_t& value);
    void close();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    SourceCheck check_;
    int fd_ = -1;
};

}  // namespace telvo::smc
