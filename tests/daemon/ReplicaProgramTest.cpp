// A client's replica of the load collector against the daemon program: it builds its own
// requests, asks for what it lacks and ends up holding the daemon's samples without gaps.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DaemonProgramFixture.h"
#include "ProtocolClient.h"
#include "collectors/framework/StatNodeWriter.h"
#include "collectors/system/LoadStatCollector.h"
#include "platform/xml/XmlDocument.h"

using namespace telvo;
using telvo::testclient::ProtocolClient;

namespace {

class ReplicaProgramTest : public telvo::testing::DaemonProgramFixture {};

// The s elements of the level-0 "load" element of a reply, as sample dictionaries.
std::vector<Value> loadSamples(const std::string& payload) {
    std::vector<Value> samples;
    auto document = xml::XmlDocument::parse(payload);
    if (!document) return samples;
    for (const auto& stat : document->root().children("stat")) {
        if (stat.attribute("type") != "load" || stat.attribute("interval") != "0") continue;
        for (const auto& s : stat.children("s")) {
            Value d{ValueDictionary{}};
            for (const auto& [k, v] : s.attributes()) d.set(k, Value(v));
            samples.push_back(d);
        }
    }
    return samples;
}

// Sends the replica's request and takes the answer into its level-0 ring.
std::vector<Value> update(ProtocolClient& client, LoadStatCollector& replica, std::string& requested) {
    StatNodePtr stat = replica.xmlRequestWithAttributes(Value(ValueDictionary{}));
    requested = *stat->attribute("samples");
    EXPECT_TRUE(client.send(statnodewriter::document(103, {stat})));
    auto reply = client.readStatReply();
    EXPECT_TRUE(reply);
    if (!reply) return {};
    std::vector<Value> samples = loadSamples(reply->payload);
    replica.pushSamplesAtIndex(0, int64_t(samples.size()));
    for (size_t k = 0; k < samples.size(); ++k) replica.xmlAddSample(samples[k], 0, int64_t(samples.size() - 1 - k));
    return samples;
}

TEST_F(ReplicaProgramTest, RequestsBuiltByAReplicaFillItWithoutGaps) {
    start();
    ProtocolClient client;
    std::string error;
    ASSERT_TRUE(client.connect("127.0.0.1", port_, &error)) << error;
    ASSERT_EQ(client.logIn("REPLICA-DEVICE", passcode(), false, &error), "0") << error;

    LoadStatCollector replica;
    std::string requested;
    std::vector<Value> first;
    // The daemon samples once a second: wait for a few.
    for (int tries = 0; tries < 60 && first.size() < 2; ++tries) {
        replica.clearStorageForType(0);
        first = update(client, replica, requested);
        if (first.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(requested, "0");
    const double newest = replica.storageForType(0)[0].sampleID;
    EXPECT_EQ(newest, first.back()["id"].doubleValue());

    std::vector<Value> second;
    for (int tries = 0; tries < 60 && second.empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        second = update(client, replica, requested);
        if (second.empty()) {
            EXPECT_EQ(requested, std::to_string(int64_t(newest)));
        }
    }
    ASSERT_FALSE(second.empty());
    EXPECT_GT(second.front()["id"].doubleValue(), newest) << "only what the replica lacked";

    // The replica's ring runs from the newest sample back through both answers, one number
    // apart, each slot holding what the daemon sent for it.
    const size_t held = first.size() + second.size();
    SampleRing ring = replica.storageForType(0);
    for (size_t slot = 1; slot < held; ++slot)
        EXPECT_EQ(ring[slot].sampleID, ring[slot - 1].sampleID - 1) << "slot " << slot;
    EXPECT_EQ(ring[0].values[0], second.back()["one"].doubleValue());
    EXPECT_EQ(ring[held - 1].sampleID, first.front()["id"].doubleValue());
    EXPECT_EQ(ring[held].sampleID, 0) << "nothing older was received";
}

}  // namespace
