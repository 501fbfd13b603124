// The bytes of a shared reply are made once per form, off the main queue, by the first thread
// that wants them; every other thread gets the same bytes, which are those a session alone
// would have made from the same nodes.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "DaemonFixture.h"
#include "daemon/ReplyCache.h"
#include "daemon/SharedReply.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"

using namespace telvo;

namespace {

// A reply of a few kilobytes, with text that must be escaped, so that both forms differ.
std::vector<StatNodePtr> someNodes() {
    std::vector<StatNodePtr> nodes;
    for (int i = 0; i < 3; ++i) {
        StatNodePtr stat = StatNode::element("stat");
        stat->setAttribute("type", "disks");
        stat->setAttribute("interval", std::to_string(i));
        for (int k = 0; k < 40; ++k) {
            StatNodePtr item = StatNode::element("item");
            item->setAttribute("key", "disk" + std::to_string(k) + " <&\"\x01>");
            item->setAttribute("r", std::to_string(k * 1234.5 + i));
            stat->addChild(item);
        }
        nodes.push_back(stat);
    }
    return nodes;
}

TEST(SharedReplyBytesTest, ThreadsWantingAFormAtOnceShareOneMakingOfTheBytesASessionAloneMakes) {
    for (bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "gzip" : "plain");
        const std::vector<StatNodePtr> nodes = someNodes();
        const PreparedReply alone = SharedReply::make(nodes, compress);
        auto reply = std::make_shared<SharedReply>(nodes);
        const PreparedReply before = reply->formIfMade(compress);
        EXPECT_FALSE(before.frame);
        EXPECT_EQ(before.source, reply);

        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<PreparedReply> got(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Half ask the reply, half the lazy form a session is handed.
                got[size_t(t)] = t % 2 ? reply->form(compress) : before.made();
            });
        for (auto& thread : threads) thread.join();
        for (const PreparedReply& p : got) {
            ASSERT_TRUE(p.frame);
            EXPECT_EQ(p.frame, got.front().frame);  // made once, the same buffer
            EXPECT_EQ(p.headerLength, alone.headerLength);
        }
        EXPECT_EQ(*got.front().frame, *alone.frame);
        EXPECT_EQ(reply->formIfMade(compress).frame, got.front().frame);
        // The other form is still to be made.
        EXPECT_FALSE(reply->formIfMade(!compress).frame);
    }
}

class SharedReplyOffMainTest : public telvo::testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        dispatch::MainLoop::resetForTesting();
    }
    void TearDown() override {
        dispatch::MainLoop::resetForTesting();
        ReplyCache::resetForTesting();
        DaemonFixture::TearDown();
    }
    // Runs `block` in a main-queue block that changes nothing a reply shows.
    void quietly(const std::function<void()>& block) {
        dispatch::Queue::main()->async([block] {
            ReplyCache::shared().blockChangesNothing();
            block();
        });
        dispatch::MainLoop::runUntilIdle();
    }
};

TEST_F(SharedReplyOffMainTest, TheMainQueueKeepsTheNodesAndTheFirstSenderMakesTheBytesForAll) {
    const std::vector<StatNodePtr> nodes = someNodes();
    const std::string request = "<tvx type=\"103\"><stat type=\"disks\" samples=\"0\"></stat></tvx>";
    ReplyCache::Prepared stored;
    quietly([&] { stored = ReplyCache::shared().store(request, 3, true, nodes); });
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored.frame);  // nothing written or compressed on the main queue

    // A socket's queue asking the same is handed the bytes, made there.
    ReplyCache::Prepared ready;
    std::thread([&] { ready = ReplyCache::shared().findReady(request, 3, true); }).join();
    ASSERT_TRUE(ready.frame);
    EXPECT_EQ(*ready.frame, *SharedReply::make(nodes, true).frame);
    // The session that stored it, and the next one on the main queue, send those same bytes.
    EXPECT_EQ(stored.made().frame, ready.frame);
    ReplyCache::Prepared found;
    quietly([&] { found = ReplyCache::shared().find(request, 3, true); });
    EXPECT_EQ(found.frame, ready.frame);
    // A form no session was handed is not made by a socket's queue.
    ReplyCache::Prepared plain;
    std::thread([&] { plain = ReplyCache::shared().findReady(request, 3, false); }).join();
    EXPECT_FALSE(plain);
}

}  // namespace
