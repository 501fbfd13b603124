// Shared set-up of the code-signature tests.
#include "codesign/CodesignFixture.h"

#include <unistd.h>

#include <atomic>

#include "platform/codesign/ElfSection.h"
#include "platform/codesign/Signer.h"
#include "platform/fs/Root.h"

namespace telvo::testing {

void CodesignFixture::SetUp() {
    // Without a working test PKI, no test in this fixture can sign anything.
    if (!pki().ok) GTEST_SKIP() << "no test PKI: " << pki().failure;
    // The static counter, together with the process id, gives each test in the run its own scratch
    // folder.
    static std::atomic<int> counter{0};
    scratch_ = "/scratch-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    // Paths such as scratch_ are relative to this root; hostPath turns them into real host paths.
    fs::setRootForTesting(pki().root);
    ASSERT_EQ(run("mkdir -p '" + hostPath(scratch_) + "'"), 0);
}

void CodesignFixture::TearDown() {
    // scratch_ is still empty when SetUp skipped before setting it.
    if (!scratch_.empty()) run("rm -rf '" + hostPath(scratch_) + "'");
    fs::setRootForTesting("");
}

std::string CodesignFixture::targetProgram() {
    return std::string(TELVO_BINARY_DIR) + "/tests/programs/codesign-target/codesign-target";
}

std::string CodesignFixture::signedCopy(const std::string& name, const std::string& leaf, const std::string& chain,
                                        const std::string& identifier, std::string* host) {
    const std::string path = scratch_ + "/" + name;
    // EXPECT rather than ASSERT, so a failed copy is recorded but the path is still returned.
    EXPECT_EQ(run("cp '" + targetProgram() + "' '" + hostPath(path) + "' && chmod 755 '" + hostPath(path) + "'"), 0);
    std::string why;
    // With an empty leaf and chain the copy stays unsigned, as the unsigned cases of the tests
    // rely on.
    EXPECT_TRUE(pki().signProgram(path, leaf, chain, identifier, why)) << why;
    if (host) *host = hostPath(path);
    return path;
}

}  // namespace telvo::testing
