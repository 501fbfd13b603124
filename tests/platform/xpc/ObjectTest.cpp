// XPC objects as values: copies share their containers until one is changed, also when the
// copy was read and let go on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "platform/xpc/Object.h"

namespace telvo::xpc {
namespace {

// What a copy of `original` held, read on another thread that then lets the copy go; once a
// relaxed flag (which orders nothing by itself) says it did, `original` is changed with `change`.
// A change in place must come after those reads: ThreadSanitizer reports the two as a race
// otherwise.
size_t readElsewhereThenChange(Object& original, const std::function<void(Object&)>& change) {
    std::atomic<bool> letGo{false};
    std::atomic<size_t> read{0};
    std::thread reader([copy = original, &letGo, &read]() mutable {
        size_t bytes = 0;
        for (const Object& element : copy.arrayValue()) bytes += element.count();
        for (const auto& [key, value] : copy.dictionaryValue()) bytes += key.size() + value.count();
        read.store(bytes, std::memory_order_relaxed);
        copy = Object();
        letGo.store(true, std::memory_order_relaxed);
    });
    while (!letGo.load(std::memory_order_relaxed)) std::this_thread::yield();
    change(original);
    reader.join();
    return read.load();
}

TEST(XpcObjectContainers, AChangeInPlaceComesAfterTheReadsOfACopyLetGoElsewhere) {
    Object dictionary = Object::dictionary({{"name", Object::string("first")}, {"kind", Object::string("ab")}});
    EXPECT_EQ(readElsewhereThenChange(dictionary, [](Object& o) { o.set("name", Object::string("second")); }),
              4u + 5 + 4 + 2);
    EXPECT_EQ(dictionary.get("name")->stringValue(), "second");

    Object array = Object::array({Object::string("first"), Object::string("ab")});
    EXPECT_EQ(readElsewhereThenChange(array, [](Object& o) { o.append(Object::string("third")); }), 5u + 2);
    ASSERT_EQ(array.count(), 3u);
    EXPECT_EQ(array.arrayValue()[2].stringValue(), "third");
}

// Copies share their containers until one is changed: the other keeps what it had.
TEST(XpcObjectContainers, ACopyKeepsItsContentsWhenTheOriginalChanges) {
    Object a = Object::dictionary({{"x", Object::int64(1)}});
    Object b = a;
    b.set("y", Object::int64(2));
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(b.count(), 2u);
    Object list = Object::array({Object::boolean(true)});
    Object other = list;
    list.append(Object::boolean(false));
    EXPECT_EQ(other.count(), 1u);
    EXPECT_EQ(list.count(), 2u);
}

}  // namespace
}  // namespace telvo::xpc
