// Active media options from the drivers' link modes, on a veth pair in a network namespace
// the test makes for its own thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <cstdlib>

#include "NetworkFixture.h"
#include "platform/netstate/LinkModes.h"

using namespace telvo;

namespace {

class NetworkMediaOptionsTest : public systest::NetworkFixture {
protected:
    void SetUp() override {
        NetworkFixture::SetUp();
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "cannot make a network namespace (needs root)";
        }
        inNamespace_ = true;
        if (std::system("ip link add tvm0 type veth peer name tvm1 && ip link set tvm0 up && ip link set tvm1 up") != 0) {
            GTEST_SKIP() << "cannot make a veth pair with ip(8)";
        }
    }
    void TearDown() override {
        NetworkFixture::TearDown();
        if (inNamespace_) EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
        if (home_ >= 0) close(home_);
    }
    int home_ = -1;
    bool inNamespace_ = false;
};

TEST_F(NetworkMediaOptionsTest, VethReportsItsLinkModes) {
    auto modes = netstate::readLinkModes("tvm0");
    ASSERT_TRUE(modes);
    // veth answers 10 Gb/s, full duplex, no autonegotiation.
    EXPECT_EQ(modes->speed, 10000u);
    EXPECT_EQ(modes->fullDuplex, true);
    EXPECT_FALSE(modes->autonegotiation);
    EXPECT_FALSE(netstate::readLinkModes("lo"));  // loopback has no link settings
    EXPECT_FALSE(netstate::readLinkModes("tvm9"));
    EXPECT_FALSE(netstate::readLinkModes("a-name-longer-than-ifnamsiz"));
}

TEST_F(NetworkMediaOptionsTest, ScanGivesEachItemItsInterfacesActiveOptions) {
    addLink(1, "lo", 772);
    addLink(2, "tvm0");
    addLink(3, "tvm1");
    addLink(4, "tvm9");  // known to the store but not to the kernel
    addAddress("tvm0", "10.9.0.1", 24);
    addAddress("tvm1", "10.9.0.2", 24);
    addAddress("tvm9", "10.9.1.2", 24);
    auto c = collector();
    const Value expected(ValueDictionary{{"MediaSubType", Value("10000baseT")},
                                         {"MediaOptions", Value(ValueArray{Value("full-duplex")})},
                                         {"Speed", Value(10000)},
                                         {"AutoNegotiation", Value(false)}});
    ASSERT_TRUE(item(c, "tvm0"));
    EXPECT_EQ(item(c, "tvm0")->activeMediaOptions, expected);
    EXPECT_EQ(item(c, "tvm1")->activeMediaOptions, expected);
    EXPECT_TRUE(item(c, "tvm9")->activeMediaOptions.isNull());
}

}  // namespace
