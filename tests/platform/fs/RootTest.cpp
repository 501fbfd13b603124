/*
 * Tests the mapping between the program's logical paths and host paths under a configurable root
 * folder, together with the file helpers built on it. Each test runs with a fresh temporary folder
 * as the testing root and a fixed home of /home/tester. resolve places absolute paths under that
 * root and normalizes "." and "..". "~" is expanded to the home folder and not placed under the
 * root, and logicalPath maps host paths back. The helpers (readFile, writeFileAtomically,
 * createDirectories and the rest) take logical paths, so every file they touch lands inside the
 * temporary folder. TearDown clears both overrides and restores HOME exactly as it was.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/fs/Root.h"
#include "platform/values/PropertyList.h"

namespace fs = telvo::fs;

namespace {

class RootTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/telvo-root-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // From here on, every absolute logical path a test uses resolves inside this folder.
        fs::setRootForTesting(folder_);
        // HOME is saved together with whether it was set at all, so TearDown can unset it again
        // instead of setting it to an empty string.
        const char* home = std::getenv("HOME");
        savedHome_ = home ? home : "";
        hadHome_ = home != nullptr;
        setenv("HOME", "/home/tester", 1);
        // The HOME variable and the testing home are both set, so expansion gives /home/tester
        // whichever of them is consulted.
        fs::setHomeForTesting("/home/tester");
    }
    void TearDown() override {
        // Empty strings clear the overrides; root() then falls back to TELVO_ROOT or "/", as
        // RootFromEnvironmentAndDefault shows.
        fs::setRootForTesting("");
        fs::setHomeForTesting("");
        if (hadHome_) setenv("HOME", savedHome_.c_str(), 1);
        else unsetenv("HOME");
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
    std::string savedHome_;
    bool hadHome_ = false;
};

}  // namespace

// For example, "/Library/./Logs/../Preferences/x.plist" normalizes to
// "/Library/Preferences/x.plist" before the root is prefixed. "~other", relative and empty paths
// pass through untouched, and a trailing slash is kept.
TEST_F(RootTest, ResolutionCases) {
    const std::string r = folder_;
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/Library/Logs/TelvoServer.log", r + "/Library/Logs/TelvoServer.log"},
        {"/tmp/tvs3.socket", r + "/tmp/tvs3.socket"},
        {"/Library/Application Support/Telvo Server/", r + "/Library/Application Support/Telvo Server/"},
        {"/", r + "/"},
        {"//Library//Preferences", r + "/Library/Preferences"},
        {"/Library/./Logs/../Preferences/x.plist", r + "/Library/Preferences/x.plist"},
        // ".." never climbs out of the root.
        {"/../../etc/passwd", r + "/etc/passwd"},
        {"~/Library/Logs/Telvo Server/SetupBundle", "/home/tester/Library/Logs/Telvo Server/SetupBundle"},
        {"~", "/home/tester"},
        {"~other/x", "~other/x"},
        {"relative/path", "relative/path"},
        {"", ""},
        // A path resolved before is not moved again.
        {r + "/Library/x", r + "/Library/x"},
        {r + "/../x", r + "/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::resolve(c.path), c.expected) << c.path;
}

// Root run with a user's environment ("sudo -E") takes its own home folder, not the user's.
TEST_F(RootTest, RootsHomeFolderIsItsAccountsWhateverHomeSays) {
    // The account lookup applies only to root, so the test is skipped for any other user.
    if (geteuid() != 0) GTEST_SKIP() << "the rule is root's";
    fs::setHomeForTesting("");
    struct passwd* pw = getpwuid(0);
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    ASSERT_NE(home, "/home/tester");
    EXPECT_EQ(fs::expandTilde("~"), home);
    // When root's home is "/", the expected text drops it to avoid "//Library/Logs"; with "/root"
    // it is "/root/Library/Logs". The home is not placed under the testing root.
    EXPECT_EQ(fs::resolve("~/Library/Logs"), (home == "/" ? "" : home) + "/Library/Logs");
    fs::setHomeForTesting("/home/tester");
}

TEST_F(RootTest, RootFromEnvironmentAndDefault) {
    // The testing root is cleared so that TELVO_ROOT and the default decide.
    fs::setRootForTesting("");
    const char* saved = std::getenv("TELVO_ROOT");
    std::string savedValue = saved ? saved : "";
    unsetenv("TELVO_ROOT");
    EXPECT_EQ(fs::root(), "/");
    EXPECT_EQ(fs::resolve("/Library/x"), "/Library/x");
    setenv("TELVO_ROOT", "/srv/telvo/", 1);
    // The trailing slash of "/srv/telvo/" is trimmed, so resolve joins without doubling it.
    EXPECT_EQ(fs::root(), "/srv/telvo");
    EXPECT_EQ(fs::resolve("/tmp/tvs3.socket"), "/srv/telvo/tmp/tvs3.socket");
    // The testing root wins over the environment.
    fs::setRootForTesting(folder_ + "/");
    EXPECT_EQ(fs::root(), folder_);
    // TELVO_ROOT is restored here; TearDown clears the testing root.
    if (saved) setenv("TELVO_ROOT", savedValue.c_str(), 1);
    else unsetenv("TELVO_ROOT");
}

TEST_F(RootTest, FileHelpersWorkUnderTheRoot) {
    EXPECT_FALSE(fs::exists("/Library/Preferences"));
    ASSERT_TRUE(fs::createDirectories("/Library/Preferences", 0750));
    EXPECT_TRUE(fs::isDirectory("/Library/Preferences"));
    EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/Library/Preferences"));
    EXPECT_TRUE(fs::createDirectories("/Library/Preferences"));  // existing is fine

    ASSERT_TRUE(fs::writeFileAtomically("/Library/Preferences/a.txt", "first", 0600));
    // The length is passed explicitly, so the embedded NUL is written and read back as part of the
    // seven bytes.
    ASSERT_TRUE(fs::writeFileAtomically("/Library/Preferences/a.txt", std::string("sec\0ond", 7)));
    std::string contents;
    ASSERT_TRUE(fs::readFile("/Library/Preferences/a.txt", contents));
    EXPECT_EQ(contents, std::string("sec\0ond", 7));
    struct stat st {};
    ASSERT_EQ(stat((folder_ + "/Library/Preferences/a.txt").c_str(), &st), 0);
    // The replacement written without a mode has 0644, not the 0600 of the first write.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary file is left beside it.
    int files = 0;
    // Only a.txt is counted, so nothing the atomic write made on its way remains.
    for (auto& e : std::filesystem::directory_iterator(folder_ + "/Library/Preferences")) (void)e, ++files;
    EXPECT_EQ(files, 1);

    EXPECT_FALSE(fs::isDirectory("/Library/Preferences/a.txt"));
    // A regular file in the middle of the path makes creation fail.
    EXPECT_FALSE(fs::createDirectories("/Library/Preferences/a.txt/sub"));
    ASSERT_TRUE(fs::removeFile("/Library/Preferences/a.txt"));
    EXPECT_FALSE(fs::removeFile("/Library/Preferences/a.txt"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::readFile("/Library/Preferences/a.txt", contents));
    EXPECT_EQ(errno, ENOENT);
    // A failed read leaves contents empty even though it held the earlier text.
    EXPECT_TRUE(contents.empty());
    // Writing into a missing folder fails and creates nothing.
    EXPECT_FALSE(fs::writeFileAtomically("/missing/b.txt", "x"));
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/missing"));
}

// A FIFO (also behind a link), a device, a folder or a file past the limit is refused at once,
// with its own errno, without blocking and without reading it whole.
TEST_F(RootTest, ReadingRefusesWhatIsNoRegularFileOrTooLargeWithoutBlocking) {
    ASSERT_EQ(::mkfifo((folder_ + "/fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink(folder_ + "/fifo", folder_ + "/link-to-fifo");
    std::filesystem::create_directories(folder_ + "/folder");
    {
        int f = ::open((folder_ + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        // ftruncate makes the file 2 GiB long without writing data, so only a size check can
        // refuse it quickly.
        ASSERT_EQ(::ftruncate(f, off_t(2) << 30), 0);  // 2 GiB of nothing
        ::close(f);
    }
    {
        int f = ::open((folder_ + "/small").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::write(f, "0123456789", 10), 10);
        ::close(f);
    }
    struct Case {
        const char* path;
        size_t limit;
        int err;
    };
    // "/small" holds 10 bytes: a limit of 9 is refused with EFBIG and a limit of 10 is accepted,
    // so a file exactly at the limit is read.
    const Case cases[] = {
        {"/fifo", fs::kReadFileLimit, EINVAL},     {"/link-to-fifo", fs::kReadFileLimit, EINVAL},
        {"/folder", fs::kReadFileLimit, EISDIR},   {"/sparse", fs::kReadFileLimit, EFBIG},
        {"/small", 9, EFBIG},                      {"/small", 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The read runs on another thread so that an open blocking on the FIFO shows up as the
        // 5-second timeout instead of hanging the test.
        auto reading = std::async(std::launch::async, [&] {
            std::string contents;
            bool ok = fs::readFile(c.path, contents, c.limit);
            // errno is taken on the reading thread right after the call, before anything else can
            // change it.
            return std::make_pair(ok ? 0 : errno, contents.size());
        });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Let the blocked open go, so that the test ends with its failure.
            int w = ::open((folder_ + "/fifo").c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "the read blocked";
            reading.wait();
            if (w >= 0) ::close(w);
            continue;
        }
        auto [err, size] = reading.get();
        EXPECT_EQ(err, c.err);
        // Every refused read leaves contents empty.
        EXPECT_EQ(size, c.err ? 0u : 10u);
    }
    // Property lists tell why.
    telvo::ErrorPtr error;
    // plist::readFile takes logical paths too, so "/fifo" is the FIFO inside the testing root.
    telvo::plist::readFile("/fifo", &error);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("/fifo: it is no regular file"), std::string::npos) << error->message;
    telvo::plist::readFile("/sparse", &error);
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("is larger than 16777216 bytes"), std::string::npos) << error->message;
}

// r + "-other" shares the root's text but lies outside it, so containment is judged by path
// component, not by string prefix. Unlike resolve, which clamps "..", a host path that climbs out
// is refused.
TEST_F(RootTest, HostPathsMapBackToLogicalPathsAndOutsideTheRootIsRefused) {
    const std::string r = folder_;
    struct Case {
        std::string host;
        bool ok;
        std::string logical;
    } cases[] = {
        {r + "/Applications/Telvo Server.app/Contents/Resources", true, "/Applications/Telvo Server.app/Contents/Resources"},
        {r, true, "/"},
        {r + "/", true, "/"},
        {r + "//Library/./x/../Logs", true, "/Library/Logs"},
        {r + "-other/Library", false, ""},
        {r + "/../etc/passwd", false, ""},
        {"/etc/passwd", false, ""},
        {"relative/path", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // Starting from "stale" shows that a refusal clears the output to an empty string.
        std::string logical = "stale";
        EXPECT_EQ(fs::logicalPath(c.host, logical), c.ok) << c.host;
        EXPECT_EQ(logical, c.logical) << c.host;
        if (c.ok) {
            // A mapped path resolves back to the same host path it came from.
            EXPECT_EQ(fs::resolve(logical), fs::resolve(c.host)) << c.host;
        }
    }
    // With the testing root cleared, the test expects "/" as the root, so the path is only
    // normalized: "/usr//bin/../lib" becomes "/usr/lib".
    fs::setRootForTesting("");
    std::string logical;
    EXPECT_TRUE(fs::logicalPath("/usr//bin/../lib", logical));
    EXPECT_EQ(logical, "/usr/lib");
}

TEST_F(RootTest, AttributeNamesLiveInTheUserNamespace) {
    // A bare name gets the "user." prefix; a name already in that namespace is left as it is.
    EXPECT_EQ(fs::systemAttributeName("com.apple.quarantine"), "user.com.apple.quarantine");
    EXPECT_EQ(fs::systemAttributeName("user.lumberjack.log.archived"), "user.lumberjack.log.archived");
}
