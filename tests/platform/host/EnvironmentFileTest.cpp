// Environment-style files as systemd writes them ("/etc/machine-info"), and the computer name
// read from one under the test's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/Root.h"
#include "platform/host/ComputerName.h"
#include "platform/host/EnvironmentFile.h"

using namespace telvo;

TEST(EnvironmentFileTest, QuotingEscapesCommentsAndContinuations) {
    struct Case {
        const char* text;
        const char* value;  // of KEY; null: KEY is not set
    } cases[] = {
        {"KEY=plain", "plain"},
        {"KEY=two words  \n", "two words"},
        {"  KEY = spaced", "spaced"},
        {"KEY=\"Anna's \\\"Mac\\\" for \\$5 and \\`x\\` \\\\ \\n\"", "Anna's \"Mac\" for $5 and `x` \\ \\n"},
        {"KEY='single \"quoted\" \\n $x'", "single \"quoted\" \\n $x"},
        {"KEY=\"joined\"'parts'", "joinedparts"},
        {"KEY=esc\\ aped\\\\", "esc aped\\"},
        {"KEY=\"first \\\nsecond\"", "first second"},
        {"KEY=unquoted\\\ncontinued", "unquotedcontinued"},
        {"KEY=\"  inner blanks kept  \"  ", "  inner blanks kept  "},
        {"KEY=", ""},
        {"KEY=first\nKEY=second", "second"},
        {"# KEY=commented\n; KEY=also", nullptr},
        {"#comment continued \\\nKEY=still the comment", nullptr},
        {"KEY without an equals sign\nOTHER=1", nullptr},
        {"KEY=Ünïcødé Mac", "Ünïcødé Mac"},
        {"KEY=crlf\r\nOTHER=1\r\n", "crlf"},
        // The file's end inside a value: what was read so far, as systemd keeps it.
        {"KEY=\"Kitchen Mac", "Kitchen Mac"},
        {"KEY='Kitchen Mac", "Kitchen Mac"},
        {"KEY=\"Kitchen Mac  \n", "Kitchen Mac  \n"},
        {"KEY='open\nOTHER=1", "open\nOTHER=1"},
        {"KEY=\"dropped \\", "dropped "},
        {"KEY='kept \\", "kept \\"},
        {"KEY=dropped\\", "dropped"},
        {"KEY=blanks before  \\", "blanks before  "},
        {"KEY=blanks before  \\\n\n", "blanks before  "},
        {"KEY=\"", ""},
    };
    for (const auto& c : cases) {
        auto values = host::parseEnvironmentFile(c.text);
        auto it = values.find("KEY");
        if (!c.value) {
            // A key that is not set is checked against end(), never read.
            EXPECT_EQ(it, values.end()) << c.text;
            continue;
        }
        // ASSERT ends the test here, so it->second is never read from end().
        ASSERT_NE(it, values.end()) << c.text;
        EXPECT_EQ(it->second, c.value) << c.text;
    }
    // The whole map is checked: the commented C is absent, and quotes are stripped from B and D.
    auto values = host::parseEnvironmentFile("A=1\nB=\"2\"\n# C=3\nD='4'");
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}, {"D", "4"}}));
}

TEST(EnvironmentFileTest, PrettyHostNameFromMachineInfoUnderTheRoot) {
    char pattern[] = "/tmp/telvo-machine-info-XXXXXX";
    const std::string root = mkdtemp(pattern);
    // prettyHostName reads etc/machine-info under this temporary folder. The root is reset before
    // the folder is removed.
    fs::setRootForTesting(root);
    EXPECT_EQ(host::prettyHostName(), std::nullopt) << "no file";
    std::filesystem::create_directories(root + "/etc");
    // The temporary stream truncates the file and closes at the end of the statement, so each
    // later read sees the whole new text.
    const auto write = [&](const std::string& text) { std::ofstream(root + "/etc/machine-info") << text; };
    write("PRETTY_HOSTNAME=\"Lab \\\"B\\\"\"\nICON_NAME=computer-desktop\n");
    EXPECT_EQ(host::prettyHostName(), std::optional<std::string>("Lab \"B\""));
    // With a pretty name set, computerName gives that same name.
    EXPECT_EQ(host::computerName(), std::optional<std::string>("Lab \"B\""));
    write("ICON_NAME=computer-desktop\nPRETTY_HOSTNAME=\"Kitchen Mac");
    EXPECT_EQ(host::prettyHostName(), std::optional<std::string>("Kitchen Mac")) << "quote open at the end";
    write("ICON_NAME=computer-desktop\n");
    EXPECT_EQ(host::prettyHostName(), std::nullopt) << "no such key";
    // An empty value counts as no name, the same as a missing key.
    write("PRETTY_HOSTNAME=\n");
    EXPECT_EQ(host::prettyHostName(), std::nullopt) << "empty";
    fs::setRootForTesting("");
    std::filesystem::remove_all(root);
}
