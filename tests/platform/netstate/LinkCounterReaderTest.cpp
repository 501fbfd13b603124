// The tick's counter reader: the kernel's text of every link, and this namespace's links as
// the routing dump sees them.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "platform/netstate/LinkCounterReader.h"
#include "platform/netstate/LinkDumpReader.h"

namespace telvo::netstate {
namespace {

TEST(LinkCounterReaderTest, ParsesEveryLinkLineAndSkipsTheRest) {
    const char* text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo: 1234       10    0    0    0     0          0         0     1234      10    0    0    0     0       0          0\n"
        "  eth0:18446744073709551615 7 0 0 0 0 0 0 42 3 0 0 0 0 0 0\n"
        "br-lan.10:5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n"
        " short: 1 2 3\n"
        " bad: 1 2 3 4 5 6 7 8 x 1 0 0 0 0 0 0\n"
        "no colon here 1 2 3\n"
        ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
        " last: 7 0 0 0 0 0 0 0 8 0 0 0 0 0 0 0";  // no line feed at the end
    const auto links = LinkCounterReader::parse(text);
    struct Want {
        const char* name;
        uint64_t rx, tx;
    };
    const Want wants[] = {{"lo", 1234, 1234}, {"eth0", 18446744073709551615ull, 42}, {"br-lan.10", 5, 6}, {"last", 7, 8}};
    ASSERT_EQ(links.size(), std::size(wants));
    for (size_t i = 0; i < links.size(); ++i) {
        SCOPED_TRACE(wants[i].name);
        EXPECT_EQ(links[i].name, wants[i].name);
        EXPECT_TRUE(links[i].hasStats);
        EXPECT_EQ(links[i].rxBytes, wants[i].rx);
        EXPECT_EQ(links[i].txBytes, wants[i].tx);
        EXPECT_EQ(links[i].flags, 0u);
    }
    EXPECT_TRUE(LinkCounterReader::parse("").empty());
}

TEST(LinkCounterReaderTest, ThisNamespacesLinksWithTheDumpsFlagsAndCountersThatOnlyGrow) {
    LinkDumpReader dump;
    std::vector<LinkInfo> before, counted, after;
    ASSERT_TRUE(dump.read(before)) << std::strerror(errno);
    LinkCounterReader reader;
    ASSERT_TRUE(reader.read(counted)) << std::strerror(errno);
    ASSERT_TRUE(dump.read(after)) << std::strerror(errno);
    std::map<std::string, const LinkInfo*> first, last;
    for (const auto& l : before) first[l.name] = &l;
    for (const auto& l : after) last[l.name] = &l;
    bool sawLoopback = false;
    for (const auto& l : counted) {
        SCOPED_TRACE(l.name);
        // (another test may add or take a link of this namespace meanwhile)
        if (!first.count(l.name) || !last.count(l.name)) continue;
        EXPECT_EQ(l.flags & (IFF_UP | IFF_LOOPBACK), last[l.name]->flags & (IFF_UP | IFF_LOOPBACK));
        EXPECT_GE(l.rxBytes, first[l.name]->rxBytes);
        EXPECT_LE(l.rxBytes, last[l.name]->rxBytes);
        EXPECT_GE(l.txBytes, first[l.name]->txBytes);
        EXPECT_LE(l.txBytes, last[l.name]->txBytes);
        sawLoopback = sawLoopback || (l.name == "lo" && (l.flags & IFF_LOOPBACK));
    }
    EXPECT_TRUE(sawLoopback);
    ASSERT_TRUE(reader.read(counted));  // the kept socket answers again
    EXPECT_FALSE(counted.empty());
}

TEST(LinkCounterReaderTest, AFileThatCannotBeReadFailsWithNothing) {
    LinkCounterReader reader("/nonexistent/net/dev");
    std::vector<LinkInfo> links{LinkInfo{}};
    EXPECT_FALSE(reader.read(links));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(links.empty());
}

}  // namespace
}  // namespace telvo::netstate
