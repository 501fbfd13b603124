/*
 * Tests Value, the dynamic value type. It checks how text, numbers, booleans, data and dates
 * convert through the accessors, and how null and other kinds answer with zeros and empties. It
 * also covers how description formats each kind, and how copies stay independent after writes,
 * including across threads. The last tests cover how mutating calls turn a value into the
 * container they need, and how equality compares deeply and across number kinds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/values/Value.h"

using telvo::Bytes;
using telvo::Date;
using telvo::Value;
using telvo::ValueArray;
using telvo::ValueDictionary;

// Leading blanks and one sign are taken, then digits up to the first non-digit, and no digits
// gives 0. "- 5" is 0 because the space ends the number after the sign. Values past 64 bits clamp
// to INT64_MAX or INT64_MIN rather than wrapping.
TEST(ValueConversion, IntegerValueOfText) {
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"42", 42},
        {"  42abc", 42},
        {"\t\n 7", 7},
        {"abc", 0},
        {"", 0},
        {"-13x", -13},
        {"+5", 5},
        {"- 5", 0},
        {"3.9", 3},
        {"0042", 42},
        {"9223372036854775807", INT64_MAX},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {"-9223372036854775808", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(Value(c.text).intValue(), c.expected) << '"' << c.text << '"';
}

// Only decimal forms are read: inf, nan and 0x10 give 0, the last stopping after its leading 0. An
// exponent without digits is dropped, so "1e" is 1. Underflow gives 0 and overflow gives infinity,
// as the check after the loop shows.
TEST(ValueConversion, DoubleValueOfText) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {
        {"3.25", 3.25}, {"  -0.5kg", -0.5}, {".5", 0.5},   {"1e3", 1000}, {"1e", 1},
        {"abc", 0},     {"", 0},            {"inf", 0},    {"nan", 0},    {"0x10", 0},
        {"+2.5", 2.5},  {"7.", 7},          {"1e-400", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Value(c.text).doubleValue(), c.expected) << '"' << c.text << '"';
    EXPECT_TRUE(std::isinf(Value("1e400").doubleValue()));
}

// The text cases fit one rule: skip blanks, one sign and leading zeros, then answer true only for
// Y, y, T, t or a digit 1 to 9. So "00y" is true, "0.5" stops at the point and "+-1" stops at the
// second sign. Numbers are true when nonzero, and NaN is false.
TEST(ValueConversion, BooleanRule) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"YES", true}, {"yes", true}, {"true", true}, {"T", true},   {"  y", true},  {"1", true},
        {"9", true},   {"-1", true},  {"+0001", true}, {"007", true}, {"00y", true}, {"NO", false},
        {"no", false}, {"false", false}, {"0", false}, {"000", false}, {"", false},  {"  ", false},
        {"abc", false}, {"-", false}, {"+-1", false}, {"x1", false}, {"0.5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Value(c.text).boolValue(), c.expected) << '"' << c.text << '"';
    EXPECT_TRUE(Value(2).boolValue());
    EXPECT_FALSE(Value(0).boolValue());
    EXPECT_TRUE(Value(0.1).boolValue());
    EXPECT_FALSE(Value(std::nan("")).boolValue());
    EXPECT_TRUE(Value(true).boolValue());
}

// Each accessor on null answers zero, empty or null, and subscripts chain through null. A deep
// lookup therefore needs no checks along the way.
TEST(ValueConversion, NullAnswersZero) {
    const Value null;
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.intValue(), 0);
    EXPECT_EQ(null.doubleValue(), 0);
    EXPECT_FALSE(null.boolValue());
    EXPECT_EQ(null.stringValue(), "");
    EXPECT_EQ(null.string(), "");
    EXPECT_EQ(null.count(), 0u);
    EXPECT_TRUE(null.bytes().empty());
    EXPECT_TRUE(null.array().empty());
    EXPECT_TRUE(null.dictionary().empty());
    EXPECT_TRUE(null["anything"].isNull());
    EXPECT_TRUE(null.at(3).isNull());
    EXPECT_TRUE(null["a"]["b"].at(0)["c"].isNull());
    EXPECT_EQ(null.description(), "(null)");
    // Containers and other kinds answer zero to number accessors as well.
    EXPECT_EQ(Value(ValueArray{1, 2}).intValue(), 0);
    EXPECT_EQ(Value::data("12").intValue(), 0);
    EXPECT_EQ(Value(Date{5}).intValue(), 0);
}

// Doubles truncate toward zero, clamp at INT64_MAX when too large and give 0 for NaN. stringValue
// drops a zero fraction, so 3.0 gives "3".
TEST(ValueConversion, NumbersAmongThemselves) {
    EXPECT_EQ(Value(3.99).intValue(), 3);
    EXPECT_EQ(Value(-3.99).intValue(), -3);
    EXPECT_EQ(Value(1e300).intValue(), INT64_MAX);
    EXPECT_EQ(Value(std::nan("")).intValue(), 0);
    EXPECT_EQ(Value(true).intValue(), 1);
    EXPECT_EQ(Value(7).doubleValue(), 7.0);
    EXPECT_EQ(Value(12).stringValue(), "12");
    EXPECT_EQ(Value(0.1).stringValue(), "0.1");
    EXPECT_EQ(Value(3.0).stringValue(), "3");
    EXPECT_EQ(Value(true).stringValue(), "1");
    EXPECT_EQ(Value(ValueArray{}).stringValue(), "");
}

// Data prints as hex with a space after every four bytes. Dates print to whole seconds, so .75 is
// dropped. Containers indent four spaces per level, and inside them text holding a space, or empty
// text, is quoted while a plain word is not.
TEST(ValueDescription, ScalarsAndContainers) {
    EXPECT_EQ(Value("plain text").description(), "plain text");
    EXPECT_EQ(Value(-42).description(), "-42");
    EXPECT_EQ(Value(2.5).description(), "2.5");
    EXPECT_EQ(Value(false).description(), "0");
    EXPECT_EQ(Value(Bytes{0x0a, 0x1b, 0x2c, 0x3d, 0xff}).description(), "<0a1b2c3d ff>");
    EXPECT_EQ(Value(Bytes{}).description(), "<>");
    EXPECT_EQ(Value(Date{0}).description(), "1970-01-01 00:00:00 +0000");
    EXPECT_EQ(Value(Date{1700000000.75}).description(), "2023-11-14 22:13:20 +0000");
    EXPECT_EQ(Value(ValueArray{"a", 2}).description(), "(\n    a,\n    2\n)");
    EXPECT_EQ(Value(ValueArray{}).description(), "(\n)");
    Value dict(ValueDictionary{{"key", "value"}, {"n", 1}});
    EXPECT_EQ(dict.description(), "{\n    key = value;\n    n = 1;\n}");
    Value nested(ValueDictionary{{"list", ValueArray{"two words", ""}}});
    EXPECT_EQ(nested.description(), "{\n    list = (\n        \"two words\",\n        \"\"\n    );\n}");
}

// A write to one copy leaves the other as it was, for append, set and remove, and for a container
// nested inside.
TEST(ValueContainers, CopyOnWrite) {
    Value a(ValueArray{1, 2});
    Value b = a;
    b.append(3);
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(b.count(), 3u);

    Value d;
    d.set("x", 1);
    Value e = d;
    e.set("x", 2);
    e.set("y", 3);
    EXPECT_EQ(d["x"].intValue(), 1);
    EXPECT_FALSE(d.has("y"));
    EXPECT_EQ(e["x"].intValue(), 2);

    // A nested container reached through a copy is not shared either.
    Value outer;
    outer.set("inner", ValueDictionary{{"k", "v"}});
    Value copy = outer;
    copy.mutableDictionary()["inner"].set("k", "changed");
    EXPECT_EQ(outer["inner"]["k"].string(), "v");
    EXPECT_EQ(copy["inner"]["k"].string(), "changed");

    e.remove("x");
    EXPECT_FALSE(e.has("x"));
    EXPECT_TRUE(d.has("x"));
}

// A copy read and let go on another thread, then the original changed in place: the change
// must come after those reads (ThreadSanitizer reports the two as a race otherwise). The
// thread's end is seen through a relaxed flag, which orders nothing by itself.
TEST(ValueContainers, AChangeInPlaceComesAfterTheReadsOfACopyLetGoElsewhere) {
    Value original;
    original.set("list", ValueArray{1, 2});
    original.set("name", "first");
    std::atomic<bool> letGo{false};
    std::atomic<int64_t> read{0};
    // The copy is captured by value and the lambda is mutable, so the thread can let its copy go
    // by assigning an empty Value.
    std::thread reader([copy = original, &letGo, &read]() mutable {
        read.store(copy["list"].count() + copy["name"].string().size(), std::memory_order_relaxed);
        copy = Value();
        letGo.store(true, std::memory_order_relaxed);
    });
    while (!letGo.load(std::memory_order_relaxed)) std::this_thread::yield();
    original.set("name", "second");
    original.mutableDictionary()["list"].append(3);
    reader.join();
    // 2 is the list's count and 5 the length of "first", both read before the original changed.
    EXPECT_EQ(read.load(), 2 + 5);
    EXPECT_EQ(original["name"].string(), "second");
    EXPECT_EQ(original["list"].count(), 3u);
}

// append on null makes an array, and set on a string replaces it with a dictionary. remove leaves
// a non-dictionary as it is. at past the end gives null.
TEST(ValueContainers, MutableAccessConvertsOtherTypes) {
    Value v;
    v.append("first");
    EXPECT_TRUE(v.isArray());
    EXPECT_EQ(v.at(0).string(), "first");
    EXPECT_TRUE(v.at(1).isNull());
    Value s("text");
    s.set("k", 1);
    EXPECT_TRUE(s.isDictionary());
    Value untouched("text");
    untouched.remove("k");
    EXPECT_TRUE(untouched.isString());
}

// Numbers compare by value across integer, double and boolean, but never equal text, and null
// differs from 0. 2^53 + 1 against the double 2^53 tells exact comparison apart from comparison
// through a double, which would see the two as equal.
TEST(ValueEquality, DeepAndAcrossNumberKinds) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(true), Value(1));
    EXPECT_NE(Value(1), Value(1.5));
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_EQ(Value(), Value(nullptr));
    EXPECT_NE(Value(), Value(0));
    // Large integers are compared exactly, not through a rounded double.
    EXPECT_NE(Value(int64_t(9007199254740993LL)), Value(9007199254740992.0));
    EXPECT_EQ(Value(ValueDictionary{{"a", ValueArray{1, "x"}}}), Value(ValueDictionary{{"a", ValueArray{1.0, "x"}}}));
    EXPECT_NE(Value(ValueDictionary{{"a", 1}}), Value(ValueDictionary{{"b", 1}}));
    EXPECT_EQ(Value::data("ab"), Value(Bytes{'a', 'b'}));
    EXPECT_EQ(Value(Date{3}), Value::dateFromSeconds(3));
}

// A null const char* still gives a string, while nullptr gives null. The static_asserts keep raw
// pointers from reaching the boolean constructor through pointer-to-bool conversion.
TEST(ValueConstruction, TextAndPointerKinds) {
    char buffer[] = "mutable";
    std::string_view view = "view text";
    const char* none = nullptr;
    EXPECT_EQ(Value(buffer).string(), "mutable");
    EXPECT_EQ(Value(view).string(), "view text");
    EXPECT_TRUE(Value(none).isString());
    EXPECT_TRUE(Value(nullptr).isNull());
    static_assert(!std::is_constructible_v<Value, int*>, "pointers must not turn into booleans");
    static_assert(!std::is_constructible_v<Value, const Value*>, "pointers must not turn into booleans");
}
