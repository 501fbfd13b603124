// The code-signature checker against signed copies of a real program, on disk and running.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "codesign/ChildProcess.h"
#include "codesign/CodesignFixture.h"
#include "codesign/MOLCodesignChecker.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/ElfSection.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/Status.h"
#include "platform/fs/Root.h"

namespace telvo::testing {
namespace {

// Builds a requirement that holds when the identifier matches and then either the leaf carries the
// first certificate field, or certificate 1 carries its field and the leaf carries its own field
// with its subject OU equal to the test team. Because "and" binds tighter than "or", the team
// check applies only to the second branch. The case table below relies on this, where the leaf
// with the first field passes under a plain CA.
std::string authorizedClient(const std::string& identifier) {
    return "anchor apple generic and identifier \"" + identifier +
           "\" and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or "
           "certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "
           "certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = " +
           std::string(kTestTeam) + ")";
}

// Has openssl print the fingerprint, then strips everything up to '=', the colons and the newline,
// and lowercases it. For example, "SHA1 Fingerprint=AB:CD" becomes "abcd", the form the checker's
// SHA1() and SHA256() are compared against. The text goes through a file under the PKI root and is
// read back.
std::string fingerprint(const TestPki& pki, const std::string& name, const char* digest) {
    std::string out = pki.root + "/" + name + "." + digest;
    run(std::string("openssl x509 -noout -fingerprint -") + digest + " -in " + pki.pem(name) + " | sed 's/.*=//; s/://g' | tr A-F a-f | tr -d '\\n' > " + out);
    return pki.read(out);
}

class CodesignCheckerTest : public CodesignFixture {};

TEST_F(CodesignCheckerTest, SignedRunningProgramGivesItsChainLeafFirst) {
    // Skipped rather than failed, so the rest of the suite still runs as an ordinary user.
    if (geteuid() != 0) GTEST_SKIP() << "checks by process id open /proc/<pid>/map_files, which needs root";
    std::string host;
    signedCopy("agent", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &host);
    ChildProcess child(host);
    // Waiting for the program's "ready" line makes sure it is running its own image before the
    // check looks at it.
    ASSERT_TRUE(child.waitForOutput("ready\n"));
    ErrorPtr error;
    auto checker = MOLCodesignChecker::initWithPID(child.pid(), &error);
    // The error form must give both an object and no error for a properly signed process; the next
    // assertion holds the second half.
    ASSERT_TRUE(checker) << (error ? error->description() : "");
    ASSERT_FALSE(error) << error->description();
    auto certs = checker->certificates();
    // The chain comes leaf first, then the intermediate, then the root, which the index checks
    // below depend on.
    ASSERT_EQ(certs.size(), 3u);
    EXPECT_EQ(certs[0]->commonName().value_or(""), kTestCommonName);
    EXPECT_EQ(certs[1]->commonName().value_or(""), "Developer ID Certification Authority");
    EXPECT_EQ(certs[2]->commonName().value_or(""), "Kestro Test Root CA");
    EXPECT_EQ(certs[0]->SHA1().value_or(""), fingerprint(pki(), "leaf", "sha1"));
    EXPECT_EQ(certs[0]->SHA256().value_or(""), fingerprint(pki(), "leaf", "sha256"));
    EXPECT_EQ(certs[2]->SHA256().value_or(""), fingerprint(pki(), "anchor", "sha256"));
    EXPECT_EQ(checker->leafCertificate(), certs[0]);
    EXPECT_EQ(checker->binaryPath(), host);
    EXPECT_EQ(checker->signingInformation()["identifier"].string(), "com.kestro.TelvoServerAgent");
    // A check by process id says "In-memory"; the same program checked by path says "On-disk".
    EXPECT_EQ(checker->description(),
              "In-memory binary, signed by Kestro Software, located at: " + host);

    // The two requirements differ only in identifier, so the pair shows that the identifier clause
    // alone decides between them.
    auto agent = codesign::Requirement::parse(authorizedClient("com.kestro.TelvoServerAgent"));
    auto app = codesign::Requirement::parse(authorizedClient("com.kestro.TelvoServer"));
    ASSERT_TRUE(agent && app);
    EXPECT_TRUE(checker->validateWithRequirement(agent));
    EXPECT_FALSE(checker->validateWithRequirement(app));
    // The designated requirement the checker derives must hold for the very code it came from.
    EXPECT_TRUE(checker->validateWithRequirement(checker->requirement()));
    // The helper's own admission rule: a chain certificate's name begins with the prefix.
    bool admitted = false;
    // rfind with position 0 is a starts-with test; the |= over every certificate means any one of
    // them may carry the prefix.
    for (const auto& c : certs) admitted |= c->commonName().value_or("").rfind("Developer ID Application: Kestro Software", 0) == 0;
    EXPECT_TRUE(admitted);
}

TEST_F(CodesignCheckerTest, AuthorizedClientRequirementsByChain) {
    struct Case {
        const char* leaf;
        const char* chain;
        const char* identifier;
        bool agentHolds;
    } cases[] = {
        {"leaf", "devIdCA", "com.kestro.TelvoServerAgent", true},
        {"storeLeaf", "plainCA", "com.kestro.TelvoServerAgent", true},       // the store branch
        {"leaf", "devIdCA", "com.kestro.Other", false},                      // another identifier
        {"wrongOU", "devIdCA", "com.kestro.TelvoServerAgent", false},         // the wrong team
        {"plainLeaf", "plainCA", "com.kestro.TelvoServerAgent", false},       // intermediate lacks 6.2.6
    };
    auto agent = codesign::Requirement::parse(authorizedClient("com.kestro.TelvoServerAgent"));
    ASSERT_TRUE(agent);
    for (const auto& c : cases) {
        // Each case gets its own file, named from its leaf and identifier, so no case overwrites
        // another's signed copy.
        std::string path = signedCopy(std::string("p-") + c.leaf + "-" + c.identifier, c.leaf, c.chain, c.identifier);
        auto checker = MOLCodesignChecker::initWithBinaryPath(path);
        ASSERT_TRUE(checker) << c.leaf;
        // The leaf and identifier are printed so a failing row can be told apart.
        EXPECT_EQ(checker->validateWithRequirement(agent), c.agentHolds) << c.leaf << " " << c.identifier;
    }
}

TEST_F(CodesignCheckerTest, DamagedOrUntrustedCodeFails) {
    std::string good = signedCopy("good", "leaf", "devIdCA");
    // The plain form returns an object only when the signature checks out, so this is the control
    // for the damaged cases below.
    ASSERT_TRUE(MOLCodesignChecker::initWithBinaryPath(good));
    ASSERT_EQ(MOLCodesignChecker::initWithBinaryPath(good)->description(),
              "On-disk binary, signed by Kestro Software, located at: " + good);

    std::string flippedHost;
    signedCopy("flipped", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &flippedHost);
    std::string bytes;
    ASSERT_TRUE(fs::readFile(scratch_ + "/flipped", bytes));
    codesign::SectionRange range;
    ASSERT_TRUE(codesign::findSignatureSection(bytes, range));
    std::string inSignature = bytes;
    // Flips one bit of code just before the signature section, so the signature itself still
    // parses but no longer matches the code.
    bytes[range.offset - 1] ^= 0x01;  // code just before the signature section
    ASSERT_TRUE(fs::writeFileAtomically(scratch_ + "/flipped", bytes, 0755));
    // The second copy keeps the code intact and damages a byte inside the signature blob, past its
    // header.
    inSignature[range.offset + codesign::kBlobHeaderSize + 200] ^= 0x01;
    ASSERT_TRUE(fs::writeFileAtomically(scratch_ + "/badsignature", inSignature, 0755));

    struct Case {
        const char* what;
        std::string path;
        int32_t status;
    } cases[] = {
        {"one flipped byte", scratch_ + "/flipped", codesign::kStatusSignatureFailed},
        {"one flipped byte in the signature", scratch_ + "/badsignature", 0},
        {"self-made chain with the right names", signedCopy("rogue", "rogueLeaf", "rogueCA"), codesign::kStatusUntrusted},
        {"leaf without the code-signing usage", signedCopy("noeku", "noEku", "devIdCA"), codesign::kStatusUntrusted},
        {"unsigned", signedCopy("unsigned", "", ""), codesign::kStatusUnsigned},
    };
    for (const auto& c : cases) {
        // The plain form gives nothing at all for any failure.
        EXPECT_FALSE(MOLCodesignChecker::initWithBinaryPath(c.path)) << c.what;
        ErrorPtr error;
        // The error form still gives an object, carrying what could be read, together with the
        // error.
        auto checker = MOLCodesignChecker::initWithBinaryPath(c.path, &error);
        ASSERT_TRUE(checker) << c.what;
        ASSERT_TRUE(error) << c.what;
        // A status of 0 in the table means any error code is accepted, because a damaged signature
        // may fail at more than one stage.
        if (c.status != 0) {
            EXPECT_EQ(error->code, c.status) << c.what << ": " << error->description();
        }
    }
    // The unsigned program: no certificates, no organisation, no requirement.
    ErrorPtr error;
    // signedCopy with an empty leaf and chain leaves the copy unsigned, which is what makes it
    // report kStatusUnsigned.
    auto unsignedChecker = MOLCodesignChecker::initWithBinaryPath(scratch_ + "/unsigned", &error);
    EXPECT_TRUE(unsignedChecker->certificates().empty());
    EXPECT_FALSE(unsignedChecker->leafCertificate());
    EXPECT_FALSE(unsignedChecker->requirement());
    EXPECT_EQ(unsignedChecker->signatureFlags(), 0u);
    EXPECT_EQ(unsignedChecker->description(),
              "On-disk binary, signed by (null), located at: " + scratch_ + "/unsigned");
    // A null requirement never validates, even for an object that exists.
    EXPECT_FALSE(unsignedChecker->validateWithRequirement(nullptr));
    // The self-made chain still shows what it carries.
    auto rogue = MOLCodesignChecker::initWithBinaryPath(scratch_ + "/rogue", &error);
    ASSERT_FALSE(rogue->certificates().empty());
    // Certificates are shown even when the chain is not trusted, so a caller can still see who
    // claimed to sign.
    EXPECT_EQ(rogue->leafCertificate()->commonName().value_or(""), kTestCommonName);
}

TEST_F(CodesignCheckerTest, MatchingAndTheCachedRequirement) {
    // Passed explicitly, a null error pointer still yields an object for an unsigned file, which
    // the assertion below requires.
    auto a = MOLCodesignChecker::initWithBinaryPath(signedCopy("u1", "", ""), nullptr);
    auto b = MOLCodesignChecker::initWithBinaryPath(signedCopy("u2", "", ""), nullptr);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->signingInformationMatches(*b));  // two unsigned binaries

    auto one = MOLCodesignChecker::initWithBinaryPath(signedCopy("s1", "leaf", "devIdCA"));
    auto same = MOLCodesignChecker::initWithBinaryPath(signedCopy("s2", "leaf", "devIdCA", "com.kestro.Other"));
    auto other = MOLCodesignChecker::initWithBinaryPath(signedCopy("s3", "otherLeaf", "devIdCA"));
    ASSERT_TRUE(one && same && other);
    // A differing identifier does not break the match, so matching compares the signing
    // certificates, not the identifier.
    EXPECT_TRUE(one->signingInformationMatches(*same));
    EXPECT_FALSE(one->signingInformationMatches(*other));  // same chain above, another leaf
    // A signed binary never matches an unsigned one.
    EXPECT_FALSE(one->signingInformationMatches(*a));

    auto r1 = one->requirement();
    ASSERT_TRUE(r1);
    // A second call returns the same requirement object, so it is computed once and then kept.
    EXPECT_EQ(one->requirement(), r1);
    EXPECT_TRUE(one->validateWithRequirement(r1));
    EXPECT_FALSE(other->validateWithRequirement(r1));  // designated: this leaf only
    // Same certificates but another identifier still fails, so the designated requirement pins
    // both the leaf and the identifier.
    EXPECT_FALSE(same->validateWithRequirement(r1));   // and this identifier
}

TEST_F(CodesignCheckerTest, FlagsAndErrorCodes) {
    std::string path = scratch_ + "/flags";
    // The copy is made unsigned first so that signExecutable can sign it with an explicit flags
    // value.
    signedCopy("flags", "", "");
    ErrorPtr error;
    ASSERT_TRUE(codesign::signExecutable(path, "com.kestro.flags", pki().identity("leaf", "devIdCA"), 0x10000, &error));
    auto checker = MOLCodesignChecker::initWithBinaryPath(path);
    ASSERT_TRUE(checker);
    // The flags passed at signing come back unchanged from signatureFlags().
    EXPECT_EQ(checker->signatureFlags(), 0x10000u);

    struct Case {
        int32_t status;
        const char* text;
    } cases[] = {
        {codesign::kStatusUnsigned, "code object is not signed at all"},
        {codesign::kStatusNoSuchCode, "code not found"},
        {codesign::kStatusSignatureFailed, "invalid signature (code or signature have been modified)"},
        {12345, ""},
    };
    for (const auto& c : cases) {
        ErrorPtr e = MOLCodesignChecker::errorWithCode(c.status);
        EXPECT_EQ(e->domain, kCodesignCheckerErrorDomain);
        EXPECT_EQ(e->code, c.status);
        EXPECT_EQ(e->message, c.text);
    }
    // A file that does not exist gives no object even with the error form, and the error is still
    // set.
    EXPECT_FALSE(MOLCodesignChecker::initWithBinaryPath("/no/such/file", &error));
    EXPECT_EQ(error->domain, kCodesignCheckerErrorDomain);
    EXPECT_EQ(error->code, codesign::kStatusNoSuchCode);
}

TEST_F(CodesignCheckerTest, ProcessChecksRefuseChangedOrTamperedProcesses) {
    if (geteuid() != 0) GTEST_SKIP() << "checks by process id open /proc/<pid>/map_files, which needs root";
    std::string host, unsignedHost;
    signedCopy("agent", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &host);
    signedCopy("plain", "", "", "", &unsignedHost);

    {  // unsigned process: nothing from the plain form, an empty object with the error form
        ChildProcess child(unsignedHost);
        ASSERT_TRUE(child.waitForOutput("ready\n"));
        EXPECT_FALSE(MOLCodesignChecker::initWithPID(child.pid()));
        ErrorPtr error;
        auto checker = MOLCodesignChecker::initWithPID(child.pid(), &error);
        ASSERT_TRUE(checker);
        ASSERT_TRUE(error);
        EXPECT_TRUE(checker->certificates().empty());
    }
    {  // started with a foreign library path
        // The variable is set with an empty value, and naming it in the environment is enough to
        // be refused.
        ChildProcess child(host, {}, {"LD_PRELOAD="});
        ASSERT_TRUE(child.waitForOutput("ready\n"));
        EXPECT_FALSE(MOLCodesignChecker::initWithPID(child.pid()));
        ErrorPtr error;
        EXPECT_TRUE(MOLCodesignChecker::initWithPID(child.pid(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, codesign::kStatusGuestInvalid) << error->description();
        // The message names the offending variable so the refusal can be traced.
        EXPECT_NE(error->message.find("LD_PRELOAD"), std::string::npos) << error->message;
        // LD_LIBRARY_PATH is refused as well, even when it points at a system folder.
        ChildProcess audit(host, {}, {"LD_LIBRARY_PATH=/usr/lib"});
        ASSERT_TRUE(audit.waitForOutput("ready\n"));
        EXPECT_FALSE(MOLCodesignChecker::initWithPID(audit.pid()));
    }
    {  // traced, by this test itself
        ChildProcess child(host);
        ASSERT_TRUE(child.waitForOutput("ready\n"));
        // Checked once before tracing, so the later refusal can only come from the trace.
        ASSERT_TRUE(MOLCodesignChecker::initWithPID(child.pid()));
        // PTRACE_SEIZE attaches without stopping the process, so the child keeps running while it
        // counts as traced.
        ASSERT_EQ(ptrace(PTRACE_SEIZE, child.pid(), nullptr, nullptr), 0) << std::strerror(errno);
        EXPECT_FALSE(MOLCodesignChecker::initWithPID(child.pid()));
        ErrorPtr error;
        EXPECT_TRUE(MOLCodesignChecker::initWithPID(child.pid(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, codesign::kStatusGuestInvalid) << error->description();
        EXPECT_NE(error->message.find("traced"), std::string::npos) << error->message;
        // Detaches before the child goes out of scope.
        ptrace(PTRACE_DETACH, child.pid(), nullptr, nullptr);
    }
    {  // execs another program between the first look and the comparison
        ChildProcess child(host);
        ASSERT_TRUE(child.waitForOutput("ready\n"));
        const pid_t pid = child.pid();
        // The hook runs inside the check, between its first look at the process and the
        // comparison. It makes the child exec the unsigned program and waits until /proc/<pid>/exe
        // shows another inode, polling every 2 ms for up to 30 seconds.
        codesign::Code::setProcessCheckSeamForTesting([&](pid_t checked) {
            // Other processes checked while the hook is set pass through untouched.
            if (checked != pid) return;
            struct stat before{};
            stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &before);
            child.send("exec " + unsignedHost);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (;;) {
                struct stat now{};
                if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
                if (std::chrono::steady_clock::now() > deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ErrorPtr error;
        auto checker = MOLCodesignChecker::initWithPID(pid, &error);
        // Cleared at once, so no later check in this process runs the hook.
        codesign::Code::setProcessCheckSeamForTesting(nullptr);
        EXPECT_TRUE(error);
        // Guards the message reads, which would otherwise go through a null error when the
        // expectation above fails.
        if (error) {
            EXPECT_EQ(error->code, codesign::kStatusGuestInvalid) << error->description();
            EXPECT_NE(error->message.find("changed"), std::string::npos) << error->message;
        }
    }
    {  // a process that has exited
        pid_t gone = fork();
        // The child exits at once; waitpid reaps it, so the id no longer names any process when it
        // is checked.
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        EXPECT_FALSE(MOLCodesignChecker::initWithPID(gone));
        ErrorPtr error;
        EXPECT_FALSE(MOLCodesignChecker::initWithPID(gone, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, kCodesignCheckerErrorDomain);
    }
}

TEST_F(CodesignCheckerTest, CallerThatIsNotRootMustBeNonDumpable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
    std::string host;
    signedCopy("agent", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &host);
    // The other user must reach the program: open the folders on its way for traversal.
    ASSERT_EQ(run("chmod 711 '" + pki().root + "' && chmod 755 '" + hostPath(scratch_) + "'"), 0);
    const uid_t nobody = 65534;  // and its group "nogroup"
    // Started under uid and gid 65534, so the caller is not root.
    ChildProcess guarded(host, {}, {}, nobody, nobody);
    ASSERT_TRUE(guarded.waitForOutput("ready\n"));
    ErrorPtr error;
    // Not being root is allowed, but only together with being non-dumpable, which this undisturbed
    // program is.
    EXPECT_TRUE(MOLCodesignChecker::initWithPID(guarded.pid(), &error) && !error)
        << (error ? error->description() : "");
    // The --dumpable argument has the target program make itself dumpable, which is the case the
    // check must refuse.
    ChildProcess dumpable(host, {"--dumpable"}, {}, nobody, nobody);
    ASSERT_TRUE(dumpable.waitForOutput("ready\n"));
    EXPECT_FALSE(MOLCodesignChecker::initWithPID(dumpable.pid()));
    // The same error variable is reused; it is still empty after the successful check above.
    MOLCodesignChecker::initWithPID(dumpable.pid(), &error);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("dumpable"), std::string::npos) << error->message;
}

TEST_F(CodesignCheckerTest, SelfIsCheckedInMemory) {
    // The test program itself carries no signature section.
    ErrorPtr error;
    // The error form returns an object for the unsigned test program and sets an error; the plain
    // form below returns nothing.
    auto self = MOLCodesignChecker::initWithSelfError(&error);
    ASSERT_TRUE(self);
    EXPECT_TRUE(error);
    EXPECT_FALSE(MOLCodesignChecker::initWithSelf());
    EXPECT_TRUE(self->certificates().empty());
    char exe[4096];
    // readlink does not add a terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    ASSERT_GT(n, 0);
    EXPECT_EQ(self->binaryPath(), std::string(exe, size_t(n)));
    EXPECT_EQ(self->description().rfind("In-memory binary, signed by (null), located at: ", 0), 0u);
}

TEST_F(CodesignCheckerTest, UnsafeAnchorStoreTrustsNothing) {
    std::string path = signedCopy("good", "leaf", "devIdCA");
    const std::string anchors = hostPath("/etc/telvo/codesign/anchors");
    const std::string saved = hostPath("/etc/telvo/codesign/saved");
    // cp -a keeps owners and modes, so the saved copy can restore the store exactly after each
    // case.
    ASSERT_EQ(run("cp -a '" + anchors + "' '" + saved + "'"), 0);
    // Each store is the maker's anchor made unsafe one way; then put back.
    struct Case {
        const char* what;
        std::string change;
        const char* said;
    };
    const std::string pem = anchors + "/maker.pem";
    const Case cases[] = {
        {"a folder others may write", "chmod 777 '" + anchors + "'", "writable by others than root"},
        {"a folder its group may write", "chmod 775 '" + anchors + "'", "writable by others than root"},
        {"a folder of another user's", "chown 4321 '" + anchors + "'", "belongs to user 4321"},
        {"a file of another user's", "chown 4321 '" + pem + "'", "belongs to user 4321"},
        {"a file its group may write", "chmod 664 '" + pem + "'", "writable by others than root"},
        {"a file that is a link to root's", "mv '" + pem + "' '" + saved + "/linked.pem' && ln -s '" + saved + "/linked.pem' '" + pem + "'",
         "a symbolic link"},
        {"a folder that is a link to root's", "rm -rf '" + anchors + "' && ln -s '" + saved + "' '" + anchors + "'", "a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each change is applied to a store that the previous round put back and proved working.
        ASSERT_EQ(run(c.change), 0);
        ErrorPtr error;
        EXPECT_FALSE(MOLCodesignChecker::initWithBinaryPath(path));
        auto checker = MOLCodesignChecker::initWithBinaryPath(path, &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, codesign::kStatusNoAnchors);
        // The message must name the specific way the store is unsafe, and the error code is always
        // kStatusNoAnchors.
        EXPECT_NE(error->message.find(c.said), std::string::npos) << error->message;
        // The file-link case leaves linked.pem in the saved copy, so it is removed from the
        // restored store.
        ASSERT_EQ(run("rm -rf '" + anchors + "' && cp -a '" + saved + "' '" + anchors + "' && rm -f '" + anchors + "/linked.pem'"), 0);
        // Checks that the restored store trusts the program again before the next case runs.
        EXPECT_TRUE(MOLCodesignChecker::initWithBinaryPath(path));
    }
    // Removes the saved copy so the next test's store holds only its own files.
    run("rm -rf '" + saved + "'");
}

}  // namespace
}  // namespace telvo::testing
