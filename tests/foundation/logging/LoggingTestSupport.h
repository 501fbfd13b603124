/*
 * Gives each logging test a fresh temporary root under a fixed bundle identifier with logging
 * state reset, plus helpers that list, read and write host files and a logger that records the
 * text of each record. SetUp creates the root and points the file-system layer and the process
 * identity at it before resetting the file-logging state. TearDown removes the loggers first, then
 * restores the clock, identity and root, and deletes the directory. makeMessage, deliver and
 * RecordingLogger let a test hand records to a logger on its queue and read back what arrived,
 * with a mutex guarding the texts across queues.
 */
#pragma once
// Shared pieces of the logging tests: a temporary file-system root with a fixed application
// name, directory and file helpers, and a logger that records what it is given.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "foundation/logging/DDAbstractLogger.h"
#include "foundation/logging/DDFileLogger.h"
#include "foundation/logging/DDLog.h"
#include "foundation/logging/DDLogFileInfo.h"
#include "foundation/logging/DDLogFileManagerDefault.h"
#include "platform/fs/Root.h"
#include "platform/process/ProcessIdentity.h"
#include "platform/time/Clock.h"
#include "support/TimeLimit.h"

namespace telvo::logtest {

inline const std::string kAppName = "com.kestro.telvoserver.test";

// Every test runs under a fresh temporary root; logical "/Logs" is <root>/Logs.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/telvo-logging-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array; if it
        // fails, SetUp stops here.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::setRootForTesting(root_);
        platform::ProcessIdentity::setBundleIdentifier(kAppName);
        DDLogFileManagerDefault::resetForTesting();
        DDFileLogger::resetForTesting();
        DDLogFileInfo::setExtendedAttributesUnavailableForTesting(false);
    }
    void TearDown() override {
        // Loggers are removed before the root they may write under is unset and deleted.
        DDLog::resetForTesting();
        platform::Clock::useReal();
        DDLogFileInfo::setExtendedAttributesUnavailableForTesting(false);
        platform::ProcessIdentity::resetForTesting();
        DDLogFileManagerDefault::resetForTesting();
        fs::setRootForTesting("");
        std::string command = "rm -rf '" + root_ + "'";
        if (telvo::testing::runShell(command) != 0) ADD_FAILURE() << "could not remove " << root_;
    }

    // Maps a logical path to its host path by prefixing the root: "/Logs" gives root_ + "/Logs".
    std::string host(const std::string& logical) const { return root_ + logical; }

    std::string root_;
};

inline std::vector<std::string> listDirectory(const std::string& hostDir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list.
    if (DIR* dir = opendir(hostDir.c_str())) {
        while (auto* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    // Sorted because readdir returns entries in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

inline std::string readHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Opening for output truncates the file, so an existing file ends up with exactly contents.
inline void touchHostFile(const std::string& path, const std::string& contents = "") {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

inline DDLogMessagePtr makeMessage(const std::string& text) {
    // Level all, flag info, context 0, with this header's file, function and line, no tag and no
    // copy flags.
    return std::make_shared<const DDLogMessage>(text, DDLogLevelAll, DDLogFlagInfo, 0, __FILE__, __func__, __LINE__,
                                                std::any(), 0);
}

// Hands one record straight to a logger on its queue, as the core would.
inline void deliver(const std::shared_ptr<DDAbstractLogger>& logger, const std::string& text) {
    auto message = makeMessage(text);
    // Run synchronously on the logger's queue, so logMessage sees itself on its internal queue and
    // deliver returns only once the record is handled.
    logger->loggerQueue()->sync([&] { logger->logMessage(message); });
}

// Writes lines without a time stamp, so file contents are exactly the records.
class PlainFormatter : public DDLogFormatter {
public:
    // Only the record's text, so a written line equals the logged message.
    std::optional<std::string> formatLogMessage(const DDLogMessage& m) override { return m.logMsg(); }
};

class RecordingLogger : public DDAbstractLogger {
public:
    explicit RecordingLogger(std::string name = "RecordingLogger") : DDAbstractLogger(std::move(name)) {}
    void logMessage(const DDLogMessagePtr& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(message->logMsg());
        // Once a call is seen off the logger's queue this stays false for good.
        onLoggerQueue_ = onLoggerQueue_ && isOnInternalLoggerQueue();
    }
    // 1 when called on the logger's own queue and -1 otherwise; 0 means it was never called.
    void didAddLogger() override { added_ = isOnInternalLoggerQueue() ? 1 : -1; }
    void willRemoveLogger() override { removed_ = isOnInternalLoggerQueue() ? 1 : -1; }
    // Returns a copy made under the lock, so a test can read while records are still arriving.
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    bool allOnLoggerQueue() {
        std::lock_guard<std::mutex> lock(mutex_);
        return onLoggerQueue_;
    }
    std::atomic<int> added_{0};
    std::atomic<int> removed_{0};

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
    bool onLoggerQueue_ = true;
};

}  // namespace telvo::logtest
