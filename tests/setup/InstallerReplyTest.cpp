// The plug-in's installer gone while the helper's answer to "finish" is on its way: the answer
// finds nothing to work on and no reply is sent. A stand-in helper on the helper's service
// answers every command at once; the installer's reply queue is held while the installer goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "HelperFixture.h"
#include "platform/authorization/Authorization.h"
#include "platform/authorization/ScriptedBackend.h"
#include "platform/fs/Root.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Listener.h"
#include "setup/SetupBundleInstaller.h"

using namespace telvo;
using namespace telvo::testing;

namespace {

struct StandInHelper : xpc::ListenerDelegate {
    std::atomic<int> answered{0};
    bool shouldAcceptNewConnection(xpc::Listener&, const xpc::ConnectionPtr& connection) override {
        auto interface = std::make_shared<xpc::Interface>("InstallerHelperProtocol");
        interface->add({"processCommand:reply:", {xpc::ArgType::Data}, true,
                        [this](const ValueArray&, const xpc::Reply& reply) {
                            reply(Value(std::string()));  // the list ran
                            ++answered;
                        }});
        connection->setExportedInterface(interface);
        connection->resume();
        return true;
    }
};

// A gate on a queue: blocks it until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

using InstallerReplyTest = HelperFixture;

TEST_F(InstallerReplyTest, AFinishAnsweredAfterTheInstallerWentRunsNothingOfIt) {
    if (geteuid() != 0) GTEST_SKIP() << "the scripted authorization backend and the helper's service need root";
    // The user allows the helper's blessing (which finds no launcher here and is not needed).
    std::filesystem::create_directories(root_ + "/etc/telvo/authorization");
    ASSERT_EQ(::chmod((root_ + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_ + "/etc/telvo").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_ + "/etc/telvo/authorization").c_str(), 0755), 0);
    {
        FILE* policy = std::fopen((root_ + authorization::scripted::kPolicyPath).c_str(), "w");
        ASSERT_TRUE(policy);
        std::fprintf(policy, "%s allow\n", authorization::kSMRightBlessPrivilegedHelper);
        std::fclose(policy);
    }
    auto helper = std::make_shared<StandInHelper>();
    xpc::ListenerPtr listener = xpc::Listener::create(setup::kHelperLabel);
    listener->setDelegate(helper);
    ErrorPtr error = listener->resume();
    if (error) GTEST_SKIP() << "no stand-in helper: " << error->description();

    const std::string application = "/Users/tester/Downloads/Telvo Server.app";
    std::filesystem::create_directories(host(application + "/Contents/Resources/SetupBundle.bundle"));
    int expected = 0;
    {
        setup::SetupBundleInstaller counting;
        counting.bundle = application + "/Contents/Resources/SetupBundle.bundle";
        bool copied = false;
        expected = int(counting.installList(application, copied).size()) + 1;  // and "finish"
    }

    std::atomic<int> replies{0};
    auto gate = std::make_shared<Gate>();
    auto installer = std::make_unique<setup::SetupBundleInstaller>();
    installer->setExcludeAgent(true);
    installer->queue->async([gate] { gate->wait(); });
    installer->xpcInstallFromPath(application, [&replies](long) { ++replies; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (helper->answered.load() < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(helper->answered.load(), expected) << "the stand-in helper was not asked for the whole list";
    // The answer to "finish" reaches the installer's queue within moments; it waits behind the
    // gate while the installer goes (as when the agent starts a second install).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    dispatch::QueuePtr queue = installer->queue;
    installer.reset();
    gate->release();
    // Everything queued has run once a block queued now runs.
    auto done = std::make_shared<Gate>();
    queue->async([done] { done->release(); });
    done->wait();
    EXPECT_EQ(replies.load(), 0) << "a reply came from an installer that was gone";
    listener->invalidate();
}

}  // namespace
