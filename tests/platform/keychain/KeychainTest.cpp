#include "platform/keychain/Keychain.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/fs/Root.h"
#include "platform/keychain/SelfSignedIdentity.h"
#include "support/TimeLimit.h"

using namespace telvo;
using namespace telvo::keychain;

namespace {

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/keychain-test-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::setRootForTesting(root_);
        Keychain::setUserInteractionAllowed(false);
    }
    void TearDown() override {
        fs::setRootForTesting("");
        std::filesystem::remove_all(root_);
    }
    std::string hostPath() const { return root_ + kPath; }
    static constexpr const char* kPath = "/Library/Keychains/test.keychain";
    std::string root_;
};

std::string fileContents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(KeychainTest, CreatesAnEncryptedFileReadableOnlyByItsOwner) {
    KeychainPtr keychain;
    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", &keychain), errSecSuccess);
    ASSERT_EQ(keychain->addGenericPassword("TelvoServer", "passcode", "48213"), errSecSuccess);

    struct stat st {};
    ASSERT_EQ(stat(hostPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string raw = fileContents(hostPath());
    EXPECT_EQ(raw.find("48213"), std::string::npos);
    EXPECT_EQ(raw.find("TelvoServer"), std::string::npos);
    EXPECT_EQ(Keychain::create(kPath, "brimcolantu", nullptr), errSecDuplicateKeychain);
}

TEST_F(KeychainTest, GenericPasswordsPersistAcrossHandles) {
    KeychainPtr keychain;
    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", &keychain), errSecSuccess);
    ItemRef item;
    EXPECT_EQ(keychain->findGenericPassword("TelvoServer", "passcode", &item), errSecItemNotFound);
    ASSERT_EQ(keychain->addGenericPassword("TelvoServer", "passcode", "11111"), errSecSuccess);
    EXPECT_EQ(keychain->addGenericPassword("TelvoServer", "passcode", "22222"), errSecDuplicateItem);

    KeychainPtr other = Keychain::open(kPath);
    EXPECT_EQ(other->findGenericPassword("TelvoServer", "passcode", &item), errSecInteractionNotAllowed);
    ASSERT_EQ(other->unlock("brimcolantu"), errSecSuccess);
    ASSERT_EQ(other->findGenericPassword("TelvoServer", "passcode", &item), errSecSuccess);
    std::string data;
    ASSERT_EQ(other->copyPasswordData(item, &data), errSecSuccess);
    EXPECT_EQ(data, "11111");

    ASSERT_EQ(other->modifyPasswordData(item, "33333"), errSecSuccess);
    ASSERT_EQ(keychain->copyPasswordData(item, &data), errSecSuccess);  // the first handle sees the change
    EXPECT_EQ(data, "33333");

    ASSERT_EQ(keychain->deleteItem(item), errSecSuccess);
    EXPECT_EQ(other->findGenericPassword("TelvoServer", "passcode", &item), errSecItemNotFound);
}

TEST_F(KeychainTest, StatusesForWrongPasswordMissingAndDamagedFiles) {
    KeychainPtr missing = Keychain::open(kPath);
    EXPECT_EQ(missing->unlock("brimcolantu"), errSecNoSuchKeychain);
    EXPECT_EQ(missing->addGenericPassword("s", "a", "d"), errSecNoSuchKeychain);

    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", nullptr), errSecSuccess);
    KeychainPtr wrong = Keychain::open(kPath);
    EXPECT_EQ(wrong->unlock("not the password"), errSecAuthFailed);
    EXPECT_EQ(wrong->addGenericPassword("s", "a", "d"), errSecInteractionNotAllowed);

    std::ofstream(hostPath(), std::ios::binary | std::ios::trunc) << "garbage";
    EXPECT_EQ(Keychain::open(kPath)->unlock("brimcolantu"), errSecDecode);

    // A file whose ciphertext was altered does not open.
    std::filesystem::remove(hostPath());
    KeychainPtr keychain;
    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", &keychain), errSecSuccess);
    std::string raw = fileContents(hostPath());
    raw[raw.size() - 20] ^= 1;
    std::ofstream(hostPath(), std::ios::binary | std::ios::trunc) << raw;
    EXPECT_EQ(Keychain::open(kPath)->unlock("brimcolantu"), errSecAuthFailed);
}

// A keychain last modified a while ago is read and decrypted once: lookups are answered from
// what was read while the file stays as it was. A change by another handle, a file replaced
// or damaged in place, and a lock are each seen at the next operation, as a fresh read would.
TEST_F(KeychainTest, AnUnchangedFileIsReadOnceAndAnyChangeIsSeen) {
    KeychainPtr writer;
    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", &writer), errSecSuccess);
    ASSERT_EQ(writer->addGenericPassword("TelvoServer", "passcode", "11111"), errSecSuccess);
    ASSERT_EQ(writer->importPKCS12(makeSelfSignedPKCS12("Telvo Server", "TelvoServer2 Test", "quillbox"), "quillbox",
                                   nullptr),
              errSecSuccess);
    // As a file written minutes ago.
    auto backDate = [&] {
        struct timespec times[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, hostPath().c_str(), times, 0), 0);
    };
    backDate();

    KeychainPtr reader = Keychain::open(kPath);
    auto passcode = [&] {
        ItemRef item;
        std::string data;
        EXPECT_EQ(reader->unlock("brimcolantu"), errSecSuccess);
        if (reader->findGenericPassword("TelvoServer", "passcode", &item) != errSecSuccess) return std::string("none");
        EXPECT_EQ(reader->copyPasswordData(item, &data), errSecSuccess);
        return data;
    };
    for (int n = 0; n < 50; ++n) {
        ASSERT_EQ(passcode(), "11111");
        std::vector<Identity> identities;
        ASSERT_EQ(reader->copyIdentities(&identities), errSecSuccess);
        ASSERT_EQ(identities.size(), 1u);
    }
    EXPECT_EQ(reader->fileReads(), 1u);

    // Changed through another handle (the file is replaced).
    ItemRef item;
    ASSERT_EQ(writer->findGenericPassword("TelvoServer", "passcode", &item), errSecSuccess);
    ASSERT_EQ(writer->modifyPasswordData(item, "22222"), errSecSuccess);
    EXPECT_EQ(passcode(), "22222");
    // A file modified just now might change again in place within the same time stamp: it is
    // read again at every operation until it has aged.
    ASSERT_EQ(writer->modifyPasswordData(item, "33333"), errSecSuccess);
    // Its stamp held ahead of the clock, so that it stays as new as that however slowly this
    // machine runs the next lines.
    {
        struct timespec times[2] = {{time(nullptr) + 600, 0}, {time(nullptr) + 600, 500'000'000}};
        ASSERT_EQ(utimensat(AT_FDCWD, hostPath().c_str(), times, 0), 0);
    }
    EXPECT_EQ(passcode(), "33333");
    const uint64_t reads = reader->fileReads();
    EXPECT_EQ(passcode(), "33333");
    EXPECT_GT(reader->fileReads(), reads);

    // Damaged in place, the same size: the next lookup reads it and fails as a fresh read does.
    backDate();
    EXPECT_EQ(passcode(), "33333");
    std::string raw = fileContents(hostPath());
    raw[raw.size() - 20] ^= 1;
    {
        std::ofstream out(hostPath(), std::ios::binary | std::ios::in | std::ios::out);
        out.write(raw.data(), std::streamsize(raw.size()));
    }
    EXPECT_EQ(reader->findGenericPassword("TelvoServer", "passcode", &item), errSecInteractionNotAllowed);
    EXPECT_EQ(reader->unlock("brimcolantu"), errSecAuthFailed);

    // A lock forgets what was read.
    std::filesystem::remove(hostPath());
    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", &writer), errSecSuccess);
    ASSERT_EQ(writer->addGenericPassword("TelvoServer", "passcode", "44444"), errSecSuccess);
    backDate();
    EXPECT_EQ(passcode(), "44444");
    reader->lock();
    EXPECT_EQ(reader->findGenericPassword("TelvoServer", "passcode", &item), errSecInteractionNotAllowed);
    EXPECT_EQ(reader->unlock("not the password"), errSecAuthFailed);
    EXPECT_EQ(reader->findGenericPassword("TelvoServer", "passcode", &item), errSecInteractionNotAllowed);
}

TEST_F(KeychainTest, ImportsAPKCS12IdentityWithItsKeyLabel) {
    KeychainPtr keychain;
    ASSERT_EQ(Keychain::create(kPath, "brimcolantu", &keychain), errSecSuccess);
    ErrorPtr error;
    std::string archive = makeSelfSignedPKCS12("Telvo Server", "TelvoServer2 Test", "quillbox", &error);
    ASSERT_FALSE(archive.empty()) << (error ? error->description() : "");

    EXPECT_EQ(keychain->importPKCS12(archive, "wrong", nullptr), errSecPkcs12VerifyFailure);
    EXPECT_EQ(keychain->importPKCS12("not an archive", "quillbox", nullptr), errSecDecode);

    std::vector<Identity> imported;
    ASSERT_EQ(keychain->importPKCS12(archive, "quillbox", &imported), errSecSuccess);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].label, "TelvoServer2 Test");
    EXPECT_NE(imported[0].privateKeyPEM.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_NE(imported[0].certificatePEM.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(keychain->importPKCS12(archive, "quillbox", nullptr), errSecDuplicateItem);

    std::vector<Identity> identities;
    KeychainPtr reopened = Keychain::open(kPath);
    ASSERT_EQ(reopened->unlock("brimcolantu"), errSecSuccess);
    ASSERT_EQ(reopened->copyIdentities(&identities), errSecSuccess);
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0], imported[0]);
}

TEST_F(KeychainTest, ArchiveMadeHereOpensWithOpenSSLTool) {
    std::string archive = makeSelfSignedPKCS12("Telvo Server", "TelvoServer2 Tool", "quillbox");
    ASSERT_FALSE(archive.empty());
    std::string file = root_ + "/identity.p12";
    std::ofstream(file, std::ios::binary) << archive;
    std::string command = "openssl pkcs12 -in '" + file + "' -passin pass:quillbox -nokeys -info 2>&1 | grep -q 'friendlyName: TelvoServer2 Tool'";
    EXPECT_EQ(telvo::testing::runShell(command), 0);
}

// A TLS session can present an identity only when its key and certificate read and belong
// together; the archive's identity reads back as the import would store it.
TEST(IdentityTest, UsableOnlyWhenKeyAndCertificateReadAndBelongTogether) {
    Identity a, b;
    ASSERT_EQ(Keychain::readPKCS12(makeSelfSignedPKCS12("A", "TelvoServer2 A", "pw"), "pw", &a), errSecSuccess);
    ASSERT_EQ(Keychain::readPKCS12(makeSelfSignedPKCS12("B", "TelvoServer2 B", "pw"), "pw", &b), errSecSuccess);
    EXPECT_EQ(a.label, "TelvoServer2 A");
    EXPECT_EQ(Keychain::readPKCS12(makeSelfSignedPKCS12("C", "C", "pw"), "other", nullptr), errSecPkcs12VerifyFailure);
    struct Case {
        const char* name;
        Identity identity;
        bool usable;
    };
    const Case cases[] = {
        {"whole", a, true},
        {"another key", Identity{a.label, b.privateKeyPEM, a.certificatePEM}, false},
        {"noise for a key", Identity{a.label, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", a.certificatePEM}, false},
        {"no certificate", Identity{a.label, a.privateKeyPEM, ""}, false},
        {"truncated certificate", Identity{a.label, a.privateKeyPEM, a.certificatePEM.substr(0, a.certificatePEM.size() / 2)}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isUsable(c.identity), c.usable) << c.name;
}
