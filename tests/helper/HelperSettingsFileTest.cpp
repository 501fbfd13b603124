// The privileged helper's own settings file: read from root's file in the file-system root and
// applied to the service's settings; a file another user could have written, a link, or a value
// that is no number of seconds is ignored and logged, and without a file the limits are as shipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HelperFixture.h"
#include "HelperSettingsForTests.h"
#include "helper/HelperService.h"
#include "helper/HelperSettingsFile.h"
#include "platform/systemlog/SystemLog.h"

namespace telvo::helper {
namespace {

class HelperSettingsFileTest : public testing::HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "the settings file is believed only when it is root's";
        systemlog::setCaptureForTesting([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override {
        systemlog::setCaptureForTesting(nullptr);
        HelperFixture::TearDown();
    }
    bool logged(const std::string& part) const {
        for (const std::string& line : lines_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines_;
};

TEST_F(HelperSettingsFileTest, RootsFileSetsTheIntervalsAndAnyOtherIsIgnored) {
    // None: the limits as shipped.
    HelperService::Settings settings = HelperService::Settings::installed();
    EXPECT_EQ(settings.refusalInterval, RefusalLog::kInterval);
    EXPECT_EQ(settings.refusedListsWindow, HelperService::kRefusedListsWindow);

    ASSERT_TRUE(writeHelperSettings(root_, 0.0, 15.0));
    settings = HelperService::Settings::installed();
    EXPECT_EQ(settings.refusalInterval, 0);
    EXPECT_EQ(settings.refusedListsWindow, 15);
    EXPECT_TRUE(lines_.empty());

    const std::string path = host(HelperSettingsFile::kPath);
    // Believed only when root's and writable by root alone: any write bit of its group or of
    // others, or another owner, and it is ignored, whatever the rest of its mode.
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool believed;
    } cases[] = {
        {0600, 0, 0, true},    {0400, 0, 0, true},    {0640, 0, 1, true},     // readable by others at most
        {0620, 0, 0, false},   {0660, 0, 0, false},   {0660, 0, 1, false},    // writable by its group alone
        {0602, 0, 0, false},   {0606, 0, 0, false},   {0646, 0, 0, false},    // writable by others alone
        {0666, 0, 0, false},   {0622, 0, 0, false},                           // by both
        {0644, 1, 0, false},   {0600, 1, 1, false},   {0400, 1, 0, false},    // another user's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode 0" << std::oct << c.mode << std::dec << ", owner " << c.uid << ":"
                                          << c.gid);
        ASSERT_TRUE(writeHelperSettings(root_, 0.0, 0.0));
        ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const HelperSettingsFile file = HelperSettingsFile::read();
        EXPECT_EQ(file.refusalLogInterval.has_value(), c.believed);
        EXPECT_EQ(file.refusedListsWindow.has_value(), c.believed);
        EXPECT_EQ(logged("not a root-owned file that only root may write"), !c.believed);
        lines_.clear();
    }
    // A link to root's file: not followed.
    ASSERT_TRUE(writeHelperSettings(root_, 0.0, 0.0));
    std::filesystem::rename(path, path + ".real");
    std::filesystem::create_symlink(path + ".real", path);
    EXPECT_FALSE(HelperSettingsFile::read().refusalLogInterval);
    std::filesystem::remove(path);
    // Values that are no seconds: each ignored, the other kept.
    for (const double bad : {-1.0, 1e9}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(writeHelperSettings(root_, bad, 30.0));
        const HelperSettingsFile file = HelperSettingsFile::read();
        EXPECT_FALSE(file.refusalLogInterval);
        EXPECT_EQ(file.refusedListsWindow.value_or(-1), 30);
        EXPECT_TRUE(logged("Ignoring \"RefusalLogInterval\""));
    }
}

}  // namespace
}  // namespace telvo::helper
