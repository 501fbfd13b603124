// Root's copy of a signed bundle made only from what its seal lists: the signature is read
// and checked first, and a bundle changed after that check (a file swapped, grown into a huge
// sparse file, replaced by a link, added or removed) fails during the copy with nothing of
// the copy left. An unsigned or foreign bundle is refused before anything of it is read. A seal
// of the earlier signer, without file sizes, holds each file to its digest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "codesign/CodesignFixture.h"
#include "codesign/MOLCodesignChecker.h"
#include "platform/codesign/Cms.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SealedBundle.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/Status.h"
#include "platform/fs/Root.h"
#include "platform/values/PropertyList.h"

namespace telvo::testing {
namespace {

class SealedBundleTest : public CodesignFixture {
protected:
    void SetUp() override {
        CodesignFixture::SetUp();
        if (IsSkipped()) return;
        bundle_ = scratch_ + "/Telvo Server.app";
        host_ = hostPath(bundle_);
        ASSERT_EQ(run("mkdir -p '" + host_ + "/Contents/MacOS' '" + host_ + "/Contents/Resources/Nested' && cp '" +
                      targetProgram() + "' '" + host_ + "/Contents/MacOS/Telvo Server' && head -c 300000 /dev/urandom > '" +
                      host_ + "/Contents/Resources/data' && echo more > '" + host_ + "/Contents/Resources/Nested/more'"),
                  0);
        Value info;
        info.set("CFBundleExecutable", "Telvo Server");
        info.set("CFBundleIdentifier", "com.kestro.TelvoServer");
        info.set("CFBundleVersion", "271");
        ASSERT_TRUE(plist::writeFile(info, bundle_ + "/Contents/Info.plist"));
        stage_ = hostPath(scratch_ + "/stage");
        outside_ = hostPath(scratch_ + "/outside");
        ASSERT_EQ(run("mkdir -p '" + stage_ + "' '" + outside_ + "' && head -c 300000 /dev/zero > '" + outside_ + "/data'"), 0);
    }
    bool sign(const std::string& leaf = "leaf", const std::string& chain = "devIdCA") {
        ErrorPtr error;
        bool ok = codesign::signBundle(bundle_, "", pki().identity(leaf, chain), 0, &error);
        EXPECT_TRUE(ok) << (error ? error->message : "");
        return ok;
    }
    std::unique_ptr<codesign::SealedBundle> open(int32_t& status, std::string& detail) {
        Value info;
        return codesign::SealedBundle::open(::open(host_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), info,
                                            status, detail);
    }
    bool stageEmpty() const { return std::filesystem::is_empty(stage_); }
    // The copy into the stage folder; its bytes in *copied.
    bool copy(codesign::SealedBundle& sealed, std::string& why, uint64_t* copied = nullptr) {
        int folder = ::open(stage_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool ok = sealed.copyTo(folder, "Telvo Server.app", codesign::SealedBundle::Limits{}, why);
        ::close(folder);
        if (copied) *copied = sealed.copiedBytes();
        return ok;
    }
    uint64_t sealedBytes(const codesign::SealedBundle& sealed) const {
        uint64_t total = 0;
        for (const auto& f : sealed.directory().files) total += f.size;
        return total;
    }

    std::string bundle_, host_, stage_, outside_;
};

// The copy holds the sealed files and the signature, nothing beside them, and passes the
// checker as the bundle does; the Info list is read as the seal has it.
TEST_F(SealedBundleTest, ASignedBundleIsCopiedAsItsSealListsItAndPassesTheChecker) {
    ASSERT_TRUE(sign());
    // Outside "Contents", where the seal does not reach: never copied.
    ASSERT_EQ(run("truncate -s 4G '" + host_ + "/huge'"), 0);
    int32_t status = 0;
    std::string detail, why, text;
    auto sealed = open(status, detail);
    ASSERT_TRUE(sealed) << detail;
    ASSERT_TRUE(sealed->readFile("Contents/Info.plist", 1 << 20, text, why)) << why;
    EXPECT_EQ(plist::parse(text)["CFBundleVersion"].string(), "271");
    EXPECT_FALSE(sealed->readFile("Contents/Resources/absent", 1 << 20, text, why));
    EXPECT_FALSE(sealed->readFile("Contents/Resources/data", 1000, text, why)) << "read past its cap";
    uint64_t copied = 0;
    ASSERT_TRUE(copy(*sealed, why, &copied)) << why;
    std::string der;
    ASSERT_TRUE(fs::readFile(scratch_ + "/Telvo Server.app/" + codesign::kBundleSignaturePath, der));
    EXPECT_EQ(copied, sealedBytes(*sealed) + der.size());
    EXPECT_FALSE(std::filesystem::exists(stage_ + "/Telvo Server.app/huge"));
    ErrorPtr error;
    auto checker = MOLCodesignChecker::initWithBinaryPath(scratch_ + "/stage/Telvo Server.app", &error);
    EXPECT_TRUE(checker && !error) << (error ? error->description() : "");
}

// Changed after its signature was checked, before or while it is copied: the copy fails at
// the changed entry, nothing of it stays, and a file that grew is not read at all.
TEST_F(SealedBundleTest, ABundleChangedAfterItsCheckFailsTheCopyAndLeavesNothing) {
    ASSERT_TRUE(sign());
    const std::string data = host_ + "/Contents/Resources/data";
    ASSERT_EQ(run("cp '" + data + "' '" + outside_ + "/saved'"), 0);
    const std::string restore = "rm -rf '" + data + "' && cp '" + outside_ + "/saved' '" + data + "'";
    struct Case {
        const char* what;
        std::string change, undo, says;
    } cases[] = {
        {"same size, other bytes", "head -c 300000 /dev/urandom > '" + data + "'", restore, "differs from its seal"},
        {"grown into a 4 GiB sparse file", "truncate -s 4G '" + data + "'", restore,
         "holds 4294967296 bytes where its seal says 300000"},
        {"swapped for a link to a file of that size", "rm '" + data + "' && ln -s '" + outside_ + "/data' '" + data + "'",
         restore, "is a symbolic link"},
        {"its folder swapped for a link", "mv '" + host_ + "/Contents/Resources' '" + outside_ + "/Resources' && ln -s '" +
                                              outside_ + "/Resources' '" + host_ + "/Contents/Resources'",
         "rm '" + host_ + "/Contents/Resources' && mv '" + outside_ + "/Resources' '" + host_ + "/Contents/Resources'",
         "cannot open the folder Contents/Resources"},
        {"a file added", "truncate -s 4G '" + host_ + "/Contents/Resources/Nested/added'",
         "rm '" + host_ + "/Contents/Resources/Nested/added'", "Contents/Resources/Nested/added, which its seal does not list"},
        {"a file removed", "mv '" + data + "' '" + outside_ + "/moved'", "mv '" + outside_ + "/moved' '" + data + "'",
         "Contents/Resources/data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t status = 0;
        std::string detail, why;
        auto sealed = open(status, detail);
        ASSERT_TRUE(sealed) << detail;
        ASSERT_EQ(run(c.change), 0);
        uint64_t copied = 0;
        EXPECT_FALSE(copy(*sealed, why, &copied));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_LE(copied, sealedBytes(*sealed)) << "more was copied than the seal lists";
        EXPECT_TRUE(stageEmpty()) << "the partial copy stayed";
        ASSERT_EQ(run(c.undo), 0);
        // Put back, the same check copies it whole.
        auto again = open(status, detail);
        ASSERT_TRUE(again) << detail;
        EXPECT_TRUE(copy(*again, why)) << why;
        ASSERT_EQ(run("rm -rf '" + stage_ + "/Telvo Server.app'"), 0);
    }
}

// Unsigned, signed by someone else, or sealing what a copy cannot hold: refused before any of
// its files is read, whatever they hold.
TEST_F(SealedBundleTest, UnsignedOrForeignBundlesAreRefusedBeforeAnyFileIsRead) {
    ASSERT_EQ(run("truncate -s 4G '" + host_ + "/Contents/Resources/huge'"), 0);
    int32_t status = 0;
    std::string detail, why;
    EXPECT_FALSE(open(status, detail));
    EXPECT_EQ(status, codesign::kStatusUnsigned) << detail;

    ASSERT_EQ(run("rm '" + host_ + "/Contents/Resources/huge'"), 0);
    ASSERT_TRUE(sign("rogueLeaf", "rogueCA"));
    EXPECT_FALSE(open(status, detail));
    EXPECT_NE(status, codesign::kStatusOK);

    // The maker's, but not the application: the requirement is the caller's to check.
    ASSERT_TRUE(sign());
    Value info;
    auto sealed = codesign::SealedBundle::open(::open(host_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), info, status, detail);
    ASSERT_TRUE(sealed) << detail;
    auto requirement = codesign::Requirement::parse("identifier \"com.kestro.TelvoServerAgent\"");
    ASSERT_TRUE(requirement);
    EXPECT_EQ(codesign::checkRequirement(*requirement, info, detail), codesign::kStatusRequirementFailed);

    // Beyond the limits of a copy: bytes, entries, depth.
    struct Limit {
        codesign::SealedBundle::Limits limits;
        const char* says;
    } limits[] = {
        {{1000, 100000, 64}, "more than 1000 bytes"},
        {{uint64_t(1) << 30, 5, 64}, "more than 5 files and folders"},
        {{uint64_t(1) << 30, 100000, 1}, "deeper than 1 folders"},
    };
    for (const Limit& l : limits) {
        EXPECT_FALSE(sealed->copyable(l.limits, why)) << l.says;
        EXPECT_NE(why.find(l.says), std::string::npos) << why;
        int folder = ::open(stage_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_FALSE(sealed->copyTo(folder, "Telvo Server.app", l.limits, why));
        ::close(folder);
        EXPECT_EQ(sealed->copiedBytes(), 0u);
        EXPECT_TRUE(stageEmpty());
    }
    // What a copy may not hold, sealed: a link, a setuid file.
    for (const std::string& change : {"ln -s data '" + host_ + "/Contents/Resources/link'",
                                      "chmod 4755 '" + host_ + "/Contents/Resources/Nested/more'"}) {
        SCOPED_TRACE(change);
        ASSERT_EQ(run(change), 0);
        ASSERT_TRUE(sign());
        sealed = open(status, detail);
        ASSERT_TRUE(sealed) << detail;
        EXPECT_FALSE(copy(*sealed, why));
        EXPECT_TRUE(stageEmpty());
        ASSERT_EQ(run("rm -f '" + host_ + "/Contents/Resources/link' && chmod 644 '" + host_ + "/Contents/Resources/Nested/more'"), 0);
    }
}

// An earlier signer sealed no file sizes: such an entry parses (and is written again) without
// one; a size that is there must be a count of bytes.
TEST_F(SealedBundleTest, AFileEntryWithoutItsSizeIsHeldToItsDigestAlone) {
    codesign::CodeDirectory cd;
    cd.identifier = "com.kestro.TelvoServer";
    cd.executableHash = std::string(32, 'h');
    cd.files.push_back({"Contents", S_IFDIR | 0755, "", "", 0, true});
    cd.files.push_back({"Contents/Info.plist", S_IFREG | 0644, std::string(32, 'd'), "", 12, true});
    codesign::CodeDirectory parsed;
    ASSERT_TRUE(codesign::CodeDirectory::parse(cd.serialize(), parsed));
    EXPECT_EQ(parsed, cd);
    const std::string text = cd.serialize();
    const size_t at = text.find("<key>size</key>");
    ASSERT_NE(at, std::string::npos);
    const size_t end = text.find("</integer>", at) + 10;
    std::string without = text;
    without.erase(at, end - at);
    ASSERT_TRUE(codesign::CodeDirectory::parse(without, parsed));
    EXPECT_FALSE(parsed.files[1].sized);
    codesign::CodeDirectory again;
    ASSERT_TRUE(codesign::CodeDirectory::parse(parsed.serialize(), again));
    EXPECT_EQ(again, parsed) << "written again without a size";
    EXPECT_EQ(parsed.serialize().find("<key>size</key>"), std::string::npos);
    for (const char* bad : {"<key>size</key><integer>-1</integer>", "<key>size</key><string>12</string>"}) {
        std::string malformed = text;
        malformed.replace(at, end - at, bad);
        EXPECT_FALSE(codesign::CodeDirectory::parse(malformed, parsed)) << bad;
    }
    // Found on disk with any size, an unsized entry covers the file by its digest.
    codesign::SealedFile found = cd.files[1];
    found.size = 99;
    EXPECT_FALSE(codesign::sealCovers(cd.files[1], found));
    EXPECT_TRUE(codesign::sealCovers(parsed.files[1], found));
    found.sha256 = std::string(32, 'e');
    EXPECT_FALSE(codesign::sealCovers(parsed.files[1], found));
}

// A bundle signed as the earlier signer did, without file sizes, verifies and is copied by its
// digests; changed after its check, it fails as a sized seal does, and never stages more than
// its sealed files hold.
TEST_F(SealedBundleTest, ABundleSealedWithoutSizesVerifiesByItsDigests) {
    ASSERT_TRUE(sign());
    // The same seal signed again with every size left out.
    const std::string signature = bundle_ + "/" + codesign::kBundleSignaturePath;
    std::string der;
    ASSERT_TRUE(fs::readFile(signature, der));
    codesign::VerifiedContent verified;
    std::string detail;
    ASSERT_EQ(codesign::verifyContent(der, codesign::pemCertificates(pki().read(pki().pem("anchor"))), verified, detail),
              codesign::kStatusOK)
        << detail;
    codesign::CodeDirectory cd;
    ASSERT_TRUE(codesign::CodeDirectory::parse(verified.content, cd));
    uint64_t fileBytes = 0;
    for (auto& f : cd.files) {
        fileBytes += f.size;
        f.sized = false;
    }
    ASSERT_EQ(cd.serialize().find("<key>size</key>"), std::string::npos);
    ASSERT_TRUE(codesign::signContent(cd.serialize(), pki().identity("leaf", "devIdCA"), der));
    ASSERT_TRUE(fs::writeFileAtomically(signature, der, 0644));

    ErrorPtr error;
    auto checker = MOLCodesignChecker::initWithBinaryPath(bundle_, &error);
    EXPECT_TRUE(checker && !error) << (error ? error->description() : "");
    int32_t status = 0;
    std::string why, text;
    auto sealed = open(status, detail);
    ASSERT_TRUE(sealed) << detail;
    ASSERT_TRUE(sealed->readFile("Contents/Info.plist", 1 << 20, text, why)) << why;
    EXPECT_EQ(plist::parse(text)["CFBundleVersion"].string(), "271");
    EXPECT_FALSE(sealed->readFile("Contents/Resources/data", 1000, text, why)) << "read past its cap";
    uint64_t copied = 0;
    ASSERT_TRUE(copy(*sealed, why, &copied)) << why;
    EXPECT_EQ(copied, fileBytes + der.size());
    checker = MOLCodesignChecker::initWithBinaryPath(scratch_ + "/stage/Telvo Server.app", &error);
    EXPECT_TRUE(checker && !error) << (error ? error->description() : "");
    ASSERT_EQ(run("rm -rf '" + stage_ + "/Telvo Server.app'"), 0);

    const std::string data = host_ + "/Contents/Resources/data";
    ASSERT_EQ(run("cp '" + data + "' '" + outside_ + "/saved'"), 0);
    struct Case {
        const char* what;
        std::string change, says;
    } cases[] = {
        {"same size, other bytes", "head -c 300000 /dev/urandom > '" + data + "'", "differs from its seal"},
        {"a byte longer", "echo >> '" + data + "'", "differs from its seal"},
        {"grown into a 4 GiB sparse file", "truncate -s 4G '" + data + "'", "hold more than 4294967296 bytes together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = open(status, detail);
        ASSERT_TRUE(before) << detail;
        ASSERT_EQ(run(c.change), 0);
        EXPECT_FALSE(copy(*before, why, &copied));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_LE(copied, fileBytes - 300000) << "the changed file was staged";
        EXPECT_TRUE(stageEmpty()) << "the partial copy stayed";
        checker = MOLCodesignChecker::initWithBinaryPath(bundle_, &error);
        EXPECT_TRUE(error) << "the changed bundle passed the checker";
        ASSERT_EQ(run("rm -f '" + data + "' && cp '" + outside_ + "/saved' '" + data + "'"), 0);
    }
}

}  // namespace
}  // namespace telvo::testing
