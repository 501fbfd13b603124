/*
 * Checks the protocol helpers that read client messages and build replies. An incoming text goes
 * through parseMessage into a Message with a type, attributes and a root element.
 * statTreeFromRequest then turns that root's stat elements into a Value tree keyed by collector
 * type, and hands each process item's keys to a callback. A reply is made with documentWithType,
 * filled with appendStatNode and written by serialize, always with an XML declaration and explicit
 * closing tags. replyHeader and decodeEntities are checked on their own.
 */
#include "daemon/ClientProtocol.h"

#include <gtest/gtest.h>


using namespace telvo;
using namespace telvo::protocol;

// serialize writes an empty root as an open and a close tag, not self-closing, and keeps
// attributes in the order they were set.
TEST(ClientProtocolTest, AnswersEndWithTheClosingTagAndKeepAttributeOrder) {
    auto document = documentWithType(103);
    EXPECT_EQ(serialize(*document), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"103\"></tvx>");
    auto hello = documentWithType(100);
    hello->root().setAttribute("protocol", "3");
    EXPECT_EQ(serialize(*hello), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"100\" protocol=\"3\"></tvx>");
}

// The header is type 105 with its length, and a length of 0 is still written. The second argument
// adds c="1" after the length.
TEST(ClientProtocolTest, ReplyHeader) {
    EXPECT_EQ(replyHeader(1234, false),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"105\" length=\"1234\"></tvx>");
    EXPECT_EQ(replyHeader(0, true),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"105\" length=\"0\" c=\"1\"></tvx>");
}

// A leading space before the number still parses, as " 101" gives 101. A non-numeric or missing
// type gives 0, yet the message still parses. Truncated, non-XML and empty texts fail, and the
// type is only checked when parsing succeeds.
TEST(ClientProtocolTest, TypeAndAttributesOfClientMessages) {
    struct Case {
        const char* text;
        bool parses;
        int64_t type;
    } cases[] = {
        {"<tvx type=\"100\" compression=\"yes\" protocol=\"3\"></tvx>", true, 100},
        {"<other type=\" 101\"></other>", true, 101},  // the root's name is not checked
        {"<tvx type=\"abc\"></tvx>", true, 0},
        {"<tvx></tvx>", true, 0},
        {"<tvx type=\"104\"></tvx>", true, 104},
        {"<tvx type=\"100\"", false, 0},
        {"not xml</tvx>", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        Message message;
        EXPECT_EQ(parseMessage(c.text, message), c.parses) << c.text;
        if (c.parses) {
            EXPECT_EQ(message.type, c.type) << c.text;
        }
    }
}

TEST(ClientProtocolTest, EntitiesOfAnInternalSubsetAreNotExpanded) {
    Message message;
    // The &y; entity is left as literal text, not expanded. The parser decodes "&amp;amp;" one
    // level to "&amp;".
    ASSERT_TRUE(parseMessage("<!DOCTYPE tvx [<!ENTITY y \"yyyyyyyyyy\">]><tvx type=\"101\" name=\"&y;&amp;amp;\"></tvx>", message));
    EXPECT_EQ(message.attributes["name"].stringValue(), "&y;&amp;");
    // decodeEntities takes off the next level, leaving &y; untouched.
    EXPECT_EQ(decodeEntities(message.attributes["name"].stringValue()), "&y;&");
}

// Each entity is replaced in one pass, and "&amp;" goes first. So "&amp;lt;" first becomes "&lt;"
// and then "<".
TEST(ClientProtocolTest, DecodeEntitiesReplacesOnceInOrder) {
    EXPECT_EQ(decodeEntities("Tom &amp; Jerry"), "Tom & Jerry");
    EXPECT_EQ(decodeEntities("&lt;a&gt; &apos;b&apos; &quot;c&quot;"), "<a> 'b' \"c\"");
    EXPECT_EQ(decodeEntities("&amp;lt;"), "<");  // "&amp;" first, then the "&lt;" it made
    EXPECT_EQ(decodeEntities(""), "");
}

TEST(ClientProtocolTest, StatRequestAttributesPerCollector) {
    Message message;
    ASSERT_TRUE(parseMessage(
        "<tvx type=\"103\">"
        "<stat type=\"cpu\" samples=\"0|0\" partial=\"\"/>"
        "<stat samples=\"1\"/>"
        "<other type=\"memory\"/>"
        "<stat type=\"disks\" key=\"disk1\" session=\"4\"><i samples=\"5\" keys=\"a,b\"/>text<i/></stat>"
        "<stat type=\"processes\"><i keys=\"cpu,network\"/><i keys=\"memory\"/></stat>"
        "<stat type=\"cpu\" samples=\"9\"/>"
        "</tvx>",
        message));
    std::vector<std::string> processKeys;
    // A stat without a type and a non-stat element are both skipped, leaving three entries: cpu,
    // disks and processes. The process items' keys reach the callback in order.
    Value tree = statTreeFromRequest(message.root, [&](const std::string& k) { processKeys.push_back(k); });

    EXPECT_EQ(tree.count(), 3u);
    EXPECT_FALSE(tree.has("memory"));
    // The later cpu stat replaces the earlier one.
    EXPECT_EQ(tree["cpu"]["samples"].stringValue(), "9");
    // The later cpu stat replaces the earlier one whole, so its partial attribute goes too.
    EXPECT_FALSE(tree["cpu"].has("partial"));
    const Value& disks = tree["disks"];
    EXPECT_EQ(disks["key"].stringValue(), "disk1");
    EXPECT_EQ(disks["session"].stringValue(), "4");
    EXPECT_FALSE(disks.has("samples"));
    // Only <i> children become items. The text between them is skipped, and the empty <i/> is
    // still the second item.
    ASSERT_EQ(disks["items"].count(), 2u);
    EXPECT_EQ(disks["items"].at(0)["samples"].stringValue(), "5");
    EXPECT_EQ(disks["items"].at(0)["keys"].stringValue(), "a,b");
    EXPECT_FALSE(disks["items"].at(1).has("samples"));
    EXPECT_EQ(processKeys, (std::vector<std::string>{"cpu,network", "memory"}));

    Message partial;
    ASSERT_TRUE(parseMessage("<tvx type=\"103\"><stat type=\"load\" partial=\"\"/></tvx>", partial));
    // An empty partial value counts as true. A null callback is accepted when no processes stat is
    // present.
    EXPECT_TRUE(statTreeFromRequest(partial.root, nullptr)["load"]["partial"].boolValue());
}

TEST(ClientProtocolTest, AnAttributeNamedTwiceCountsAsItAlwaysHas) {
    // The parser keeps both: of the message's own attributes the last counts, of a stat's and
    // an item's the first.
    Message message;
    ASSERT_TRUE(parseMessage("<tvx type=\"100\" type=\"103\">"
                             "<stat type=\"disks\" samples=\"1\" type=\"cpu\" samples=\"2\" partial=\"\" partial=\"\">"
                             "<i keys=\"a\" samples=\"3\" keys=\"b\" samples=\"4\"/></stat>"
                             "<stat type=\"processes\"><i keys=\"cpu\" keys=\"memory\"/></stat>"
                             "</tvx>",
                             message));
    // For the message's own type, the last duplicate counts: 100 then 103 gives 103.
    EXPECT_EQ(message.type, 103);
    std::vector<std::string> processKeys;
    Value tree = statTreeFromRequest(message.root, [&](const std::string& k) { processKeys.push_back(k); });
    EXPECT_EQ(tree.count(), 2u);
    const Value& disks = tree["disks"];
    // For a stat, the first duplicate counts: type disks over cpu and samples 1 over 2. A doubled
    // partial still reads true.
    EXPECT_EQ(disks["samples"].stringValue(), "1");
    EXPECT_TRUE(disks["partial"].boolValue());
    ASSERT_EQ(disks["items"].count(), 1u);
    EXPECT_EQ(disks["items"].at(0)["keys"].stringValue(), "a");
    EXPECT_EQ(disks["items"].at(0)["samples"].stringValue(), "3");
    // Item attributes also keep the first duplicate, so only "cpu" reaches the callback.
    EXPECT_EQ(processKeys, (std::vector<std::string>{"cpu"}));
}

TEST(ClientProtocolTest, StatNodesBecomeElementsOfTheReply) {
    auto document = documentWithType(104);
    auto stat = StatNode::element("stat");
    stat->setAttribute("type", "cpu");
    auto sample = StatNode::element("s");
    sample->setAttribute("u", "1.50");
    stat->addChild(sample);
    // The stat node tree is appended under the root. serialize writes it nested with explicit
    // closing tags and attributes in the order they were set.
    appendStatNode(document->root(), *stat);
    std::string xml = serialize(*document);
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"104\"><stat type=\"cpu\"><s u=\"1.50\"></s></stat></tvx>");
}
