#pragma once
// Base of the loggers: a formatter and a serial queue of the logger's own, labelled with the
// logger's name. Configuration is read and changed through the logging queue and then the
// logger's queue, which orders every change against the delivery of records.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "foundation/logging/DDLogger.h"
#include "platform/dispatch/Queue.h"

namespace telvo {

class DDAbstractLogger : public DDLogger, public std::enable_shared_from_this<DDAbstractLogger> {
public:
    explicit DDAbstractLogger(std::string loggerName = "DDAbstractLogger");
    ~DDAbstractLogger() override;

    void logMessage(const DDLogMessagePtr& /*logMessage*/) override {}
    DDLogFormatterPtr logFormatter() override;
    void setLogFormatter(DDLogFormatterPtr formatter) override;
    dispatch::QueuePtr loggerQueue() override { return loggerQueue_; }
    std::string loggerName() override { return loggerName_; }

    bool isOnGlobalLoggingQueue() const;
    bool isOnInternalLoggerQueue() const;

    // A logger whose writes may stall (its file lies where a user controls the file system) is
    // given a buffer of `records` before it is added: the delivery then only queues each
    // record for it and never waits for it; records that find the buffer full are dropped and
    // counted, and the count is written as a record of its own once the logger caught up.
    // 0 (the default): the delivery waits for the logger, as for every other one.
    void setDeliveryBuffer(size_t records);
    size_t deliveryBuffer() const;
    // On the logging queue, for a logger with a buffer: queues the record, or drops it.
    void offerRecord(const DDLogMessagePtr& logMessage);

protected:
    // Runs `block` on the logger's queue behind every record queued before the call and
    // returns when it has run. Called on the logging queue or on the logger's own queue (where
    // waiting would never end) it reports the misuse and runs the block without that wait.
    void syncThroughQueues(const char* operation, const std::function<void()>& block);
    // Queues `block` through the logging queue onto the logger's queue.
    void asyncThroughQueues(const char* operation, std::function<void()> block);

    // Only on the logger's queue.
    DDLogFormatterPtr formatter_;
    const dispatch::QueuePtr loggerQueue_;

private:
    void checkQueues(const char* operation) const;
    // On the logger's queue: writes what the buffer holds, and the count of what was dropped.
    void drainRecords();
    const std::string loggerName_;

    mutable std::mutex bufferMutex_;
    size_t bufferCapacity_ = 0;
    std::deque<DDLogMessagePtr> buffered_;
    uint64_t dropped_ = 0;
    bool draining_ = false;  // a drain is queued or runs
};

}  // namespace telvo
