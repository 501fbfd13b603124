// The rolling file logger: lines, rolling by size, age, deletion and renaming, explicit rolls,
// the count of kept files and taking up a file again after a restart.
#include <regex>
#include <set>
#include "LoggingTestSupport.h"
#include "foundation/logging/DDLogFileFormatterDefault.h"
#include "platform/dispatch/MainLoop.h"
#include "support/TimeLimit.h"

namespace telvo::logtest {
namespace {

// 2024-03-05 07:09:00 UTC
constexpr double kMarch5 = 1709622540.0;

// Each logger writes under "/Logs", and the files are read back through the fixture's host()
// mapping.
class DDFileLoggerTest : public LoggingTest {
protected:
    // The plain formatter leaves each line as the bare message plus "\n", which lets tests compare
    // whole file contents. settle runs before the logger is returned, so settings made here are in
    // place before the first record.
    std::shared_ptr<DDFileLogger> makeLogger(bool plain = true) {
        auto manager = std::make_shared<DDLogFileManagerDefault>("/Logs");
        auto logger = std::make_shared<DDFileLogger>(manager);
        if (plain) logger->setLogFormatter(std::make_shared<PlainFormatter>());
        settle(logger);
        return logger;
    }
    // Waits until every setting queued so far has reached the logger.
    void settle(const std::shared_ptr<DDFileLogger>& logger) { (void)logger->maximumFileSize(); }

    // Only names that end in ".log" count, so a file renamed to moved.txt is left out. The length
    // check keeps a bare ".log" out as well.
    std::vector<std::string> logFiles() {
        std::vector<std::string> names;
        for (auto& name : listDirectory(host("/Logs"))) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) names.push_back(name);
        }
        return names;
    }
    std::string contents(const std::string& name) { return readHostFile(host("/Logs/" + name)); }
    bool archived(const std::string& name) { return DDLogFileInfo("/Logs/" + name).isArchived(); }
    // A fresh manager's sorted list has the newest file first. The result is an empty string when
    // no log file exists.
    std::string currentName() {
        auto names = std::make_shared<DDLogFileManagerDefault>("/Logs")->sortedLogFileNames();
        return names.empty() ? std::string() : names.front();
    }
};

TEST_F(DDFileLoggerTest, WritesLinesWithLocalTimeStamps) {
    auto logger = makeLogger(false);
    EXPECT_EQ(logger->loggerName(), "cocoa.lumberjack.fileLogger");
    EXPECT_EQ(logger->loggerQueue()->label(), "cocoa.lumberjack.fileLogger");
    // The defaults are 1 MiB per file and a rolling age of one day in seconds.
    EXPECT_EQ(logger->maximumFileSize(), 1048576u);
    EXPECT_EQ(logger->rollingFrequency(), 86400.0);
    deliver(logger, "first line");
    deliver(logger, "second line\n");
    deliver(logger, "");
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    std::string text = contents(files[0]);
    // Each line is a date and time with milliseconds, two spaces, then the message. A message that
    // already ends in "\n" gets no second newline, and an empty message still produces a line.
    std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  first line\n)"
                    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  second line\n)"
                    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  \n)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    // The time stamp is the record's, in local time.
    DDLogFileFormatterDefault formatter;
    // Characters 0 to 18 are the date and time. substr(23) skips the four characters ":mmm",
    // leaving the two spaces and the message.
    DDLogMessage message("m", 31, 4, 0, "f", "g", 1, std::any(), 0);
    time_t t = time_t(message.timestamp());
    struct tm tm {};
    localtime_r(&t, &tm);
    char expected[64];
    std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S", &tm);
    EXPECT_EQ(formatter.formatLogMessage(message)->substr(0, 19), expected);
    EXPECT_EQ(formatter.formatLogMessage(message)->substr(23), "  m");
}

TEST_F(DDFileLoggerTest, LoggingFarPastTheMaximumKeepsSevenArchivedFilesAndTheCurrentOne) {
    // The virtual clock is fixed, so every file carries the same minute and the names differ only
    // in their " N" suffix.
    platform::Clock::useVirtual(kMarch5);
    auto manager = std::make_shared<DDLogFileManagerDefault>("/Library/Logs/Telvo Server/SetupBundle");
    auto logger = std::make_shared<DDFileLogger>(manager);
    // The system's setup, with a small size.
    logger->setRollingFrequency(315360000);
    logger->logFileManager()->setMaximumNumberOfLogFiles(7);
    logger->setMaximumFileSize(1000);
    DDLog::addLogger(logger);
    const int kRecords = 610;  // 15 records fill a file: the last file stays open
    // 610 records at 15 per file make 40 full files and a current one holding 10 records, which
    // stays below the limit and is not archived.
    for (int i = 0; i < kRecords; ++i) DDLogInfo("record %05d %s", i, "with some text to fill the line");
    // flushLog waits until the queued records are written, before the directory is listed.
    DDLog::flushLog();

    std::string dir = host("/Library/Logs/Telvo Server/SetupBundle");
    auto names = listDirectory(dir);
    ASSERT_EQ(names.size(), 8u);
    // Only suffixes 2 to 9 match, yet 41 files were made, so the name of a deleted file must be
    // reused for a later one.
    std::regex nameForm(kAppName + R"( 2024-03-05 07-09( [2-9])?\.log)");
    std::set<std::string> suffixes;
    for (auto& name : names) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(name, match, nameForm)) << name;
        suffixes.insert(match[1]);
    }
    EXPECT_TRUE(suffixes.count(" 2") && suffixes.count(" 3"));

    auto sorted = manager->sortedLogFileNames();
    ASSERT_EQ(sorted.size(), 8u);
    std::regex lineForm(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d:\d{3}  record (\d{5}) with some text to fill the line)");
    // Oldest first, every line a whole record, the records in order with none missing
    // between the first kept and the last logged.
    int expectedNext = -1;
    // The sorted list is newest first, so iterating in reverse reads the oldest file first. The
    // last file read, at rend() - 1, is the current one.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        std::string text = readHostFile(dir + "/" + *it);
        bool current = it == sorted.rend() - 1;
        EXPECT_EQ(DDLogFileInfo("/Library/Logs/Telvo Server/SetupBundle/" + *it).isArchived(), !current) << *it;
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(text.back(), '\n');
        std::istringstream lines(text);
        std::string line, last;
        while (std::getline(lines, line)) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, lineForm)) << line;
            int number = std::stoi(match[1]);
            // While expectedNext is -1 the first number is accepted as it is, because older
            // records went with the deleted files.
            if (expectedNext >= 0) {
                EXPECT_EQ(number, expectedNext);
            }
            expectedNext = number + 1;
            last = line;
        }
        if (!current) {
            // Rolled by the record that reached the maximum, not before.
            EXPECT_GE(text.size(), 1000u);
            // The file reached 1000 bytes only with its last line; without that line and its
            // newline it was under 1000. So the size is checked after each record is written.
            EXPECT_LT(text.size() - last.size() - 1, 1000u);
        }
    }
    // The last record read is number 609, so nothing after the oldest kept record was lost.
    EXPECT_EQ(expectedNext, kRecords);
}

TEST_F(DDFileLoggerTest, DeletingOrRenamingTheCurrentFileRollsWithoutLosingTheNextRecord) {
    for (bool rename : {false, true}) {
        SCOPED_TRACE(rename ? "renamed" : "deleted");
        // The directory is cleared at the start of each pass, so the renamed file from the other
        // pass does not affect the counts.
        ASSERT_EQ(telvo::testing::runShell("rm -rf '" + host("/Logs") + "'"), 0);
        platform::Clock::useVirtual(kMarch5);
        auto logger = makeLogger();
        deliver(logger, "before");
        ASSERT_EQ(logFiles().size(), 1u);
        std::string current = currentName();
        if (rename) {
            ASSERT_EQ(::rename(host("/Logs/" + current).c_str(), host("/Logs/moved.txt").c_str()), 0);
        } else {
            ASSERT_EQ(::unlink(host("/Logs/" + current).c_str()), 0);
        }
        deliver(logger, "after");
        // A new file (its name may be the old one's, which is free again).
        std::string newest = currentName();
        // The record written after the file vanished lands in the new file, not in the missing
        // one.
        EXPECT_EQ(contents(newest), "after\n");
        if (rename) {
            EXPECT_EQ(readHostFile(host("/Logs/moved.txt")), "before\n");
        }
        deliver(logger, "later");
        // Later records go on into that same new file.
        EXPECT_EQ(contents(newest), "after\nlater\n");
    }
}

// Tells what the logger reports to its manager.
class WatchedManager : public DDLogFileManagerDefault {
public:
    using DDLogFileManagerDefault::DDLogFileManagerDefault;
    // Reports that arrive here are kept apart from rolls. The mutex is needed because the logger
    // reports from its own queue while the test thread reads the lists.
    void didArchiveLogFile(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex);
        archivedAtStart.push_back(path);
    }
    void didRollAndArchiveLogFile(const std::string& path) override {
        std::lock_guard<std::mutex> lock(mutex);
        rolled.push_back(path);
    }
    // Read under the lock so that runUntil can poll it while the logger queue may still be
    // appending.
    size_t rolledCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return rolled.size();
    }
    std::mutex mutex;
    std::vector<std::string> archivedAtStart, rolled;
};

TEST_F(DDFileLoggerTest, ADeletionWhileIdleRollsAtOnce) {
    platform::Clock::useVirtual(kMarch5);
    auto manager = std::make_shared<WatchedManager>("/Logs");
    auto logger = std::make_shared<DDFileLogger>(manager);
    deliver(logger, "only");
    std::string path = "/Logs/" + kAppName + " 2024-03-05 07-09.log";
    ASSERT_TRUE(fs::exists(path));
    ASSERT_EQ(::unlink(host(path).c_str()), 0);
    // No further record is delivered, so the roll has to come from the logger noticing the
    // deletion on its own, within the 10-unit time limit.
    EXPECT_TRUE(dispatch::MainLoop::runUntil([&] { return manager->rolledCount() == 1; }, 10))
        << "the deletion was not noticed without a further record";
    EXPECT_EQ(manager->rolled, std::vector<std::string>{path});
    // A file rolled during the run is reported only through didRollAndArchiveLogFile.
    EXPECT_TRUE(manager->archivedAtStart.empty());

    // A newest file over the limit at start is archived and reported as such.
    touchHostFile(host("/Logs/" + kAppName + " 2024-03-05 07-08.log"), std::string(2000, 'x'));
    auto restartedManager = std::make_shared<WatchedManager>("/Logs");
    auto restarted = std::make_shared<DDFileLogger>(restartedManager);
    // The 2000-byte file is over this 1000-byte limit. settle makes sure the limit is in place
    // before the first record checks the file.
    restarted->setMaximumFileSize(1000);
    settle(restarted);
    deliver(restarted, "new");
    EXPECT_EQ(restartedManager->archivedAtStart,
              std::vector<std::string>{"/Logs/" + kAppName + " 2024-03-05 07-08.log"});
}

// A logger that just goes out of scope leaves its file unarchived, so the next run appends to it.
TEST_F(DDFileLoggerTest, ARestartContinuesTheUnarchivedNewestFileWithinTheLimits) {
    {
        auto logger = makeLogger();
        deliver(logger, "first run");
    }  // the process ends without removing its logger
    {
        auto logger = makeLogger();
        deliver(logger, "second run");
    }
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(contents(files[0]), "first run\nsecond run\n");
    EXPECT_FALSE(archived(files[0]));

    // Over the size limit at the restart: archived, and a new file is made.
    platform::Clock::useVirtual(kMarch5);
    auto logger = makeLogger();
    // The existing "first run\nsecond run\n" is 21 bytes, which is over 15, so it is archived at
    // the start and "third run" goes to a new file named for the virtual minute.
    logger->setMaximumFileSize(15);
    settle(logger);
    deliver(logger, "third run");
    files = logFiles();
    ASSERT_EQ(files.size(), 2u);
    // Exactly one of the two files is archived.
    EXPECT_TRUE(archived(files[0]) != archived(files[1]));
    EXPECT_EQ(contents(kAppName + " 2024-03-05 07-09.log"), "third run\n");
}

TEST_F(DDFileLoggerTest, RollsByAgeOnTheVirtualClock) {
    platform::Clock::useVirtual(platform::Clock::now());
    std::vector<std::string> files;
    {
        auto logger = makeLogger();
        logger->setRollingFrequency(60);
        settle(logger);
        deliver(logger, "young");
        files = logFiles();
        ASSERT_EQ(files.size(), 1u);
        // After 30 of the 60 seconds the file is still open. After 31 more the age timer has
        // fired, and sync waits for the roll that the timer queued on the logger queue.
        dispatch::MainLoop::runFor(30);
        EXPECT_FALSE(archived(files[0]));
        dispatch::MainLoop::runFor(31);
        logger->loggerQueue()->sync([] {});
        EXPECT_TRUE(archived(files[0])) << "the age timer did not roll the file";
        platform::Clock::advance(60);  // the next file is named for a later minute
        deliver(logger, "next");
        files = logFiles();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(contents(files[1]), "next\n");
    }
    // A file found too old at start is archived and not written to.
    {
        // Advancing 61 seconds makes the file written to at the end of the first block older than
        // 60 seconds when the next logger starts.
        platform::Clock::advance(61);
        auto restarted = makeLogger();
        restarted->setRollingFrequency(60);
        settle(restarted);
        deliver(restarted, "fresh");
    }
    files = logFiles();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(contents(files[2]), "fresh\n");
    EXPECT_TRUE(archived(files[1]));
}

TEST_F(DDFileLoggerTest, ExplicitRollsAndRemovalArchiveTheCurrentFile) {
    platform::Clock::useVirtual(kMarch5);
    auto logger = makeLogger();
    DDLog::addLogger(logger);
    DDLogInfo("one");
    bool done = false;
    // The completion block sets done, and runUntil keeps the main loop running until it does or
    // the time limit passes.
    logger->rollLogFileWithCompletionBlock([&] { done = true; });
    EXPECT_TRUE(dispatch::MainLoop::runUntil([&] { return done; }, 10));
    std::string first = kAppName + " 2024-03-05 07-09.log";
    EXPECT_TRUE(archived(first));
    DDLogInfo("two");
    // Removing the logger archives its current file. sync then waits until the logger queue has
    // finished that work.
    DDLog::removeLogger(logger);  // as the helper's "finish" does
    DDLog::flushLog();
    logger->loggerQueue()->sync([] {});
    std::string second = kAppName + " 2024-03-05 07-09 2.log";
    EXPECT_EQ(contents(second), "two\n");
    EXPECT_TRUE(archived(second));
    // The next run starts a new file.
    auto next = makeLogger();
    deliver(next, "three");
    EXPECT_EQ(contents(kAppName + " 2024-03-05 07-09 3.log"), "three\n");
}

TEST_F(DDFileLoggerTest, ASizeChangeAppliesToTheRecordsQueuedAfterIt) {
    platform::Clock::useVirtual(kMarch5);
    auto logger = makeLogger();
    DDLog::addLogger(logger);
    DDLogInfo("a");
    // "a\n" is 2 bytes, which is over the new limit of 1, so "b" opens the second file. That file
    // is archived as soon as "b" takes it over the limit too.
    logger->setMaximumFileSize(1);  // the current file is over it at once
    DDLogInfo("b");
    DDLog::flushLog();
    EXPECT_EQ(contents(kAppName + " 2024-03-05 07-09.log"), "a\n");
    EXPECT_EQ(contents(kAppName + " 2024-03-05 07-09 2.log"), "b\n");
    EXPECT_TRUE(archived(kAppName + " 2024-03-05 07-09 2.log"));
    EXPECT_EQ(logger->maximumFileSize(), 1u);
}

TEST_F(DDFileLoggerTest, RecordsFollowOnceTheDirectoryCanBeMade) {
    // A regular file at "/Logs" stops the directory from being created, so the first record cannot
    // be written.
    touchHostFile(host("/Logs"), "in the way");
    auto logger = makeLogger();
    deliver(logger, "lost");  // reported on standard error
    ASSERT_EQ(::unlink(host("/Logs").c_str()), 0);
    // Once the blocking file is gone, the next record creates the directory and its file.
    deliver(logger, "kept");
    auto files = logFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(contents(files[0]), "kept\n");
}

TEST_F(DDFileLoggerTest, WithoutExtendedAttributesTheReadOnlyMarkKeepsARolledFileClosed) {
    // Without extended attributes, the archived state is kept as a read-only mark on the file.
    DDLogFileInfo::setExtendedAttributesUnavailableForTesting(true);
    platform::Clock::useVirtual(kMarch5);
    {
        auto logger = makeLogger();
        deliver(logger, "one");
        // rollLogFile is called on the logger's own queue, where its file state is kept.
        logger->loggerQueue()->sync([&] { logger->rollLogFile(); });
    }
    auto next = makeLogger();
    // The next logger does not reopen the read-only file and starts a second one.
    deliver(next, "two");
    EXPECT_EQ(contents(kAppName + " 2024-03-05 07-09.log"), "one\n");
    EXPECT_EQ(contents(kAppName + " 2024-03-05 07-09 2.log"), "two\n");
    EXPECT_TRUE(archived(kAppName + " 2024-03-05 07-09.log"));
    EXPECT_FALSE(archived(kAppName + " 2024-03-05 07-09 2.log"));
}

}  // namespace
}  // namespace telvo::logtest
