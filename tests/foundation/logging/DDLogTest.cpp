// The logging core: delivery order, levels, registration, flushing and the limit of 1000
// waiting records.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include "LoggingTestSupport.h"
#include "platform/dispatch/Semaphore.h"

namespace telvo::logtest {
namespace {

// Adds nothing of its own: each test gets LoggingTest's fresh root and its reset of DDLog at the
// end.
class DDLogTest : public LoggingTest {};

TEST_F(DDLogTest, DeliversEveryRecordInOrderToEveryLoggerOnItsOwnQueue) {
    // The same expectations are checked with the core told of one processor and then of four;
    // SCOPED_TRACE tags any failure with the count.
    for (unsigned processors : {1u, 4u}) {
        SCOPED_TRACE(processors);
        DDLog::setProcessorCountForTesting(processors);
        auto first = std::make_shared<RecordingLogger>("first");
        auto second = std::make_shared<RecordingLogger>("second");
        DDLog::addLogger(first);
        DDLog::addLogger(second);
        std::vector<std::string> expected;
        for (int i = 0; i < 200; ++i) {
            // The %@ directive takes a std::string and prints its text, as "record 0 of test" in
            // expected shows.
            DDLogInfo("record %d of %@", i, std::string("test"));
            expected.push_back("record " + std::to_string(i) + " of test");
        }
        // Reading texts() before the flush could catch delivery half done; the test relies on the
        // flush returning only after both loggers hold all 200 records.
        DDLog::flushLog();
        EXPECT_EQ(first->texts(), expected);
        EXPECT_EQ(second->texts(), expected);
        // True only if every logMessage call ran on first's own queue, since RecordingLogger
        // latches the first false.
        EXPECT_TRUE(first->allOnLoggerQueue());
        EXPECT_EQ(first->added_, 1);
        // Unregisters both loggers, which calls willRemoveLogger once each, so the second pass of
        // the loop starts with none left from the first.
        DDLog::resetForTesting();
        EXPECT_EQ(first->removed_, 1);
    }
}

TEST_F(DDLogTest, LevelsAndRegistrations) {
    auto all = std::make_shared<RecordingLogger>();
    auto errorsOnly = std::make_shared<RecordingLogger>();
    auto twice = std::make_shared<RecordingLogger>();
    auto never = std::make_shared<RecordingLogger>();
    DDLog::addLogger(all);
    // Level 1 shares no bit with the flags of either record logged below, so this logger receives
    // neither.
    DDLog::addLogger(errorsOnly, 1);  // lacks flag 4
    DDLog::addLogger(twice);
    // A second registration of the same logger counts on its own: twice receives each record two
    // times.
    DDLog::addLogger(twice);
    DDLog::removeLogger(never);    // never added: nothing changes
    // Null loggers are expected to be ignored by both removal and registration.
    DDLog::removeLogger(nullptr);
    DDLog::addLogger(nullptr);
    DDLogInfo("one");
    // A record with a null format is expected to reach no logger: all ends up with "one" only.
    DDLog::log(true, 31, 4, 0, __FILE__, __func__, __LINE__, std::any(), static_cast<const char*>(nullptr));
    DDLog::flushLog();
    EXPECT_EQ(all->texts(), std::vector<std::string>{"one"});
    EXPECT_TRUE(errorsOnly->texts().empty());
    EXPECT_EQ(twice->texts(), (std::vector<std::string>{"one", "one"}));
    // Removing a logger that was never registered must not call its willRemoveLogger.
    EXPECT_EQ(never->removed_, 0);

    DDLog::removeLogger(all);
    DDLogInfo("two");
    DDLog::flushLog();
    EXPECT_EQ(all->texts(), std::vector<std::string>{"one"});
    // The removal hands willRemoveLogger to the logger's own queue, and a flush waits only for
    // the loggers still registered: the removal has run once that queue has passed it.
    all->loggerQueue()->sync([] {});
    EXPECT_EQ(all->removed_, 1);
    // Only the first of the two registrations goes.
    DDLog::removeLogger(twice);
    DDLogInfo("three");
    DDLog::flushLog();
    // "two" arrived twice, before the removal; "three" arrives once, through the registration that
    // remains.
    EXPECT_EQ(twice->texts(), (std::vector<std::string>{"one", "one", "two", "two", "three"}));
}

// Records logged while no logger is registered do not count toward the limit of 1000: all 1500
// calls must return, and both flushes too.
TEST_F(DDLogTest, SynchronousDeliveryReturnsAfterTheLoggersAndFlushWithoutLoggersReturns) {
    DDLog::flushLog();  // nobody registered
    for (int i = 0; i < 1500; ++i) DDLogInfo("dropped %d", i);
    DDLog::flushLog();
    auto logger = std::make_shared<RecordingLogger>();
    DDLog::addLogger(logger);
    // A false first argument makes the call synchronous: it returns after the logger has the
    // record, so texts() is read with no flush.
    DDLog::log(false, 31, 4, 0, __FILE__, __func__, __LINE__, std::any(), "now");
    EXPECT_EQ(logger->texts(), std::vector<std::string>{"now"});
}

TEST_F(DDLogTest, RecordDescribesItsCaller) {
    auto logger = std::make_shared<RecordingLogger>();
    std::vector<DDLogMessagePtr> seen;
    // Keeps each shared record so its fields can be checked after the flush; because it overrides
    // logMessage, its own texts() stays empty.
    struct Keeper : RecordingLogger {
        std::vector<DDLogMessagePtr>* seen;
        void logMessage(const DDLogMessagePtr& m) override { seen->push_back(m); }
    };
    auto keeper = std::make_shared<Keeper>();
    keeper->seen = &seen;
    DDLog::addLogger(keeper);
    auto queue = dispatch::Queue::createSerial("caller.queue");
    int line = 0;
    // Logging from inside a block on a labelled serial queue lets the record's queue label be
    // checked against "caller.queue".
    queue->sync([&] {
        // Set to the line of the DDLogWarn call just below, which the record's lineNumber must
        // equal.
        line = __LINE__ + 1;
        DDLogWarn("from %s", "a queue");
    });
    DDLog::flushLog();
    ASSERT_EQ(seen.size(), 1u);
    const DDLogMessage& m = *seen[0];
    EXPECT_EQ(m.logMsg(), "from a queue");
    // A DDLogWarn record carries flag 4, level 31 and context 0.
    EXPECT_EQ(m.logFlag(), 4);
    EXPECT_EQ(m.logLevel(), 31);
    EXPECT_EQ(m.logContext(), 0);
    EXPECT_EQ(m.queueLabel(), "caller.queue");
    EXPECT_EQ(m.lineNumber(), line);
    // fileName is the last path component without its final extension: "…/DDLogTest.cpp" gives
    // "DDLogTest".
    EXPECT_EQ(m.fileName(), "DDLogTest");
    EXPECT_FALSE(m.methodName().empty());
    // threadID must be machThreadID in lower-case hex with no prefix; for example 4660 gives
    // "1234".
    EXPECT_EQ(m.threadID(), [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%x", m.machThreadID());
        return std::string(b);
    }());
}

TEST_F(DDLogTest, MessageFileNamesAndCopies) {
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"/src/foundation/logging/DDLog.cpp", "DDLog"},
        {"/src/dir.with.dots/Makefile", "Makefile"},
        {"/a/b/archive.tar.gz", "archive.tar"},
        {"plain.h", "plain"},
        {"/a/.hidden", ".hidden"},
    };
    // Only the last extension is cut and dots in directories are ignored: "archive.tar.gz" gives
    // "archive.tar", and a name that starts with a dot stays ".hidden".
    for (const auto& c : cases) {
        DDLogMessage m("x", 31, 4, 0, c.file, "f", 1, std::any(), 0);
        EXPECT_EQ(m.fileName(), c.expected) << c.file;
    }
    std::string file = "/tmp/transient.cpp";
    std::string function = "transientFunction";
    // With both copy flags the record keeps its own copies of file and function; with 0, kept
    // stores the caller's pointer itself, as the pointer comparisons below show.
    DDLogMessage copied("x", 31, 4, 0, file.c_str(), function.c_str(), 1, std::any(),
                        DDLogMessage::DDLogMessageCopyFile | DDLogMessage::DDLogMessageCopyFunction);
    DDLogMessage kept("x", 31, 4, 0, file.c_str(), function.c_str(), 1, std::any(), 0);
    EXPECT_EQ(kept.file(), file.c_str());
    EXPECT_NE(copied.file(), file.c_str());
    // A copy of a copying record must own its strings too: after the originals are overwritten it
    // still shows the first text.
    DDLogMessage copyOfCopy(copied);
    file.assign("/overwritten/other.cpp");
    function.assign("other");
    EXPECT_STREQ(copyOfCopy.file(), "/tmp/transient.cpp");
    EXPECT_STREQ(copyOfCopy.function(), "transientFunction");
    EXPECT_EQ(copyOfCopy.fileName(), "transient");
    // A null function gives an empty methodName rather than failing.
    EXPECT_EQ(DDLogMessage("x", 31, 4, 0, nullptr, nullptr, 1, std::any(), 0).methodName(), "");
}

TEST_F(DDLogTest, PerClassLevelsAreSwitchedOff) {
    EXPECT_TRUE(DDLog::registeredClassNames().empty());
    EXPECT_FALSE(DDLog::isRegisteredClass("DDFileLogger"));
    // Per-class levels are switched off: setting one registers nothing and the lookup answers -1.
    DDLog::setLogLevelForClassWithName(1, "DDFileLogger");
    EXPECT_EQ(DDLog::logLevelForClassWithName("DDFileLogger"), -1);

    // Asked by type: nothing is registered, every type logs all, setting a level changes
    // nothing, and a logger of a type set to 0 still receives every record.
    EXPECT_TRUE(DDLog::registeredClasses().empty());
    for (std::type_index type : {std::type_index(typeid(RecordingLogger)), std::type_index(typeid(DDLog)),
                                 std::type_index(typeid(int))}) {
        // Even level 0 set for RecordingLogger's type must not keep the record below from that
        // logger.
        DDLog::setLogLevelForClass(0, type);
        EXPECT_EQ(DDLog::logLevelForClass(type), -1) << type.name();
    }
    EXPECT_TRUE(DDLog::registeredClasses().empty());
    auto logger = std::make_shared<RecordingLogger>();
    DDLog::addLogger(logger);
    DDLogInfo("after the levels were set");
    DDLog::flushLog();
    EXPECT_EQ(logger->texts(), std::vector<std::string>{"after the levels were set"});
}

// Blocks in logMessage until given a permit per record.
class BlockingLogger : public DDAbstractLogger {
public:
    BlockingLogger() : DDAbstractLogger("BlockingLogger") {}
    // Signals entered before waiting, so the test knows the logger queue is busy; written counts
    // only records released by a permit.
    void logMessage(const DDLogMessagePtr&) override {
        entered.signal();
        permits.wait();
        ++written;
    }
    // Both start at 0, so the first wait on either blocks until a signal.
    dispatch::Semaphore permits{0};
    dispatch::Semaphore entered{0};
    std::atomic<int> written{0};
};

TEST_F(DDLogTest, TheRecordBeyondAThousandWaitsUntilOneIsWritten) {
    auto logger = std::make_shared<BlockingLogger>();
    DDLog::addLogger(logger);
    DDLogInfo("record 1");
    ASSERT_TRUE(logger->entered.wait(10)) << "the first record never reached the logger";
    // The record being written still counts: records 1 to 1000 make 1000 waiting, so these calls
    // return and the 1001st must wait.
    for (int i = 2; i <= 1000; ++i) DDLogInfo("record %d", i);  // 1000 waiting: none blocks

    std::atomic<bool> returned{false};
    // Logged on another thread because the call is expected to block; the main thread then
    // releases it.
    std::thread caller([&] {
        DDLogInfo("record 1001");
        returned = true;
    });
    // Not having returned after 200 ms is taken as proof that the call waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned) << "the 1001st record did not wait";
    EXPECT_EQ(logger->written, 0);

    // Finishing record 1 frees one place of the 1000, which lets record 1001 in.
    logger->permits.signal();  // the oldest record is written
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(returned) << "the 1001st record still waits after one was written";
    // Record 2 may already be inside logMessage, waiting for its own permit, so at most 1 is
    // written.
    EXPECT_LE(logger->written, 1);
    caller.join();
    // One permit each for records 2 to 1001; the flush then waits for all of them, 1001 written in
    // total.
    for (int i = 0; i < 1000; ++i) logger->permits.signal();
    DDLog::flushLog();
    EXPECT_EQ(logger->written, 1001);
}

// A logger whose writes stall (a file where a user controls the file system) until released.
class StallingLogger : public RecordingLogger {
public:
    StallingLogger() : RecordingLogger("StallingLogger") {}
    // The text is recorded before the stall, so the first record shows up in texts() while the
    // writes stay blocked.
    void logMessage(const DDLogMessagePtr& message) override {
        RecordingLogger::logMessage(message);
        entered.signal();
        std::unique_lock<std::mutex> lock(gateMutex_);
        // The predicate covers spurious wakeups and an open() made before the wait began.
        gate_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        open_ = true;
        gate_.notify_all();
    }
    dispatch::Semaphore entered{0};

private:
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool open_ = false;
};

// A logger given a buffer is never waited for: while its writes stall, thousands of records
// are logged without a wait, every other logger gets each of them, and the stalled one gets
// what its buffer held, then the count of what it dropped, then what came after.
TEST_F(DDLogTest, ALoggerWithABufferIsNeverWaitedForAndCountsWhatItDropped) {
    for (unsigned processors : {1u, 4u}) {
        SCOPED_TRACE(processors);
        DDLog::setProcessorCountForTesting(processors);
        auto stalled = std::make_shared<StallingLogger>();
        auto plain = std::make_shared<RecordingLogger>("plain");
        // Ten records are held for this logger while it stalls; beyond them it drops records and
        // the caller does not wait.
        stalled->setDeliveryBuffer(10);
        DDLog::addLogger(stalled);
        DDLog::addLogger(plain);
        DDLogInfo("record 1");
        // Record 1 is now stuck inside logMessage, so records 2 to 11 fill the buffer of 10.
        ASSERT_TRUE(stalled->entered.wait(10)) << "the first record never reached the logger";
        std::mutex doneMutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread caller([&] {
            for (int i = 2; i <= 3000; ++i) DDLogInfo("record %d", i);
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneChanged.notify_all();
        });
        bool returned = false;
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            // The 20 s bound turns a logging call that waits into a failure instead of a hang.
            returned = doneChanged.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
        }
        EXPECT_TRUE(returned) << "logging waited for the stalled logger";
        // Delivered to the other logger while the stalled one still stalls.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Skipped if the caller never returned; otherwise polls until plain has all 3000 records
        // or the deadline passes.
        while (returned && plain->texts().size() < 3000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(plain->texts().size(), 3000u) << "the other logger waited for the stalled one";
        // Also releases a caller blocked on the stalled logger, so the join below cannot hang.
        stalled->open();  // whatever happened: a caller that waits goes on now
        caller.join();
        // Caught up (what it held, then the count), it takes records again.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             stalled->texts().size() < 12 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Logged only after the stalled logger has recorded 12 texts: record 1, the ten it
        // buffered, and the notice of the drop.
        DDLogInfo("after");
        DDLog::flushLog();
        std::vector<std::string> expected;
        for (int i = 1; i <= 3000; ++i) expected.push_back("record " + std::to_string(i));
        expected.push_back("after");
        EXPECT_EQ(plain->texts(), expected);
        std::vector<std::string> kept(expected.begin(), expected.begin() + 11);
        // 11 of the 3000 records reached it (1 being written, 2 to 11 buffered), so 3000 − 11 =
        // 2989 were dropped.
        kept.push_back("2989 lines were dropped here: the log was not written fast enough");
        kept.push_back("after");
        EXPECT_EQ(stalled->texts(), kept);
        DDLog::resetForTesting();
    }
}

class TaggingFormatter : public DDLogFormatter {
public:
    explicit TaggingFormatter(std::string tag) : tag_(std::move(tag)) {}
    // Puts the tag in front of the text, so each recorded line shows which formatter was in place
    // for it.
    std::optional<std::string> formatLogMessage(const DDLogMessage& m) override { return tag_ + m.logMsg(); }
    void didAddToLogger(DDLogger*) override { ++added; }
    void willRemoveFromLogger(DDLogger*) override { ++removed; }
    // Count the calls made when the formatter is attached to a logger and when it is detached.
    std::atomic<int> added{0}, removed{0};

private:
    std::string tag_;
};

// Applies the formatter of the logger to what it records.
class FormattingLogger : public RecordingLogger {
public:
    void logMessage(const DDLogMessagePtr& message) override {
        // A formatter that returns no text leaves an empty line; without a formatter the raw text
        // is kept.
        std::string text = formatter_ ? formatter_->formatLogMessage(*message).value_or("") : message->logMsg();
        // Wrapped in a new record so the base class stores the formatted text.
        RecordingLogger::logMessage(makeMessage(text));
    }
};

TEST_F(DDLogTest, FormatterChangesAreOrderedWithRecords) {
    auto logger = std::make_shared<FormattingLogger>();
    DDLog::addLogger(logger);
    auto a = std::make_shared<TaggingFormatter>("a:");
    auto b = std::make_shared<TaggingFormatter>("b:");
    DDLogInfo("1");
    // Record 1 must come out unformatted and record 2 with a: the change takes effect between the
    // records logged around it.
    logger->setLogFormatter(a);
    DDLogInfo("2");
    // Setting the formatter already in place calls neither didAddToLogger nor
    // willRemoveFromLogger, so a's counts stay at 1.
    logger->setLogFormatter(a);  // the same one: no calls
    logger->setLogFormatter(b);
    DDLogInfo("3");
    EXPECT_EQ(logger->logFormatter(), b);
    EXPECT_EQ(logger->texts(), (std::vector<std::string>{"1", "a:2", "b:3"}));
    EXPECT_EQ(a->added, 1);
    EXPECT_EQ(a->removed, 1);
    EXPECT_EQ(b->added, 1);
}

TEST_F(DDLogTest, QueueChecks) {
    auto logger = std::make_shared<RecordingLogger>();
    // From the test thread the logger is on neither queue.
    EXPECT_FALSE(logger->isOnGlobalLoggingQueue());
    EXPECT_FALSE(logger->isOnInternalLoggerQueue());
    bool onLogging = false, onLogger = false;
    DDLog::loggingQueue()->sync([&] { onLogging = logger->isOnGlobalLoggingQueue(); });
    logger->loggerQueue()->sync([&] { onLogger = logger->isOnInternalLoggerQueue(); });
    EXPECT_TRUE(onLogging);
    EXPECT_TRUE(onLogger);
    EXPECT_EQ(DDLog::loggingQueue()->label(), "cocoa.lumberjack");
    EXPECT_EQ(logger->loggerQueue()->label(), "RecordingLogger");
    // Read on the logger's own queue: reported, and answered rather than waiting forever.
    DDLogFormatterPtr read = std::make_shared<PlainFormatter>();
    // read starts non-null, so finding nullptr shows the read on the logger's own queue was
    // answered rather than left waiting.
    logger->loggerQueue()->sync([&] { read = logger->logFormatter(); });
    EXPECT_EQ(read, nullptr);
}

}  // namespace
}  // namespace telvo::logtest
