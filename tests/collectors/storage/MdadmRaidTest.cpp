// A real RAID1 made with mdadm on two loop devices: it appears in the RAID collector with both
// members online, a member failed with "mdadm --fail" shows at the next scan, and the set is
// gone after "mdadm --stop". Needs the md driver and mdadm; skips loudly without them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "collectors/storage/RaidStatCollectorMac.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/registry/Registry.h"
#include "support/CommandOutput.h"

using namespace telvo;

namespace {

namespace stdfs = std::filesystem;

// Runs a shell command; its standard output, trimmed, and its exit status.
int run(const std::string& command, std::string* out = nullptr) {
    int status = 0;
    // Redirecting stderr into the captured text lets each ASSERT print the command's own error
    // message after its <<.
    std::string text = telvo::testing::commandOutput(command + " 2>&1", status);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (out) *out = text;
    // A command that did not exit normally reports -1, which no ASSERT_EQ(..., 0) accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MdadmRaidTest : public ::testing::Test {
protected:
    void SetUp() override {
        // "command -v" exits nonzero when mdadm is not on the PATH.
        if (run("command -v mdadm") != 0) GTEST_SKIP() << "SKIPPED LOUDLY: mdadm is not installed (scripts/install-deps.sh)";
        // The md driver may be a loadable module, so loading it is tried once with its own result
        // ignored; /proc/mdstat is then checked again.
        if (!stdfs::exists("/proc/mdstat")) run("modprobe md_mod");
        if (!stdfs::exists("/proc/mdstat"))
            GTEST_SKIP() << "SKIPPED LOUDLY: this kernel has no md driver (no /proc/mdstat, md_mod cannot be loaded)";
        // The process id keeps the image folder and the array name apart from other test processes
        // running at the same time.
        dir_ = stdfs::temp_directory_path() / ("telvo-md-" + std::to_string(getpid()));
        stdfs::create_directories(dir_);
        for (int i = 0; i < 2; ++i) {
            const std::string image = (dir_ / ("member" + std::to_string(i) + ".img")).string();
            ASSERT_EQ(run("truncate -s 24M " + image), 0);
            std::string loop;
            // --show prints the chosen loop device, which run trims and stores; TearDown detaches
            // each device recorded here, so a failure on the second member still frees the first.
            ASSERT_EQ(run("losetup --find --show " + image, &loop), 0) << loop;
            loops_.push_back(loop);
        }
        name_ = "/dev/md/telvo" + std::to_string(getpid());
        std::string out;
        // --run skips mdadm's confirmation prompt and --assume-clean skips the initial resync, so
        // both members start in sync rather than one rebuilding.
        ASSERT_EQ(run("mdadm --create " + name_ + " --run --level=1 --raid-devices=2 --metadata=1.2 --assume-clean " +
                          loops_[0] + " " + loops_[1],
                      &out),
                  0)
            << out;
        // Set only after a successful create, so TearDown never stops an array this test did not
        // make.
        created_ = true;
        std::string target;
        // The name under /dev/md is a symlink to the kernel's mdN node; that node's file name is
        // what the collector reports as the set's bsd.
        ASSERT_EQ(run("readlink -f " + name_, &target), 0);
        md_ = stdfs::path(target).filename().string();
    }
    void TearDown() override {
        // The collector is reset and queued work drained before the array is stopped, so no scan
        // is left pending against a set being removed.
        RaidStatCollectorMac::resetForTesting();
        dispatch::MainLoop::runUntilIdle();
        if (created_) run("mdadm --stop " + name_);
        for (const std::string& loop : loops_) {
            // Errors are ignored here, as a member may hold no superblock when setup stopped
            // early.
            run("mdadm --zero-superblock " + loop);
            run("losetup -d " + loop);
        }
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        if (!dir_.empty()) stdfs::remove_all(dir_, ec);
        registry::Registry::resetForTesting();
    }
    // Picks this test's array out of every listed set by its kernel name, so other md sets on the
    // machine do not matter; nullptr when it is not listed.
    std::shared_ptr<RaidStatCollectorItem> set(RaidStatCollectorMac& c) {
        for (const auto& item : c.items()) {
            auto raid = std::static_pointer_cast<RaidStatCollectorItem>(item);
            if (raid->bsd == md_) return raid;
        }
        return nullptr;
    }

    stdfs::path dir_;
    std::vector<std::string> loops_;
    std::string name_, md_;
    bool created_ = false;
};

}  // namespace

TEST_F(MdadmRaidTest, MirrorAppearsFailsAndStops) {
    // The registry is rebuilt first so the scan sees the newly created md device.
    registry::Registry::refreshShared();
    auto c = RaidStatCollectorMac::sharedRaidCollector();
    c->fetchDisks();
    auto mirror = set(*c);
    ASSERT_TRUE(mirror) << md_ << " is not listed";
    EXPECT_EQ(mirror->type, "raid1");
    ASSERT_EQ(mirror->members.size(), 2u);
    for (const auto& m : mirror->members) EXPECT_EQ(m->status, "Online") << m->bsd;

    std::string out;
    // Marks the second loop member faulty; the mirror keeps running on the first.
    ASSERT_EQ(run("mdadm " + name_ + " --fail " + loops_[1], &out), 0) << out;
    c->fetchDisks();
    mirror = set(*c);
    ASSERT_TRUE(mirror);
    EXPECT_EQ(mirror->status, "Degraded");
    ASSERT_EQ(mirror->members.size(), 2u);
    // loops_[1] was named second at create time and is expected at index 1.
    EXPECT_EQ(mirror->members[1]->status, "Failed");

    ASSERT_EQ(run("mdadm --stop " + name_, &out), 0) << out;
    // Cleared so TearDown does not try to stop the set a second time.
    created_ = false;
    registry::Registry::refreshShared();  // what the disk information collector does on the event
    c->fetchDisks();
    EXPECT_FALSE(set(*c)) << "the stopped set is removed";
}
