// Active media options from the drivers' link modes, on a veth pair in a network namespace
// that a thread of the test makes for itself (and leaves with the thread, so no other thread
// of the process ever runs in it).
#include <gtest/gtest.h>

#include <sched.h>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "NetworkFixture.h"
#include "platform/netstate/LinkModes.h"
#include "support/TimeLimit.h"

using namespace telvo;

namespace {

class NetworkMediaOptionsTest : public systest::NetworkFixture {
protected:
    // Runs `work` on a thread of its own in a fresh network namespace holding the veth pair
    // tvm0/tvm1 (both up); answers why it could not, or "".
    static std::string inNamespaceWithVeth(const std::function<void()>& work) {
        std::string failure;
        std::thread([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                failure = "cannot make a network namespace (needs root)";
                return;
            }
            if (telvo::testing::runShell("ip link add tvm0 type veth peer name tvm1 && ip link set tvm0 up && ip link set tvm1 up") != 0) {
                failure = "cannot make a veth pair with ip(8)";
                return;
            }
            work();
        }).join();
        return failure;
    }
};

TEST_F(NetworkMediaOptionsTest, VethReportsItsLinkModes) {
    std::optional<netstate::LinkModes> veth, loopback, missing, longName;
    const std::string failure = inNamespaceWithVeth([&] {
        veth = netstate::readLinkModes("tvm0");
        loopback = netstate::readLinkModes("lo");
        missing = netstate::readLinkModes("tvm9");
        longName = netstate::readLinkModes("a-name-longer-than-ifnamsiz");
    });
    if (!failure.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << failure;
    ASSERT_TRUE(veth);
    // veth answers 10 Gb/s, full duplex, no autonegotiation.
    EXPECT_EQ(veth->speed, 10000u);
    EXPECT_EQ(veth->fullDuplex, true);
    EXPECT_FALSE(veth->autonegotiation);
    EXPECT_FALSE(loopback);  // no link settings
    EXPECT_FALSE(missing);
    EXPECT_FALSE(longName);
}

TEST_F(NetworkMediaOptionsTest, EachItemGetsItsInterfacesActiveOptions) {
    addLink(1, "lo", 772);
    addLink(2, "tvm0");
    addLink(3, "tvm1");
    addLink(4, "tvm9");  // known to the store but not to the kernel
    addAddress("tvm0", "10.9.0.1", 24);
    addAddress("tvm1", "10.9.0.2", 24);
    addAddress("tvm9", "10.9.1.2", 24);
    auto c = collector();
    ASSERT_TRUE(item(c, "tvm0"));
    // Outside the namespace the kernel knows none of them.
    EXPECT_TRUE(item(c, "tvm0")->activeMediaOptions.isNull());
    const std::string failure = inNamespaceWithVeth([&] { c->updateMediaOptions(); });
    if (!failure.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << failure;
    const Value expected(ValueDictionary{{"MediaSubType", Value("10000baseT")},
                                         {"MediaOptions", Value(ValueArray{Value("full-duplex")})},
                                         {"Speed", Value(10000)},
                                         {"AutoNegotiation", Value(false)}});
    EXPECT_EQ(item(c, "tvm0")->activeMediaOptions, expected);
    EXPECT_EQ(item(c, "tvm1")->activeMediaOptions, expected);
    EXPECT_TRUE(item(c, "tvm9")->activeMediaOptions.isNull());
}

}  // namespace
