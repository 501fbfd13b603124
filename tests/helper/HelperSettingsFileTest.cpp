// The privileged helper's own settings file: read from root's file in the file-system root and
// applied to the service's settings; a file another user could have written, a link, or a value
// that is no number of seconds is ignored and logged, and without a file the limits are as shipped.
#include <gtest/gtest.h>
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
    // Writable by others, or another user's: not believed.
    for (const char* change : {"mode", "owner"}) {
        SCOPED_TRACE(change);
        ASSERT_TRUE(writeHelperSettings(root_, 0.0, 0.0));
        if (std::string(change) == "mode") ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        else ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
        const HelperSettingsFile file = HelperSettingsFile::read();
        EXPECT_FALSE(file.refusalLogInterval || file.refusedListsWindow);
        EXPECT_TRUE(logged("not a root-owned file that only root may write"));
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
