// What the trampoline's --place-policy puts in place as root: the policy built into it and
// itself at the fixed path, whatever policy file a user's bundle offers it. Run as root in a
// private mount namespace, with tmpfs over the folders it writes to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "platform/authorization/Authorization.h"
#include "platform/authorization/Trampoline.h"
#include "support/TimeLimit.h"

namespace telvo::authorization {
namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(TrampolinePlaceTest, TheBuiltInPolicyIsTheShippedOneWithFixedActionsAndPath) {
    const std::string policy = builtInPolicy();
    EXPECT_EQ(policy, readAll(std::string(TELVO_SOURCE_DIR) + "/programs/telvo-privileged-exec/com.kestro.telvoserver.policy"));
    EXPECT_NE(policy.find("<action id=\"com.kestro.telvoserver.admin\">"), std::string::npos);
    EXPECT_NE(policy.find("<action id=\"com.kestro.telvoserver.blesshelper\">"), std::string::npos);
    EXPECT_NE(policy.find("<action id=\"com.kestro.telvoserver.uninstall\">"), std::string::npos);
    // The prompts say what will happen.
    EXPECT_NE(policy.find("install Telvo Server.</message>"), std::string::npos);
    EXPECT_NE(policy.find("remove Telvo Server and its history.</message>"), std::string::npos);
    EXPECT_NE(policy.find(std::string(">") + kTrampolinePath + "</annotate>"), std::string::npos);
    // Every default asks for an administrator; none lets anybody through.
    size_t defaults = 0;
    for (size_t at = policy.find("<allow_"); at != std::string::npos; at = policy.find("<allow_", at + 1)) {
        const size_t value = policy.find('>', at) + 1;
        EXPECT_EQ(policy.compare(value, std::strlen("auth_admin_keep<"), "auth_admin_keep<"), 0) << policy.substr(at, 60);
        ++defaults;
    }
    EXPECT_EQ(defaults, 9u);
}

TEST(TrampolinePlaceTest, APolicyOfferedByTheBundleChangesNothingOfWhatIsPlaced) {
    if (geteuid() != 0) GTEST_SKIP() << "the trampoline places its files as root";
    if (telvo::testing::runShell("command -v unshare >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare(1) for a private mount namespace";
    const std::string trampoline = std::string(TELVO_BINARY_DIR) + "/programs/telvo-privileged-exec/telvo-privileged-exec";
    ASSERT_EQ(::access(trampoline.c_str(), X_OK), 0) << trampoline;
    char folder[] = "/tmp/telvo-place-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string work = folder;
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{work};

    // The user's policy: anyone may run anything through the trampoline, which is to be
    // placed where the user says.
    std::string evil = builtInPolicy();
    for (size_t at; (at = evil.find("auth_admin_keep")) != std::string::npos;) evil.replace(at, 15, "yes");
    const std::string chosen = work + "/chosen/telvo-privileged-exec";
    evil.replace(evil.find(kTrampolinePath), std::strlen(kTrampolinePath), chosen);
    std::ofstream(work + "/evil.policy") << evil;

    const std::string policy = kPolicyInstallPath, placed = kTrampolinePath;
    const std::string script =
        "set -e; mount -t tmpfs -o mode=755 none /usr/share; mount -t tmpfs -o mode=755 none /usr/libexec; "
        "T='" + trampoline + "'; W='" + work + "'; "
        // As a bundle's policy file would be handed over, then as the system asks.
        "\"$T\" --place-policy \"$W/evil.policy\" >\"$W/first.out\" 2>&1 || true; "
        "if [ -e '" + policy + "' ]; then cp '" + policy + "' \"$W/first.policy\"; fi; "
        "\"$T\" --place-policy >\"$W/second.out\" 2>&1; "
        "cp '" + policy + "' \"$W/placed.policy\"; "
        "stat -c '%a %u:%g' '" + placed + "' '" + policy + "' >\"$W/placed.stat\"; "
        "if cmp -s \"$T\" '" + placed + "'; then echo same >\"$W/placed.cmp\"; fi";
    const int status = telvo::testing::runShell(("unshare -m --propagation private sh -c \"" + [&] {
                                       std::string quoted;
                                       for (char c : script) {
                                           if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
                                           quoted += c;
                                       }
                                       return quoted;
                                   }() + "\" 2>&1"));
    ASSERT_EQ(status, 0) << readAll(work + "/first.out") << readAll(work + "/second.out");

    // The offered file placed nothing of its own, nor anything where it said.
    if (std::filesystem::exists(work + "/first.policy")) {
        EXPECT_EQ(readAll(work + "/first.policy"), builtInPolicy());
    }
    EXPECT_FALSE(std::filesystem::exists(chosen)) << readAll(work + "/first.out");
    EXPECT_FALSE(std::filesystem::exists(work + "/chosen"));
    // What is placed: the built-in policy and this very trampoline, root's.
    EXPECT_EQ(readAll(work + "/placed.policy"), builtInPolicy());
    EXPECT_EQ(readAll(work + "/placed.stat"), "755 0:0\n644 0:0\n");
    EXPECT_EQ(readAll(work + "/placed.cmp"), "same\n");
}

}  // namespace
}  // namespace telvo::authorization
