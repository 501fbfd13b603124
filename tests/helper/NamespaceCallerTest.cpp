// The privileged helper's service (in this process, as root) against a user who brings the
// maker's signed client into user and pid namespaces of the user's own: inside them the user
// may trace it and name it as the sender of their own messages. Such a caller is refused and
// logged, the credential handover changes nothing, and tracing an admitted client from a user
// namespace is denied by the kernel. The step every attack sends is the removal of a job file.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include "HelperClient.h"
#include "RefusalGate.h"
#include "SignedClient.h"
#include "codesign/TestPki.h"
#include "support/CommandOutput.h"
#include "helper/HelperController.h"
#include "helper/HelperService.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/process/ProcessIdentity.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/PropertyList.h"

namespace telvo::helper {
namespace {

using testing::TestPki;

constexpr const char* kVictim = "/Library/LaunchDaemons/com.kestro.telvoserver.plist";

class NamespaceCallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and checks callers by process id";
        if (!pki().ok) GTEST_SKIP() << "no test PKI: " << pki().failure;
        root_ = pki().root;
        fs::setRootForTesting(root_);
        std::random_device random;
        user_ = "tvu" + std::to_string(random() % 1000000);
        home_ = "/Users/" + user_;
        testing::run("chmod 755 '" + root_ + "' && mkdir -p '" + root_ + "/Users'");
        ASSERT_EQ(testing::run("useradd -m -d '" + root_ + home_ + "' " + user_ + " >/dev/null 2>&1"), 0);
        const passwd* pw = getpwnam(user_.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        if (testing::run("setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
                         " --clear-groups unshare -U -r -p -f true >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "this kernel does not let a user make a user and pid namespace (unshare -U -p failed)";
        scratch_ = "/namespace-scratch-" + std::to_string(getpid());
        testing::run("mkdir -p '" + root_ + scratch_ + "' && chmod 755 '" + root_ + scratch_ + "'");
        testing::run("mkdir -p '" + root_ + "/Library/LaunchDaemons' && echo job > '" + root_ + kVictim + "' && chmod 600 '" +
                     root_ + kVictim + "'");
        systemlog::setCaptureForTesting([this](const std::string& line) {
            gate_.hold(line);
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        });
        HelperController::sharedHelper().resetForTesting();
        platform::ProcessIdentity::setBundleIdentifier(HelperService::kLabel);
        HelperService::Settings settings;
        // Every refused connection's line, which the tests count (one a minute per user otherwise).
        settings.refusalInterval = 0;
        service_ = std::make_shared<HelperService>(HelperController::sharedHelper(), settings);
        ErrorPtr error = service_->start();
        ASSERT_FALSE(error) << error->description();
        good_ = signedClient("good", "leaf", "devIdCA");
        unsigned_ = signedClient("attacker", "", "");
    }
    void TearDown() override {
        if (!service_) {
            if (!user_.empty()) testing::run("userdel -r " + user_ + " >/dev/null 2>&1");
            fs::setRootForTesting("");
            return;
        }
        HelperController& helper = HelperController::sharedHelper();
        if (helper.listener) helper.listener->invalidate();
        if (const xpc::ConnectionPtr connection = helper.connection.load()) connection->invalidate();
        dispatch::MainLoop::runUntil([] { return false; }, 0.2);
        helper.listener.reset();
        helper.connection.store(nullptr);
        helper.resetForTesting();
        service_.reset();
        systemlog::setCaptureForTesting(nullptr);
        platform::ProcessIdentity::resetForTesting();
        testing::run("userdel -r " + user_ + " >/dev/null 2>&1");
        testing::run("rm -rf '" + root_ + home_ + "' '" + root_ + scratch_ + "' '" + root_ + "/Library'");
        fs::setRootForTesting("");
    }

    const TestPki& pki() const { return TestPki::shared(); }
    std::string signedClient(const std::string& name, const std::string& leaf, const std::string& chain) {
        return signedClientCopy(root_, scratch_ + "/" + name, leaf, chain, "com.kestro.TelvoServer");
    }
    // The list: the job file's removal, answered.
    std::string removalList() {
        ValueDictionary remove{{"command", Value("remove")}, {"file", Value(kVictim)}, {"reply", Value(true)}};
        const std::string path = root_ + scratch_ + "/list.plist";
        std::ofstream(path) << plist::serialize(Value(ValueArray{Value(remove)}));
        return path;
    }
    // The user's program, inside a user and pid namespace of the user's own when `flags` say so.
    std::unique_ptr<Client> asUser(const std::vector<std::string>& flags, const std::string& program,
                                   const std::vector<std::string>& arguments) {
        std::vector<std::string> all = flags;
        if (!flags.empty()) all.insert(all.end(), {"-f", "--kill-child", program});
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::make_unique<Client>(flags.empty() ? program : "/usr/bin/unshare", all,
                                        std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + home_}, uid_, gid_);
    }
    // The lines of the helper's log that hold both texts.
    size_t logged(const std::string& a, const std::string& b) {
        std::lock_guard<std::mutex> lock(logMutex_);
        size_t count = 0;
        for (const std::string& line : log_)
            if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++count;
        return count;
    }
    bool admitted() { return dispatch::MainLoop::runUntil([] { return HelperController::sharedHelper().connection.load() != nullptr; }, 60); }
    bool victimThere() const {
        struct stat st{};
        return ::lstat((root_ + kVictim).c_str(), &st) == 0;
    }
    // Whatever was queued runs on this thread before the file is looked at.
    static void settle() { dispatch::MainLoop::runUntil([] { return false; }, 0.5); }

    std::string root_, user_, home_, scratch_, good_, unsigned_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::shared_ptr<HelperService> service_;
    std::mutex logMutex_;
    RefusalGate gate_;
    std::vector<std::string> log_;
};

TEST_F(NamespaceCallerTest, TheSignedClientInTheUsersOwnNamespacesIsRefused) {
    // Unmapped, the client's /proc entries still belong to root; mapped, the user is root inside.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"-U", "-p"}, std::vector<std::string>{"-U", "-r", "-p"}}) {
        SCOPED_TRACE(flags.size() == 2 ? "unmapped" : "root mapped to the user");
        auto client = asUser(flags, good_, {removalList()});
        ASSERT_TRUE(client->waitFor("ready\n")) << client->output();
        client->send("go");
        ASSERT_TRUE(client->waitFor("done\n")) << client->output();
        EXPECT_TRUE(client->has("error 0 ")) << client->output();
        settle();
        EXPECT_TRUE(victimThere()) << "the step of a caller in the user's namespaces ran as root";
        EXPECT_TRUE(logged("Refused the connection", "another user namespace")) << client->output();
    }
    // The same signed client started by the user outside any namespace of theirs is admitted.
    EXPECT_FALSE(HelperController::sharedHelper().connection.load());
    auto client = asUser({}, good_, {removalList()});
    ASSERT_TRUE(client->waitFor("ready\n")) << client->output();
    client->send("go");
    EXPECT_TRUE(admitted()) << client->output();
}

TEST_F(NamespaceCallerTest, TheCredentialHandoverInsideTheUsersNamespacesIsRefused) {
    // The attacker connects, forks and executes the signed client on that connection, then
    // sends the removal naming the signed client as its sender.
    const std::string go = root_ + scratch_ + "/go";
    gate_.close();
    auto attacker = asUser({"-U", "-r", "-p"}, unsigned_, {"--attack", "handover", go, good_, removalList()});
    // Its own connection is refused first; the listener waits there.
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return gate_.held(); }, 60)) << attacker->output();
    std::ofstream(go) << "";
    ASSERT_TRUE(attacker->waitFor("ready\n")) << attacker->output();
    gate_.open();
    // Then the signed client's connection, the second refused.
    ASSERT_TRUE(dispatch::MainLoop::runUntil([&] { return logged("Refused the connection", "another user namespace") >= 2; }, 60))
        << attacker->output();
    std::ofstream(go + ".2") << "";
    ASSERT_TRUE(attacker->waitFor("closed\n") || attacker->has("answered") || attacker->has("timed out"))
        << attacker->output();
    // The kernel let the user name the signed client as the sender: the attack was real.
    EXPECT_TRUE(attacker->has("forge ok")) << attacker->output();
    EXPECT_FALSE(attacker->has("answered")) << attacker->output();
    settle();
    EXPECT_TRUE(victimThere()) << "the handed-over step ran as root\n" << attacker->output();
    EXPECT_FALSE(HelperController::sharedHelper().connection.load()) << "a connection from the user's namespaces is held";
}

TEST_F(NamespaceCallerTest, TracingAnAdmittedClientFromAUserNamespaceIsDenied) {
    auto client = asUser({}, good_, {removalList()});
    ASSERT_TRUE(client->waitFor("ready\n")) << client->output();
    // As root of a user namespace of their own, the user tries to trace the client they started.
    const std::string traced =
        testing::commandOutput("timeout -k 5 60 setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
                               " --clear-groups unshare -U -r strace -qq -e trace=none -p " + std::to_string(client->pid()) +
                               " 2>&1 </dev/null; echo status=$?");
    EXPECT_NE(traced.find("Operation not permitted"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("status=0"), std::string::npos) << traced;
    // The client goes on, untraced, and is admitted.
    std::ifstream status("/proc/" + std::to_string(client->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            EXPECT_EQ(line, "TracerPid:\t0");
        }
    }
    client->send("go");
    EXPECT_TRUE(admitted()) << client->output();
}

}  // namespace
}  // namespace telvo::helper
