// The holder of the helper's held connection: one thread replaces the pointer again and again
// (as the helper's connection threads do when callers come and go) while others read it and
// use what they read (as the tests' waits and tear-downs do). Each reader owns a live object
// every time; a plain shared pointer read so frees objects under its readers (the sanitizer
// build reports it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "helper/LockedShared.h"

namespace telvo::helper {
namespace {

struct Held {
    explicit Held(int n) : number(n), check(~n) {}
    ~Held() { check = 0; }
    bool whole() const { return check == ~number; }
    int number;
    volatile int check;
};

TEST(LockedSharedTest, ReadersOwnAWholeObjectWhileAWriterReplacesIt) {
    LockedShared<Held> holder;
    holder.store(std::make_shared<Held>(0));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, broken{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                if (const std::shared_ptr<Held> held = holder.load()) {
                    if (!held->whole()) ++broken;
                    ++reads;
                }
            }
        });
    }
    // Stores and resets for a fixed number of rounds, and at least until the readers read a lot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int n = 1; (n < 200000 || reads < 100000) && std::chrono::steady_clock::now() < deadline; ++n) {
        if (n % 7 == 0) holder.store(nullptr);
        else holder.store(std::make_shared<Held>(n));
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(broken.load(), 0) << "a reader got an object being freed";
    EXPECT_GT(reads.load(), 0);
    // What a store replaced goes with its last owner; the last one stored is the one held.
    holder.store(std::make_shared<Held>(-1));
    std::weak_ptr<Held> old = holder.load();
    EXPECT_EQ(holder.exchange(std::make_shared<Held>(-2))->number, -1);
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(holder.load()->number, -2);
}

}  // namespace
}  // namespace telvo::helper
