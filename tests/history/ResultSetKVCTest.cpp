// Setting an object's keys from the columns of a row.
#include <gtest/gtest.h>

#include <map>

#include "history/FMDatabase.h"
#include "history/FMResultSet.h"

namespace telvo {
namespace {

TEST(ResultSetKVCTest, EveryColumnButTheNullOnesIsSetAsTextUnderItsName) {
    FMDatabasePtr db = FMDatabase::databaseWithPath(std::nullopt);
    ASSERT_TRUE(db->open());
    ASSERT_TRUE(db->executeUpdate("create table t (name text, size integer, ratio real, note text)"));
    ASSERT_TRUE(db->executeUpdate("insert into t values (?, ?, ?, ?)", {Value("disk0"), Value(512), Value(0.5), Value()}));
    FMResultSetPtr rs = db->executeQuery("select name, size as Size, ratio, note from t");
    ASSERT_TRUE(rs && rs->next());

    std::map<std::string, std::string> set;
    rs->kvcMagic([&](const std::string& key, const std::string& value) { set[key] = value; });
    EXPECT_EQ(set, (std::map<std::string, std::string>{{"name", "disk0"}, {"Size", "512"}, {"ratio", "0.5"}}));

    // On a dictionary: the columns replace entries of the same name and leave the others.
    Value object(ValueDictionary{{"note", Value("kept")}, {"name", Value("old")}});
    rs->kvcMagic(object);
    EXPECT_EQ(object["name"].string(), "disk0");
    EXPECT_EQ(object["Size"].string(), "512");
    EXPECT_EQ(object["note"].string(), "kept");
    rs->close();

    // A closed set sets nothing.
    Value untouched;
    rs->kvcMagic(untouched);
    EXPECT_TRUE(untouched.isNull());
}

}  // namespace
}  // namespace telvo
