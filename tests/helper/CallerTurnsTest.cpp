// The privileged helper's service in this process (root) against two real users at once: one
// opens a burst of connections from the maker's signed client, a copy of its own that it may
// write (so each check verifies the program in full), while the other sends a consented list.
// The listener spends its checks in turn by user: the other user's list waits for about one
// check of the first user's, not for the burst, and of the burst the helper holds the newest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HelperClient.h"
#include "SignedClient.h"
#include "codesign/TestPki.h"
#include "helper/HelperController.h"
#include "helper/HelperService.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/process/ProcessIdentity.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/PropertyList.h"
#include "support/TemporaryUser.h"
#include "support/TimeLimit.h"

namespace telvo::helper {
namespace {

using testing::TemporaryUser;
using testing::TestPki;

class CallerTurnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs as root and checks callers by process id";
        if (!pki().ok) GTEST_SKIP() << "no test PKI: " << pki().failure;
        root_ = pki().root;
        fs::setRootForTesting(root_);
        testing::runShell("chmod 755 '" + root_ + "' && mkdir -p '" + root_ + "/Users'");
        scratch_ = "/turns-scratch-" + std::to_string(getpid());
        testing::runShell("mkdir -p '" + root_ + scratch_ + "' && chmod 755 '" + root_ + scratch_ + "'");
        systemlog::setCaptureForTesting([](const std::string&) {});
        HelperController::sharedHelper().resetForTesting();
        platform::ProcessIdentity::setBundleIdentifier(HelperService::kLabel);
        HelperService::Settings settings;
        // An administrator consented for every caller: the test is about when a list is judged.
        settings.consent = [](const xpc::PeerCredentials&, const std::string&, std::string&) { return true; };
        service_ = std::make_shared<HelperService>(HelperController::sharedHelper(), settings);
        ErrorPtr error = service_->start();
        ASSERT_FALSE(error) << error->description();
    }
    void TearDown() override {
        if (!service_) return;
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
        testing::runShell("rm -rf '" + root_ + scratch_ + "' '" + root_ + "/Library'");
        fs::setRootForTesting("");
    }

    const TestPki& pki() const { return TestPki::shared(); }
    // The maker's signed client, copied for `user` and given to that user: theirs to write, so
    // its signature is verified in full at each check.
    std::string clientOf(const TemporaryUser& user) {
        const std::string path = signedClientCopy(root_, scratch_ + "/client-" + user.name(), "leaf", "devIdCA",
                                                  "com.kestro.TelvoServer");
        EXPECT_EQ(testing::runShell("chown " + user.name() + " '" + path + "'"), 0);
        return path;
    }
    std::unique_ptr<Client> start(const TemporaryUser& user, const std::string& program,
                                  const std::vector<std::string>& arguments) {
        auto client = std::make_unique<Client>(
            program, arguments,
            std::vector<std::string>{"TELVO_ROOT=" + root_, "HOME=" + root_ + "/Users/" + user.name()}, user.uid(),
            user.gid());
        EXPECT_TRUE(client->waitFor("ready\n")) << client->output();
        return client;
    }
    std::string listFile(const TemporaryUser& user, const ValueArray& list) {
        const std::string path = root_ + scratch_ + "/list-" + user.name() + ".plist";
        std::ofstream(path) << plist::serialize(Value(list));
        return path;
    }
    static Value step(const std::string& name, ValueDictionary keys = {}) {
        keys["command"] = Value(name);
        return Value(keys);
    }

    std::string root_, scratch_;
    std::shared_ptr<HelperService> service_;
};

double secondsSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// 200 connections of one user opened at once, and another user's list sent once 101 of them
// are connected: the list is answered within a second (it waited behind the whole burst, some
// 200 full checks, before the checks were taken in turn by user). The burst's newest connection
// is the one the helper took last.
TEST_F(CallerTurnsTest, OneUsersBurstOfConnectionsDelaysAnotherUsersListByAboutOneCheck) {
    TemporaryUser flooder("tvb", root_ + "/Users");
    TemporaryUser other("tvo", root_ + "/Users");
    ASSERT_TRUE(flooder.made() && other.made());
    const std::string programOfOther = clientOf(other);
    const std::string home = "/Users/" + other.name();
    const std::string listOfOther =
        listFile(other, {step("config", {{"log", Value(home + "/Library/Logs/Telvo Server/InstallerHelper")}}),
                         step("finish", {{"reply", Value(true)}})});
    // The other user's list alone first, for the figures.
    double alone = 0;
    {
        auto list = start(other, programOfOther, {listOfOther});
        const auto sent = std::chrono::steady_clock::now();
        list->send("go");
        ASSERT_TRUE(list->waitFor("done\n", 120)) << list->output();
        alone = secondsSince(sent);
        EXPECT_TRUE(list->has("reply 1 ''\n")) << list->output();
    }

    auto burst = start(flooder, clientOf(flooder), {"--burst", "200", "101"});
    auto list = start(other, programOfOther, {listOfOther});
    ASSERT_TRUE(burst && list);
    const auto began = std::chrono::steady_clock::now();
    burst->send("go");
    ASSERT_TRUE(burst->waitFor("opened 101\n", 120)) << burst->output();
    const double opened = secondsSince(began);
    const auto sent = std::chrono::steady_clock::now();
    list->send("go");
    const bool answered = list->waitFor("done\n", 120);
    const double latency = secondsSince(sent);
    ASSERT_TRUE(answered) << list->output();
    EXPECT_TRUE(list->has("reply 1 ''\n")) << list->output();
    EXPECT_LT(latency, 1.0) << "the other user's list waited behind the burst's checks";

    ASSERT_TRUE(burst->waitFor("done\n", 300)) << burst->output();
    const double took = secondsSince(began);
    // The newest of the burst is the flooding user's connection the helper holds.
    EXPECT_NE(burst->output().find(" last connected\n"), std::string::npos) << burst->output();
    const std::string counts = burst->output().substr(std::min(burst->output().find("burst "), burst->output().size()));
    std::cerr << "NOTE: 200 connections of one user opened at once (101 in " << opened << " s, all answered in " << took
              << " s: " << counts.substr(0, counts.find('\n')) << "); the other user's list was answered " << latency
              << " s after it was sent (" << alone << " s alone)\n";
}

}  // namespace
}  // namespace telvo::helper
