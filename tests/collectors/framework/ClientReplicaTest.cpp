// The client half of the sample form: a replica of a collector builds its request, the served
// collector answers it, and the replica takes the answer into its rings, twice.
#include <gtest/gtest.h>

#include "collectors/framework/TestCollectors.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/time/Clock.h"

using namespace telvo;

namespace {

constexpr double T = 1700000000.0;

class ClientReplicaTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Clock::useVirtual(T); }
    void TearDown() override {
        dispatch::MainLoop::runUntilIdle();
        platform::Clock::useReal();
    }

    static void addSample(StatCollector& c, int64_t level, int i, double time) {
        Value s(ValueDictionary{{"sample", Value(i)}, {"time", Value(time)}, {"v0", Value(i * 1.5)}, {"v1", Value(100.0 + i)}});
        c.addSample(s, level);
        c.setID(i, level);
    }

    // The served collector answers the replica's request as a session hands it over: the
    // element's attributes and the client's protocol. Answers the s elements per level.
    static std::vector<std::vector<StatNodePtr>> ask(StatCollector& served, const StatCollector& replica, int64_t levels) {
        StatNodePtr request = replica.xmlRequestWithAttributes(Value(ValueDictionary{{"levels", Value(levels)}}));
        EXPECT_EQ(request->name, "stat");
        Value attributes{ValueDictionary{}};
        for (const auto& [k, v] : request->attributes) attributes.set(k, Value(v));
        attributes.set("protocol", Value(3));
        std::vector<std::vector<StatNodePtr>> perLevel;
        for (const StatNodePtr& stat : served.xmlNodesFromAttributes(attributes)) perLevel.push_back(stat->children);
        return perLevel;
    }

    // Takes the answer in: room for the new samples, then each in its slot (oldest first).
    static void apply(StatCollector& replica, const std::vector<std::vector<StatNodePtr>>& perLevel) {
        for (size_t level = 0; level < perLevel.size(); ++level) {
            const auto& samples = perLevel[level];
            replica.pushSamplesAtIndex(int64_t(level), int64_t(samples.size()));
            for (size_t k = 0; k < samples.size(); ++k) {
                Value s{ValueDictionary{}};
                for (const auto& [name, text] : samples[k]->attributes) s.set(name, Value(text));
                replica.xmlAddSample(s, int64_t(level), int64_t(samples.size() - 1 - k));
            }
        }
    }

    static void expectSameRings(const StatCollector& a, const StatCollector& b, int64_t level, int slots) {
        for (int slot = 0; slot < slots; ++slot) {
            statsample x = a.storageForType(level)[slot], y = b.storageForType(level)[slot];
            EXPECT_EQ(x.sampleID, y.sampleID) << "level " << level << " slot " << slot;
            EXPECT_EQ(x.time, y.time) << "level " << level << " slot " << slot;
            EXPECT_EQ(x.empty, y.empty) << "level " << level << " slot " << slot;
            for (int v = 0; v < 2; ++v) EXPECT_EQ(x.values[v], y.values[v]) << "level " << level << " slot " << slot;
        }
    }
};

TEST(SampleIdentifiers, JoinedByABar) {
    EXPECT_EQ(StatCollector::sampleIdentifierStringFromIdentifiers({}), "");
    EXPECT_EQ(StatCollector::sampleIdentifierStringFromIdentifiers({7}), "7");
    EXPECT_EQ(StatCollector::sampleIdentifierStringFromIdentifiers({30, 25, 0, -1, 12.6}), "30|25|0|-1|13");
}

TEST_F(ClientReplicaTest, AReplicaAsksForWhatItLacksAndHoldsWhatTheServerHolds) {
    fwtest::TestValuesCollector served(2);
    for (int i = 1; i <= 30; ++i) addSample(served, 0, i, T - (30 - i));
    for (int i = 1; i <= 25; ++i) addSample(served, 1, i, T - (25 - i) * kSampleLevelIntervals[1]);

    fwtest::TestValuesCollector replica(2);
    StatNodePtr first = replica.xmlRequestWithAttributes(
        Value(ValueDictionary{{"levels", Value(2)}, {"keys", Value("a,b")}, {"session", Value(4)}}));
    ASSERT_NE(first->attribute("samples"), nullptr);
    EXPECT_EQ(*first->attribute("samples"), "0|0") << "nothing held yet";
    EXPECT_EQ(*first->attribute("type"), "testvalues");
    EXPECT_EQ(*first->attribute("keys"), "a,b");
    EXPECT_EQ(first->attribute("levels"), nullptr);

    auto answer = ask(served, replica, 2);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].size(), 30u);
    EXPECT_EQ(answer[1].size(), 25u);
    apply(replica, answer);
    expectSameRings(served, replica, 0, 31);
    expectSameRings(served, replica, 1, 26);
    EXPECT_EQ(replica.idForInterval(0), 30);

    // Two more samples: the next request names what the replica holds and gets only those.
    addSample(served, 0, 31, T + 1);
    addSample(served, 0, 32, T + 2);
    EXPECT_EQ(*replica.xmlRequestWithAttributes(Value(ValueDictionary{{"levels", Value(2)}}))->attribute("samples"), "30|25");
    answer = ask(served, replica, 2);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].size(), 2u);
    EXPECT_EQ(answer[1].size(), 0u);
    apply(replica, answer);
    expectSameRings(served, replica, 0, 33);
    expectSameRings(served, replica, 1, 26);
    EXPECT_EQ(replica.storageForType(0)[0].values[0], 32 * 1.5);
}

}  // namespace
