// The process check against what a user controls in every process they start: a signed
// program run by a real user inside namespaces of that user's own, and a signed program started
// with variables that have its libraries load the user's code or configuration, or on a
// file-system root of the user's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codesign/ChildProcess.h"
#include "codesign/CodesignFixture.h"
#include "codesign/MOLCodesignChecker.h"
#include "platform/codesign/Status.h"

namespace telvo::testing {
namespace {

class ProcessCallerTest : public CodesignFixture {
protected:
    void SetUp() override {
        CodesignFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "checks by process id open /proc/<pid>/map_files, which needs root";
        signedCopy("agent", "leaf", "devIdCA", "com.kestro.TelvoServerAgent", &program_);
        // The test user reaches the program under the root.
        ASSERT_EQ(run("chmod 711 '" + pki().root + "' && chmod 755 '" + hostPath(scratch_) + "'"), 0);
    }
    void TearDown() override {
        if (!user_.empty()) run("userdel -r " + user_ + " >/dev/null 2>&1");
        CodesignFixture::TearDown();
    }
    // A user of the test's own ("useradd"), made once per test.
    void makeUser() {
        std::random_device random;
        user_ = "tvn" + std::to_string(random() % 1000000);
        ASSERT_EQ(run("useradd -M -d /nonexistent " + user_ + " >/dev/null 2>&1"), 0);
        const passwd* pw = getpwnam(user_.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    // The checker's verdict on a process: empty when admitted, else the error's text.
    static std::string verdict(pid_t pid) {
        ErrorPtr error;
        auto checker = MOLCodesignChecker::initWithPID(pid, &error);
        if (!error && checker) return std::string();
        return error ? error->description() : std::string("no checker");
    }
    // The one child of a process (what unshare -f started); -1 when there is none.
    static pid_t onlyChild(pid_t parent) {
        std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
        long pid = -1;
        in >> pid;
        return pid_t(pid);
    }

    std::string program_, user_;
    uid_t uid_ = uid_t(-1);
    gid_t gid_ = gid_t(-1);
};

TEST_F(ProcessCallerTest, ASignedProgramInAnotherUserOrPidNamespaceIsRefused) {
    makeUser();
    // Whether this machine lets a user make a user namespace at all.
    if (run("setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
            " --clear-groups unshare -U -f true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this kernel does not let a user make a user namespace (unshare -U failed)";
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        bool asUser;
        std::string reason;  // empty: admitted
    } cases[] = {
        {"the user's process, no namespace", {}, true, ""},
        {"in a user namespace of the user's", {"-U"}, true, "another user namespace"},
        {"in a user and pid namespace of the user's", {"-U", "-p"}, true, "another user namespace"},
        {"as root in the user namespace (root mapped to the user)", {"-U", "-r"}, true, "another user namespace"},
        {"in a pid namespace of its own", {"-p"}, false, "another pid namespace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = c.flags;
        arguments.insert(arguments.end(), {"-f", "--kill-child", program_});
        ChildProcess unshare("/usr/bin/unshare", arguments, {}, c.asUser ? uid_ : uid_t(-1), c.asUser ? gid_ : gid_t(-1));
        ASSERT_TRUE(unshare.waitForOutput("ready\n")) << unshare.output();
        const pid_t signedProgram = onlyChild(unshare.pid());
        ASSERT_GT(signedProgram, 0);
        const std::string said = verdict(signedProgram);
        if (c.reason.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.reason), std::string::npos) << said;
            EXPECT_NE(said.find(std::to_string(codesign::kStatusGuestInvalid)), std::string::npos) << said;
        }
    }
}

TEST_F(ProcessCallerTest, ASignedProgramStartedWithALoaderVariableIsRefused) {
    // The test program does not start clean: what it was started with stays in its environ.
    for (const char* entry : {"OPENSSL_CONF=/tmp/openssl.cnf", "OPENSSL_MODULES=/tmp", "QT_PLUGIN_PATH=/tmp",
                              "QT_STYLE_OVERRIDE=payload", "QT_IM_MODULE=payload", "QT_QPA_PLATFORMTHEME=payload",
                              "GCONV_PATH=/tmp", "GIO_EXTRA_MODULES=/tmp", "GTK_MODULES=payload", "LD_BIND_NOW=1"}) {
        SCOPED_TRACE(entry);
        ChildProcess child(program_, {}, {entry});
        ASSERT_TRUE(child.waitForOutput("ready\n"));
        const std::string said = verdict(child.pid());
        const std::string name = std::string(entry).substr(0, std::string(entry).find('='));
        EXPECT_NE(said.find("the process was started with " + name), std::string::npos) << said;
    }
    // Another file-system root: the program would trust the anchors and plug-ins found there.
    ChildProcess elsewhere(program_, {}, {"TELVO_ROOT=" + hostPath(scratch_)}, uid_t(-1), gid_t(-1), {"TELVO_ROOT="});
    ASSERT_TRUE(elsewhere.waitForOutput("ready\n"));
    EXPECT_NE(verdict(elsewhere.pid()).find("the process runs on another file-system root"), std::string::npos);
    // What a session needs, on the checker's own root, is no reason to refuse.
    ChildProcess session(program_, {}, {"QT_QPA_PLATFORM=offscreen", "LANG=C.UTF-8", "DISPLAY=:0", "TELVO_ROOT=" + pki().root + "/"},
                         uid_t(-1), gid_t(-1), {"TELVO_ROOT="});
    ASSERT_TRUE(session.waitForOutput("ready\n"));
    EXPECT_EQ(verdict(session.pid()), "");
}

}  // namespace
}  // namespace telvo::testing
