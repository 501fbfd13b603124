#pragma once
// A shared pointer that some threads replace while others read it: every read is one copy
// taken under the holder's lock, so a reader always owns what it got, and a writer never
// frees an object a reader is still taking. What a store replaced is let go outside the lock.
#include <memory>
#include <mutex>
#include <utility>

namespace telvo::helper {

template <class T>
class LockedShared {
public:
    // A copy of the pointer held now (null when none): use that copy, never read twice.
    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pointer_;
    }
    void store(std::shared_ptr<T> pointer) { exchange(std::move(pointer)); }
    // The pointer held before, replaced by `pointer`.
    std::shared_ptr<T> exchange(std::shared_ptr<T> pointer) {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(pointer_, std::move(pointer));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> pointer_;
};

}  // namespace telvo::helper
