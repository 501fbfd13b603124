#pragma once
// A read's terminator bytes, kept inside the read itself when short (as they nearly always
// are), so that queueing a terminator read copies them without an allocation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace telvo {

class ReadTerminator {
public:
    ReadTerminator() = default;
    ReadTerminator(const uint8_t* bytes, size_t length) : size_(length) {
        if (length > kInline) heap_.reset(new uint8_t[length]);
        if (length > 0) std::memcpy(storage(), bytes, length);
    }
    ReadTerminator(ReadTerminator&&) noexcept = default;
    ReadTerminator& operator=(ReadTerminator&&) noexcept = default;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* data() const { return heap_ ? heap_.get() : inline_.data(); }
    uint8_t operator[](size_t i) const { return data()[i]; }

private:
    static constexpr size_t kInline = 32;
    uint8_t* storage() { return heap_ ? heap_.get() : inline_.data(); }

    std::array<uint8_t, kInline> inline_{};
    std::unique_ptr<uint8_t[]> heap_;
    size_t size_ = 0;
};

}  // namespace telvo
