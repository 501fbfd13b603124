// Data and string extensions: gzip, AES-256 with the system's key rules, MD5, Base64,
// trimming and the null object.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/extensions/DataAES256.h"
#include "foundation/extensions/DataZLibSupport.h"
#include "foundation/extensions/NullSafe.h"
#include "foundation/extensions/StringKXRAdditions.h"
#include "foundation/extensions/StringMD5.h"
#include "support/CommandOutput.h"
#include "support/TimeLimit.h"

using namespace telvo;

namespace {

// At 29 bytes the key is shorter than the 32 bytes of an AES-256 key, so every test that uses it
// also checks the zero padding that keyHex reproduces for openssl.
const std::string kKeyString = "k3y0f29lowercaselettersdigits";  // 29 characters like the system's

// mkdtemp replaces the six X characters with unique ones, creates the directory and returns the
// changed template. The result is copied into the returned string before tmpl goes out of scope.
std::string tempDir() {
    char tmpl[] = "/tmp/telvo-ext-XXXXXX";
    return mkdtemp(tmpl);
}

// Binary mode writes every byte unchanged, so the gzip and openssl tools see exactly what deflate
// or AES256EncryptWithKey produced.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// istreambuf_iterator reads raw characters and skips no whitespace, so the whole file comes back
// byte for byte. A file that could not be opened gives empty Bytes.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// runShell's result is decoded as a wait status. A command that did not exit normally, for example
// one killed by a signal, gives -1, so ASSERT_EQ(..., 0) fails for it as well as for a nonzero
// exit code.
int run(const std::string& command) {
    int status = telvo::testing::runShell(command);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each char becomes one byte, so UTF-8 text keeps all of its bytes.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds the 64 hex digits that openssl's -K option takes: the first 32 key bytes, padded with
// zero bytes. For example, "abc" gives "616263" followed by 58 zeros. Bytes past the 32nd are
// ignored.
std::string keyHex(const std::string& key) {
    std::string hex;
    char buf[3];
    for (size_t i = 0; i < 32; ++i) {
        // The cast to unsigned char makes a byte of 0x80 or more print as two digits instead of a
        // sign-extended value. buf holds two digits and the terminating NUL.
        snprintf(buf, sizeof buf, "%02x", i < key.size() ? (unsigned char)key[i] : 0);
        hex += buf;
    }
    return hex;
}

}  // namespace

// The empty cases run before the gzip check, so they are tested even when gzip is not installed.
TEST(DataZLibSupport, EmptyAndOneByte) {
    EXPECT_EQ(deflate(Bytes{}), Bytes{});
    EXPECT_EQ(inflate(Bytes{}), Bytes{});

    ASSERT_EQ(run("command -v gzip >/dev/null"), 0) << "gzip is not installed";
    auto gz = deflate(Bytes{'A'});
    ASSERT_TRUE(gz);
    // Header (10), compressed byte, CRC-32 and length (8).
    EXPECT_GE(gz->size(), 19u);
    const std::string dir = tempDir();
    writeFile(dir + "/one.gz", *gz);
    // The output of deflate must be a complete gzip stream that the gzip tool can unpack to the
    // original single byte.
    ASSERT_EQ(run("gzip -dc '" + dir + "/one.gz' > '" + dir + "/one'"), 0);
    EXPECT_EQ(readFile(dir + "/one"), Bytes{'A'});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(inflate(*gz), Bytes{'A'});
}

// The lengths sit around the 16-byte block size: empty, one byte, exactly one block, one byte
// short of two blocks, and a large input.
TEST(DataAES256, SizesAndRoundTrip) {
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(31), size_t(4096)}) {
        Bytes plain(n, uint8_t(n));
        auto cipher = AES256EncryptWithKey(plain, kKeyString);
        ASSERT_TRUE(cipher);
        // The padding always adds between 1 and 16 bytes. For example, n = 0 gives 16 bytes, n =
        // 16 gives (1 + 1) * 16 = 32, and n = 31 gives 32.
        EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16) << n;
        EXPECT_EQ(AES256DecryptWithKey(*cipher, kKeyString), plain) << n;
    }
}

// Both directions are tested: our ciphertext is decrypted by openssl, and openssl's ciphertext is
// decrypted by AES256DecryptWithKey. This pins the zero-padded key, the all-zero IV and the
// padding to what openssl enc uses.
TEST(DataAES256, MatchesOpensslWithZeroPaddedKeyAndZeroIv) {
    ASSERT_EQ(run("command -v openssl >/dev/null"), 0) << "openssl is not installed";
    const std::string dir = tempDir();
    // 32 hex zeros make a 16-byte IV of zero bytes.
    const std::string enc = "openssl enc -aes-256-cbc -K " + keyHex(kKeyString) + " -iv " + std::string(32, '0');
    Bytes plain = bytes("<plist><dict><key>command</key><string>install</string></dict></plist>");

    writeFile(dir + "/ours", *AES256EncryptWithKey(plain, kKeyString));
    ASSERT_EQ(run(enc + " -d -in '" + dir + "/ours' -out '" + dir + "/ours.plain'"), 0);
    EXPECT_EQ(readFile(dir + "/ours.plain"), plain);

    writeFile(dir + "/theirs.plain", plain);
    ASSERT_EQ(run(enc + " -in '" + dir + "/theirs.plain' -out '" + dir + "/theirs'"), 0);
    EXPECT_EQ(AES256DecryptWithKey(readFile(dir + "/theirs"), kKeyString), plain);
    std::filesystem::remove_all(dir);
}

TEST(DataAES256, WrongKeysAndUnfitKeys) {
    Bytes plain = bytes("attack at dawn, bring the installer");
    auto cipher = AES256EncryptWithKey(plain, kKeyString);
    ASSERT_TRUE(cipher);
    std::string other = kKeyString;
    other[0] = 'x';
    auto wrong = AES256DecryptWithKey(*cipher, other);
    // A wrong key usually fails the padding check, but it can happen to produce valid padding. The
    // test therefore accepts either a refusal or a plaintext that differs.
    EXPECT_TRUE(!wrong || *wrong != plain);
    // Damaged input.
    EXPECT_FALSE(AES256DecryptWithKey(Bytes(cipher->begin(), cipher->end() - 3), kKeyString));
    // A key of exactly 32 bytes fits; one of 33 fits no AES-256 key and is refused rather than
    // silently replaced by a zero key.
    EXPECT_TRUE(AES256EncryptWithKey(plain, std::string(32, 'a')));
    EXPECT_FALSE(AES256EncryptWithKey(plain, std::string(33, 'a')));
    EXPECT_FALSE(AES256DecryptWithKey(*cipher, std::string(40, 'a')));
    // The key is a C string: bytes after a NUL do not count.
    EXPECT_EQ(AES256EncryptWithKey(plain, std::string("abc\0def", 7)), AES256EncryptWithKey(plain, "abc"));
    // Short keys are zero-padded: "abc" and "abc\0\0" are the same key.
    EXPECT_EQ(AES256DecryptWithKey(*AES256EncryptWithKey(plain, "abc"), std::string("abc\0\0", 5)), plain);
}

TEST(StringMD5, DigestsOfAllUtf8Bytes) {
    struct Case { std::string text, md5; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"\xc3\xa9", "66ddcd97cfdeabb2f6fb8a999b4bc76f"},    // "é": both bytes count
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MD5(c.text), c.md5) << c.text;
    }
    // The same as md5sum over the bytes.
    ASSERT_EQ(run("command -v md5sum >/dev/null"), 0);
    // printf adds no newline, so md5sum hashes exactly the 17 bytes. md5sum prints the 32 hex
    // digits before the file name, so only the first 32 characters are compared.
    const std::string sum = telvo::testing::commandOutput("printf '00:1c:42:aa:bb:cc' | md5sum");
    ASSERT_GE(sum.size(), 32u) << sum;
    EXPECT_EQ(MD5("00:1c:42:aa:bb:cc"), sum.substr(0, 32));
}

TEST(StringMD5, NumericForm) {
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e: "d" 100, "4" 52, "1" 49, ... with every "0" gone.
    std::string expected;
    // Each hex digit is replaced by the decimal code of its character, so "d" becomes "100" and
    // "4" becomes "52".
    for (char c : std::string("d41d8cd98f00b204e9800998ecf8427e")) expected += std::to_string(int(c));
    expected.erase(std::remove(expected.begin(), expected.end(), '0'), expected.end());
    EXPECT_EQ(MD5Numeric(""), expected);
    EXPECT_EQ(MD5Numeric("").find('0'), std::string::npos);
    EXPECT_EQ(MD5Numeric("").substr(0, 6), "152491");  // "d"=100 -> "1", "4"=52, "1"=49, "d"
}

TEST(DataAES256, Base64Table) {
    struct Case { std::string data; unsigned line; std::string text; };
    const Case cases[] = {
        {"", 0, ""},
        {"f", 0, "Zg=="},
        {"fo", 0, "Zm8="},
        {"foo", 0, "Zm9v"},
        {"foobar", 0, "Zm9vYmFy"},
        {"foobar", 4, "Zm9v\nYmFy\n"},      // the full last line ends with "\n"
        {"foobarb", 4, "Zm9v\nYmFy\nYg==\n"},
        {"foobarbaz", 6, "Zm9vYmFy\nYmF6"},  // 6 rounds up to 8 characters per line
    };
    // Each case is checked in both directions, so decoding must also accept the newlines that
    // encoding inserted.
    for (const Case& c : cases) {
        EXPECT_EQ(base64EncodingWithLineLength(bytes(c.data), c.line), c.text) << c.data << "/" << c.line;
        EXPECT_EQ(initWithBase64EncodedString(c.text), bytes(c.data)) << c.text;
    }
    // A missing string decodes to empty data, not to a failure.
    EXPECT_EQ(initWithBase64EncodedString(std::nullopt), Bytes{});
    EXPECT_EQ(initWithBase64EncodedString(std::string("Zm 9v\r\nYm*Fy")), bytes("foobar"));  // others skipped
    EXPECT_EQ(initWithBase64EncodedString(std::string("Zm9v=YmFy")), bytes("foo"));        // "=" ends it
    EXPECT_EQ(initWithBase64EncodedString(std::string("Zm9vYg")), bytes("foo"));           // unfinished, no "="
}

TEST(StringKXRAdditions, TrimmingTable) {
    const CharacterSet ws = CharacterSet::whitespaceAndNewlineCharacterSet();
    // The é is a single member of the set, even though it takes two bytes, so a run of é
    // characters is trimmed as whole characters.
    const CharacterSet xy = CharacterSet::characterSetWithCharactersInString("xy\xc3\xa9");
    struct Case { std::string in; const CharacterSet* set; std::string leading, trailing; };
    const Case cases[] = {
        {"  \t\nabc \n", &ws, "abc \n", "  \t\nabc"},
        {"abc", &ws, "abc", "abc"},
        {"", &ws, "", ""},
        {" \n\t\r ", &ws, "", ""},                                   // only members: ""
        {"\xc2\xa0" "a\xe2\x80\xa8", &ws, "a\xe2\x80\xa8", "\xc2\xa0" "a"},  // NBSP, LINE SEPARATOR
        {"xy\xc3\xa9zxy", &xy, "zxy", "xy\xc3\xa9z"},
        {"\xc3\xa9\xc3\xa9", &xy, "", ""},
        {"x\xffx", &xy, "\xffx", "x\xff"},                            // a stray byte is kept
    };
    // Each case is trimmed from both ends with the same set, which gives one expected result per
    // end.
    for (const Case& c : cases) {
        EXPECT_EQ(stringByTrimmingLeadingCharactersInSet(c.in, *c.set), c.leading) << c.in;
        EXPECT_EQ(stringByTrimmingTrailingCharactersInSet(c.in, *c.set), c.trailing) << c.in;
    }
    EXPECT_EQ(stringByTrimmingLeadingWhitespaceAndNewlineCharacters("\n x "), "x ");
    EXPECT_EQ(stringByTrimmingTrailingWhitespaceAndNewlineCharacters("\n x \n"), "\n x");
}

TEST(NullSafe, NullObjectAnswersZero) {
    const Value& null = nullObject();
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.intValue(), 0);
    EXPECT_EQ(null.count(), 0u);  // "length"
    EXPECT_EQ(null.doubleValue(), 0.0);
    EXPECT_FALSE(null.boolValue());
    EXPECT_EQ(null.stringValue(), "");
    // Subscripting the null object, by key or by index, returns a null object again, so chains of
    // lookups on it stay null.
    EXPECT_TRUE(null["anything"].isNull());
    EXPECT_TRUE(null.at(3).isNull());
    EXPECT_TRUE(null.array().empty());
}
