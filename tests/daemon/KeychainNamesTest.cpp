// The keychain's attribute-tag names and its temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "daemon/TVSKeychain.h"

using namespace telvo;

namespace {

// Cases whose name is "Unknown" show that the lookup matches the exact bytes: the upper-case
// "ACCT" and the reversed "tcca" are not the "acct" tag.
TEST(KeychainNamesTest, AttributeTagsByTheirFourCharacterCodes) {
    auto code = [](const char* c) {
        // Packs four characters big-endian into one tag, so "acct" becomes 0x61636374; each byte
        // passes through uint8_t first so a character with its high bit set is not sign-extended
        // into the upper bytes.
        return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
               uint32_t(uint8_t(c[3]));
    };
    struct Case {
        const char* code;
        const char* name;
    } cases[] = {
        {"acct", "kSecAccountItemAttr"},  {"cdat", "kSecCreationDateItemAttr"}, {"labl", "kSecLabelItemAttr"},
        {"svce", "kSecServiceItemAttr"},  {"atyp", "kSecAuthenticationTypeItemAttr"},
        {"ctyp", "kSecCertificateType"},  {"crnc", "kSecCrlEncoding"},          {"alis", "kSecAlias"},
        {"ACCT", "Unknown"},              {"tcca", "Unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(TVSKeychain::stringForSecKeychainAttrType(code(c.code)), c.name) << c.code;
    // Plain numbers are not tags (the print-name attribute is read by its number 1).
    EXPECT_EQ(TVSKeychain::stringForSecKeychainAttrType(0), "Unknown");
    EXPECT_EQ(TVSKeychain::stringForSecKeychainAttrType(1), "Unknown");
}

class TemporaryDirectoryTest : public ::testing::Test {
protected:
    // Points TMPDIR at a fresh directory for each test and remembers any earlier value, so
    // TearDown can restore it, or unset it if there was none, before removing the directory and
    // everything in it.
    void SetUp() override {
        char pattern[] = "/tmp/telvo-tmpdir-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* old = std::getenv("TMPDIR");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadOld_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_, old_;
    bool hadOld_ = false;
};

TEST_F(TemporaryDirectoryTest, IsMadeInsideTheTemporaryFolderAndKept) {
    std::filesystem::remove(dir_);  // the temporary folder itself is made too
    std::string made = TVSKeychain::applicationTemporaryDirectory();
    // The second call returns the same path and the file written there survives, so an existing
    // directory is reused, not emptied or recreated.
    EXPECT_EQ(made, dir_ + "/TelvoServer2");
    ASSERT_TRUE(std::filesystem::is_directory(made));
    std::ofstream(made + "/kept") << "x";
    EXPECT_EQ(TVSKeychain::applicationTemporaryDirectory(), made);
    EXPECT_TRUE(std::filesystem::exists(made + "/kept"));
}

TEST_F(TemporaryDirectoryTest, ALinkPutThereFirstIsNotUsed) {
    std::filesystem::create_directory(dir_ + "/elsewhere");
    std::filesystem::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/TelvoServer2");
    // A symlink to a directory already holding the name gives an empty string instead of the
    // link's path.
    EXPECT_EQ(TVSKeychain::applicationTemporaryDirectory(), "");
}

}  // namespace
