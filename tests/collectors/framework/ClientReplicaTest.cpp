// The client half of the sample form: a replica of a collector builds its request, the served
// collector answers it, and the replica takes the answer into its rings, twice.
#include <gtest/gtest.h>

#include "collectors/framework/TestCollectors.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/time/Clock.h"

using namespace telvo;

namespace {

// A fixed whole-second epoch; SetUp pins the virtual clock here, and every sample time below is
// placed relative to it, so the served and replica collectors agree on times without reading the
// real clock.
constexpr double T = 1700000000.0;

class ClientReplicaTest : public ::testing::Test {
protected:
    // Both collectors in a test read this same virtual clock, so rings compared slot by slot hold
    // identical times.
    void SetUp() override { platform::Clock::useVirtual(T); }
    void TearDown() override {
        // Queued main-loop work is drained while the virtual clock is still in force, before the
        // real clock returns for the next test.
        dispatch::MainLoop::runUntilIdle();
        platform::Clock::useReal();
    }

    // Builds one sample whose values follow from its number, v0 = i * 1.5 and v1 = 100 + i (i = 3
    // gives 4.5 and 103), so any slot can be checked against its number. setID then records i as
    // the level's current number, which is what the served collector answers from.
    static void addSample(StatCollector& c, int64_t level, int i, double time) {
        Value s(ValueDictionary{{"sample", Value(i)}, {"time", Value(time)}, {"v0", Value(i * 1.5)}, {"v1", Value(100.0 + i)}});
        c.addSample(s, level);
        c.setID(i, level);
    }

    // The served collector answers the replica's request as a session hands it over: the
    // element's attributes and the client's protocol. Answers the s elements per level.
    static std::vector<std::vector<StatNodePtr>> ask(StatCollector& served, const StatCollector& replica, int64_t levels) {
        // Only "levels" is passed in, so everything else in the request, the held numbers among
        // it, comes from the replica's own rings.
        StatNodePtr request = replica.xmlRequestWithAttributes(Value(ValueDictionary{{"levels", Value(levels)}}));
        EXPECT_EQ(request->name, "stat");
        Value attributes{ValueDictionary{}};
        // Every attribute arrives as text, as a session would receive it. The protocol is not part
        // of the request element, so it is added here.
        for (const auto& [k, v] : request->attributes) attributes.set(k, Value(v));
        attributes.set("protocol", Value(3));
        std::vector<std::vector<StatNodePtr>> perLevel;
        // One stat element per level, in level order, so perLevel[n] holds level n's samples,
        // oldest first.
        for (const StatNodePtr& stat : served.xmlNodesFromAttributes(attributes)) perLevel.push_back(stat->children);
        return perLevel;
    }

    // Takes the answer in: room for the new samples, then each in its slot (oldest first).
    static void apply(StatCollector& replica, const std::vector<std::vector<StatNodePtr>>& perLevel) {
        for (size_t level = 0; level < perLevel.size(); ++level) {
            const auto& samples = perLevel[level];
            // Room for all n new samples is made first; the loop then writes them into slots
            // 0..n-1.
            replica.pushSamplesAtIndex(int64_t(level), int64_t(samples.size()));
            for (size_t k = 0; k < samples.size(); ++k) {
                Value s{ValueDictionary{}};
                for (const auto& [name, text] : samples[k]->attributes) s.set(name, Value(text));
                // Child k goes to slot n-1-k, so the oldest child lands deepest and the newest in
                // slot 0. With two children, child 0 goes to slot 1 and child 1 to slot 0.
                replica.xmlAddSample(s, int64_t(level), int64_t(samples.size() - 1 - k));
            }
        }
    }

    // Compares the first `slots` slots field by field. Passing one more slot than there are
    // samples also checks that the slot past the newest data is empty in both. Only values[0] and
    // values[1] are compared, the two that addSample fills.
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

// Identifiers are joined with "|" and shown as whole numbers: an empty list gives "", and 12.6 is
// written as 13.
TEST(SampleIdentifiers, JoinedByABar) {
    EXPECT_EQ(StatCollector::sampleIdentifierStringFromIdentifiers({}), "");
    EXPECT_EQ(StatCollector::sampleIdentifierStringFromIdentifiers({7}), "7");
    EXPECT_EQ(StatCollector::sampleIdentifierStringFromIdentifiers({30, 25, 0, -1, 12.6}), "30|25|0|-1|13");
}

TEST_F(ClientReplicaTest, AReplicaAsksForWhatItLacksAndHoldsWhatTheServerHolds) {
    fwtest::TestValuesCollector served(2);
    // Level 0 gets samples 1..30, one second apart and ending at T. Level 1 gets samples 1..25,
    // spaced by that level's interval and also ending at T.
    for (int i = 1; i <= 30; ++i) addSample(served, 0, i, T - (30 - i));
    for (int i = 1; i <= 25; ++i) addSample(served, 1, i, T - (25 - i) * kSampleLevelIntervals[1]);

    fwtest::TestValuesCollector replica(2);
    // "session" is passed in alongside "levels" and "keys"; only the checks below say what the
    // request keeps.
    StatNodePtr first = replica.xmlRequestWithAttributes(
        Value(ValueDictionary{{"levels", Value(2)}, {"keys", Value("a,b")}, {"session", Value(4)}}));
    ASSERT_NE(first->attribute("samples"), nullptr);
    // A replica that holds nothing names 0 for each of the two requested levels. "levels" shapes
    // the request but is not copied into it.
    EXPECT_EQ(*first->attribute("samples"), "0|0") << "nothing held yet";
    EXPECT_EQ(*first->attribute("type"), "testvalues");
    EXPECT_EQ(*first->attribute("keys"), "a,b");
    EXPECT_EQ(first->attribute("levels"), nullptr);

    auto answer = ask(served, replica, 2);
    ASSERT_EQ(answer.size(), 2u);
    // Naming 0 at a level gets every sample the server holds there: 30 at level 0 and 25 at level
    // 1.
    EXPECT_EQ(answer[0].size(), 30u);
    EXPECT_EQ(answer[1].size(), 25u);
    apply(replica, answer);
    expectSameRings(served, replica, 0, 31);
    expectSameRings(served, replica, 1, 26);
    // The replica takes its level-0 number from the newest sample it received, not from anything
    // it sampled itself.
    EXPECT_EQ(replica.idForInterval(0), 30);

    // Two more samples: the next request names what the replica holds and gets only those.
    addSample(served, 0, 31, T + 1);
    addSample(served, 0, 32, T + 2);
    // After the first exchange the replica names its newest numbers, 30 and 25. The server now
    // holds 32 at level 0 and still 25 at level 1, so only 31 and 32 come back, and level 1
    // returns none.
    EXPECT_EQ(*replica.xmlRequestWithAttributes(Value(ValueDictionary{{"levels", Value(2)}}))->attribute("samples"), "30|25");
    answer = ask(served, replica, 2);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].size(), 2u);
    EXPECT_EQ(answer[1].size(), 0u);
    apply(replica, answer);
    expectSameRings(served, replica, 0, 33);
    expectSameRings(served, replica, 1, 26);
    // Slot 0 is now sample 32, whose v0 is 32 * 1.5 = 48.
    EXPECT_EQ(replica.storageForType(0)[0].values[0], 32 * 1.5);
}

TEST_F(ClientReplicaTest, AProtocol1RequestAsksForLevel0Alone) {
    fwtest::TestValuesCollector served(2);
    for (int i = 1; i <= 5; ++i) addSample(served, 0, i, T - (5 - i));
    for (int i = 1; i <= 3; ++i) addSample(served, 1, i, T - (3 - i) * kSampleLevelIntervals[1]);
    fwtest::TestValuesCollector replica(2);
    // The replica holds samples 1..3 at level 0 only.
    for (int i = 1; i <= 3; ++i) addSample(replica, 0, i, T - (5 - i));

    // The protocol-1 request names level 0 alone: "samples" is the single number 3, even though
    // four levels were asked for.
    StatNodePtr v1 = replica.xmlRequestV1WithAttributes(Value(ValueDictionary{{"levels", Value(4)}, {"keys", Value("a")}}));
    EXPECT_EQ(*v1->attribute("type"), "testvalues");
    EXPECT_EQ(*v1->attribute("samples"), "3");
    EXPECT_EQ(*v1->attribute("keys"), "a");
    EXPECT_EQ(v1->attribute("levels"), nullptr);
    Value attributes{ValueDictionary{}};
    for (const auto& [k, v] : v1->attributes) attributes.set(k, Value(v));
    attributes.set("protocol", Value(1));
    std::vector<StatNodePtr> answer = served.xmlNodesFromAttributes(attributes);
    // Against a holding of 3, the server returns only samples 4 and 5, oldest first, so the last
    // child is 5.
    ASSERT_EQ(answer.size(), 1u) << "level 0 alone";
    ASSERT_EQ(answer[0]->children.size(), 2u) << "samples 4 and 5";
    EXPECT_EQ(*answer[0]->children.back()->attribute("id"), "5");

    StatNodePtr full = replica.xmlRequestFromAttributes(Value(ValueDictionary{{"levels", Value(2)}}));
    ASSERT_NE(full, nullptr);
    // The newer request form names both levels; the replica holds nothing at level 1, hence the 0.
    EXPECT_EQ(*full->attribute("samples"), "3|0");
}

// A collector class with a stat type of its own, and one with a class form of its own.
class TypedValuesCollector : public fwtest::TestValuesCollector {
public:
    TypedValuesCollector() : TestValuesCollector(2) {}
    // Hides the base's type name; the class-form request below reads its "type" attribute from
    // this.
    static std::string statTypeName() { return "testvalues"; }
};

class OwnRequestCollector : public StatCollector {
public:
    // The class form picks this static over the base's, so protocol 1 yields no element and every
    // other protocol yields two.
    static std::vector<StatNodePtr> xmlRequestWithProtocol(int64_t protocol) {
        if (protocol == 1) return {};
        auto node = StatNode::element("stat");
        node->setAttribute("type", "own");
        return {node, StatNode::element("stat")};
    }
};

TEST_F(ClientReplicaTest, TheClassFormAsksForEveryLevel0SampleTheServerHolds) {
    for (int64_t protocol : {0, 1, 2, 3}) {
        SCOPED_TRACE(protocol);
        // Without a collector instance, the request names a holding of 0 at level 0. The base
        // class's type is empty, and the result is the same for every protocol from 0 to 3.
        std::vector<StatNodePtr> base = StatCollector::xmlRequestWithProtocol<StatCollector>(protocol);
        ASSERT_EQ(base.size(), 1u);
        EXPECT_EQ(base[0]->name, "stat");
        EXPECT_EQ(base[0]->attributes, (std::vector<std::pair<std::string, std::string>>{{"type", ""}, {"samples", "0"}}));
        std::vector<StatNodePtr> typed = StatCollector::xmlRequestWithProtocol<TypedValuesCollector>(protocol);
        ASSERT_EQ(typed.size(), 1u);
        EXPECT_EQ(typed[0]->attributes,
                  (std::vector<std::pair<std::string, std::string>>{{"type", "testvalues"}, {"samples", "0"}}));
        // A class form of the class's own is the one asked.
        std::vector<StatNodePtr> own = StatCollector::xmlRequestWithProtocol<OwnRequestCollector>(protocol);
        EXPECT_EQ(own.size(), protocol == 1 ? 0u : 2u);
    }

    // A client that holds nothing sends it and takes in the answer: it then holds the
    // server's level-0 samples, whatever the server's higher levels hold.
    TypedValuesCollector served;
    for (int i = 1; i <= 40; ++i) addSample(served, 0, i, T - (40 - i));
    for (int i = 1; i <= 4; ++i) addSample(served, 1, i, T - (4 - i) * kSampleLevelIntervals[1]);
    // The only element of the class-form request.
    StatNodePtr request = StatCollector::xmlRequestWithProtocol<TypedValuesCollector>(3).at(0);
    Value attributes{ValueDictionary{}};
    for (const auto& [k, v] : request->attributes) attributes.set(k, Value(v));
    attributes.set("protocol", Value(3));
    std::vector<StatNodePtr> answer = served.xmlNodesFromAttributes(attributes);
    // Naming just level 0 gets an answer for level 0 alone, even though the server also holds
    // level-1 samples. With a holding of 0, all 40 samples come back, oldest first.
    ASSERT_EQ(answer.size(), 1u) << "level 0 alone";
    EXPECT_EQ(*answer[0]->attribute("type"), "testvalues");
    ASSERT_EQ(answer[0]->children.size(), 40u);
    EXPECT_EQ(*answer[0]->children.front()->attribute("id"), "1");
    EXPECT_EQ(*answer[0]->children.back()->attribute("id"), "40");

    TypedValuesCollector replica;
    // A single inner vector makes apply treat these children as level 0.
    apply(replica, {answer[0]->children});
    // Slot 40 is one past the 40 samples, so it checks that both rings are empty there.
    for (int slot = 0; slot <= 40; ++slot) {
        statsample x = served.sampleAtIndex(slot, 0), y = replica.sampleAtIndex(slot, 0);
        EXPECT_EQ(x.sampleID, y.sampleID) << slot;
        EXPECT_EQ(x.time, y.time) << slot;
        EXPECT_EQ(x.values[0], y.values[0]) << slot;
        EXPECT_EQ(x.values[1], y.values[1]) << slot;
    }
    EXPECT_EQ(replica.idForInterval(0), 40);
}

// The replica's items follow a received answer: named items exist (made where new, in the
// answer's order), the others are marked missing and kept.
TEST_F(ClientReplicaTest, ReceivedItemsAreFoundOrMadeInOrderAndTheRestMarkedMissing) {
    fwtest::TestDevicesCollector replica(std::vector<std::string>{});
    replica.newItemWithKey("en1")->setExists(true);
    replica.newItemWithKey("gone")->setExists(true);

    // Every existing item is marked as not existing before an answer is read.
    replica.xmlMarkItemsAsMissing();
    for (const auto& item : replica.items()) EXPECT_FALSE(item->exists()) << item->key();
    int64_t place = 0;
    for (const char* key : {"en0", "en1"})
        ASSERT_NE(replica.xmlItemFromAttributes(Value(ValueDictionary{{"key", Value(key)}}), 0, place++), nullptr) << key;
    // An element with no "key" attribute yields no item.
    EXPECT_EQ(replica.xmlItemFromAttributes(Value(ValueDictionary{{"name", Value("no key")}}), 0, 0), nullptr);

    std::vector<std::string> order;
    for (const auto& item : replica.items()) order.push_back(item->key() + (item->exists() ? "+" : "-"));
    EXPECT_EQ(order, (std::vector<std::string>{"en0+", "en1+", "gone-"}));
    // The item found for "en1" is the one already held, not a second one.
    EXPECT_EQ(replica.itemWithKey("en1"), replica.items()[1]) << "found, not made twice";

    // A collector whose items are keyed by another attribute names it first in "itemAttributeKeys".
    replica.config().set("itemAttributeKeys", Value(ValueArray{Value("uuid")}));
    ASSERT_NE(replica.xmlItemFromAttributes(Value(ValueDictionary{{"uuid", Value("gone")}}), 0, 0), nullptr);
    EXPECT_EQ(replica.items()[0]->key(), "gone");
    EXPECT_TRUE(replica.items()[0]->exists());

    // Every item, including any not named in an answer, is marked existing again.
    replica.xmlMarkItemsAsExisting();
    for (const auto& item : replica.items()) EXPECT_TRUE(item->exists()) << item->key();
}

}  // namespace
