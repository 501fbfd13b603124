// Compression, AES-256 and digests, checked against the real gzip and openssl tools.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/crypto/Aes256.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Gzip.h"
#include "platform/crypto/Random.h"
#include "support/TimeLimit.h"

using namespace telvo::crypto;

namespace {

// Makes a private folder from the mkdtemp template, whose six X's are replaced by a unique suffix,
// and removes it with everything inside when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/telvo-crypto-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    // The path sits inside single quotes, so the shell takes it as one word even though it is
    // built by string joining.
    ~TempDir() { telvo::testing::runShell("rm -rf '" + path_ + "'"); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Binary mode writes every byte as given, so compressed and encrypted data reach the external
// tools unchanged.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads the whole file through stream iterators; a missing or empty file gives an empty result,
// which fails the equality checks that follow.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a shell command; fails the test loudly when the tool is missing.
int run(const std::string& command) {
    // Turns the wait status into the command's exit code; a shell ended by a signal gives -1, so
    // comparisons with 0 fail.
    int status = telvo::testing::runShell(command);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `command -v` exits 0 only when the shell finds the tool on its path, so a missing tool fails
// here with a hint instead of a confusing decode error later.
void requireTool(const char* tool) {
    ASSERT_EQ(run(std::string("command -v ") + tool + " >/dev/null"), 0)
        << tool << " is not installed; scripts/install-deps.sh installs it";
}

// The bytes are fixed for a given n, e.g. i = 1 gives 7919 ^ 0, whose low byte is 239, and i = 0
// gives 0, so a round trip can be compared byte for byte.
Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 7919) ^ (i >> 5));
    return b;
}

// The key bytes are built once at start-up; kKeyHex turns them into the 64 hex digits that
// openssl's -K expects.
const Bytes kKey = [] {
    Bytes k(32, 0);
    std::string s = "abcdefghijklmnopqrstuvwxyz012";  // 29 characters, zero-padded to 32
    std::copy(s.begin(), s.end(), k.begin());
    return k;
}();
const std::string kKeyHex = hexString(kKey);
// Thirty-two hex zeros, sixteen zero bytes, passed to openssl as the IV; the tests give aes256Cbc
// an empty IV and expect the same bytes as openssl gives with this one.
const std::string kZeroIv(32, '0');

}  // namespace

TEST(Gzip, OutputInflatesWithGzipTool) {
    requireTool("gzip");
    TempDir dir;
    // One byte, a text that compresses well, and a payload larger than several 16384-byte steps.
    for (size_t n : {size_t(1), size_t(1000), size_t(200000)}) {
        // The 1000-byte case is repeated 'x' bytes that compress well; the other sizes use
        // sample().
        Bytes input = n == 1000 ? Bytes(1000, 'x') : sample(n);
        auto gz = gzipDeflate(input);
        ASSERT_TRUE(gz);
        // 18 bytes is the smallest gzip file: a 10-byte header and an 8-byte trailer holding
        // CRC-32 and length; 0x1f 0x8b is the gzip magic.
        ASSERT_GE(gz->size(), 18u);
        EXPECT_EQ((*gz)[0], 0x1f);
        EXPECT_EQ((*gz)[1], 0x8b);
        writeFile(dir.file("in.gz"), *gz);
        ASSERT_EQ(run("gzip -dc '" + dir.file("in.gz") + "' > '" + dir.file("out") + "'"), 0) << n;
        EXPECT_EQ(readFile(dir.file("out")), input) << n;
    }
}

TEST(Gzip, InflatesWhatGzipToolWrites) {
    requireTool("gzip");
    TempDir dir;
    Bytes input = sample(70000);
    writeFile(dir.file("plain"), input);
    ASSERT_EQ(run("gzip -c '" + dir.file("plain") + "' > '" + dir.file("plain.gz") + "'"), 0);
    // zlibInflate reads the gzip wrapper here as well as the zlib wrapper tested below.
    auto out = zlibInflate(readFile(dir.file("plain.gz")));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, input);
}

TEST(Gzip, EmptyInputAndDamagedStreams) {
    // Empty input is not an error: both calls hold an empty result.
    EXPECT_EQ(gzipDeflate(Bytes{}), Bytes{});
    EXPECT_EQ(zlibInflate(Bytes{}), Bytes{});

    Bytes input = sample(5000);
    auto gz = gzipDeflate(input);
    ASSERT_TRUE(gz);
    Bytes truncated(gz->begin(), gz->begin() + long(gz->size() / 2));
    EXPECT_FALSE(zlibInflate(truncated));
    // Dropping the last 4 bytes removes the length field of the trailer.
    Bytes noTrailer(gz->begin(), gz->end() - 4);
    EXPECT_FALSE(zlibInflate(noTrailer));
    Bytes corrupt = *gz;
    // The trailer's CRC-32 fills bytes size-8 to size-5, so size-6 lies inside it.
    corrupt[gz->size() - 6] ^= 0xff;  // CRC-32
    EXPECT_FALSE(zlibInflate(corrupt));
    EXPECT_FALSE(zlibInflate(Bytes{'h', 'e', 'l', 'l', 'o'}));
    // A lone 0x78 starts a zlib header but ends before the second header byte.
    EXPECT_FALSE(zlibInflate(Bytes{0x78}));
}

TEST(Gzip, InflatesZlibWrappedAndHighlyCompressedStreams) {
    // zlib wrapper of "hello" (python: zlib.compress(b"hello")).
    const Bytes zlibHello = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x06, 0x2c, 0x02, 0x15};
    auto out = zlibInflate(zlibHello);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->begin(), out->end()), "hello");

    // 8 MB of zeros compress to a few kilobytes; inflating must not crawl.
    Bytes zeros(8 << 20, 0);
    auto gz = gzipDeflate(zeros);
    ASSERT_TRUE(gz);
    EXPECT_LT(gz->size(), 20000u);
    auto back = zlibInflate(*gz);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, zeros);
}

TEST(Aes256, EncryptionDecryptsWithOpensslTool) {
    requireTool("openssl");
    TempDir dir;
    for (size_t n : {size_t(0), size_t(15), size_t(16), size_t(1000)}) {
        Bytes plain = sample(n);
        auto cipher = aes256Cbc(CipherOperation::Encrypt, kKey, Bytes{}, plain);
        ASSERT_TRUE(cipher);
        // Padding always adds 1 to 16 bytes: n = 0 and n = 15 give 16 bytes, n = 16 gives 32, n =
        // 1000 gives 1008.
        EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16) << n;
        writeFile(dir.file("c"), *cipher);
        ASSERT_EQ(run("openssl enc -d -aes-256-cbc -K " + kKeyHex + " -iv " + kZeroIv + " -in '" + dir.file("c") +
                      "' -out '" + dir.file("p") + "'"),
                  0)
            << n;
        EXPECT_EQ(readFile(dir.file("p")), plain) << n;
    }
}

TEST(Aes256, DecryptsWhatOpensslToolEncrypts) {
    requireTool("openssl");
    TempDir dir;
    Bytes plain = sample(333);
    writeFile(dir.file("p"), plain);
    ASSERT_EQ(run("openssl enc -aes-256-cbc -K " + kKeyHex + " -iv " + kZeroIv + " -in '" + dir.file("p") +
                  "' -out '" + dir.file("c") + "'"),
              0);
    auto back = aes256Cbc(CipherOperation::Decrypt, kKey, Bytes{}, readFile(dir.file("c")));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
}

TEST(Aes256, RefusesBadKeysAndCiphertexts) {
    Bytes plain = sample(40);
    auto cipher = aes256Cbc(CipherOperation::Encrypt, kKey, Bytes{}, plain);
    ASSERT_TRUE(cipher);
    // A 31-byte key and an 8-byte IV are refused; a decrypt input one byte short of a 16-byte
    // multiple is refused, and so is an empty one.
    EXPECT_FALSE(aes256Cbc(CipherOperation::Encrypt, Bytes(31, 1), Bytes{}, plain));
    EXPECT_FALSE(aes256Cbc(CipherOperation::Encrypt, kKey, Bytes(8, 0), plain));
    Bytes ragged(cipher->begin(), cipher->end() - 1);
    EXPECT_FALSE(aes256Cbc(CipherOperation::Decrypt, kKey, Bytes{}, ragged));
    EXPECT_FALSE(aes256Cbc(CipherOperation::Decrypt, kKey, Bytes{}, Bytes{}));
    // A wrong key fails the padding check in almost every case; over many keys most must fail
    // and none may answer the plaintext.
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        Bytes other = kKey;
        // kKey[31] is a padding zero and i + 1 runs from 1 to 64, so every key here differs from
        // kKey.
        other[31] = uint8_t(i + 1);
        auto wrong = aes256Cbc(CipherOperation::Decrypt, other, Bytes{}, *cipher);
        if (!wrong) {
            ++refused;
        } else {
            EXPECT_NE(*wrong, plain);
        }
    }
    EXPECT_GT(refused, 50);
}

TEST(Digest, KnownVectors) {
    struct Case { std::string input, md5, sha1, sha256; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"\xc3\xa9", "66ddcd97cfdeabb2f6fb8a999b4bc76f", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hexString(md5(c.input)), c.md5) << c.input;
        // An empty expected digest means only the MD5 is checked for that input, here the two
        // UTF-8 bytes of é.
        if (!c.sha1.empty()) {
            EXPECT_EQ(hexString(sha1(c.input)), c.sha1) << c.input;
        }
        if (!c.sha256.empty()) {
            EXPECT_EQ(hexString(sha256(c.input)), c.sha256) << c.input;
        }
    }
}

TEST(Random, DrawsFromKernelAndStaysInBounds) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 100; ++i) seen.insert(randomUInt64());
    EXPECT_EQ(seen.size(), 100u);  // a collision among 100 64-bit draws would mean a broken source
    Bytes big = randomBytes(4096);
    EXPECT_NE(big, Bytes(4096, 0));
    for (int i = 0; i < 1000; ++i) EXPECT_LT(randomUniform(7), 7u);
    // A bound of 0 or 1 gives 0; 500 draws with bound 6 must produce each of 0 to 5.
    EXPECT_EQ(randomUniform(0), 0u);
    EXPECT_EQ(randomUniform(1), 0u);
    std::set<uint32_t> faces;
    for (int i = 0; i < 500; ++i) faces.insert(randomUniform(6));
    EXPECT_EQ(faces.size(), 6u);
}
