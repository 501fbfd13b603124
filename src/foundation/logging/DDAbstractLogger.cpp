/*
 * Gives each logger a serial queue tagged with the logger itself, so the code can tell whether it
 * already runs there, and runs configuration reads and writes first through the global logging
 * queue and then through that queue. For loggers given a delivery buffer, it holds records in a
 * bounded deque under bufferMutex_. offerRecord, called on the logging queue, appends records and
 * queues drainRecords only when no drain is pending (draining_). drainRecords writes the records
 * one at a time outside the lock, and turns the count of dropped records into a record of its own.
 */
#include "foundation/logging/DDAbstractLogger.h"

#include <any>
#include <cstdio>
#include <utility>
#include "foundation/logging/DDLog.h"

namespace telvo {

namespace {
// Marks a logger's queue; the value is the logger.
const char kLoggerQueueKey = 0;
}  // namespace

DDAbstractLogger::DDAbstractLogger(std::string loggerName)
    : loggerQueue_(dispatch::Queue::createSerial(loggerName)), loggerName_(std::move(loggerName)) {
    // The tag's value is this logger, so isOnInternalLoggerQueue compares getSpecific against this
    // pointer.
    loggerQueue_->setSpecific(&kLoggerQueueKey, this);
}

DDAbstractLogger::~DDAbstractLogger() {
    // Clears the tag so that getSpecific on this queue no longer yields a pointer to the destroyed
    // logger.
    loggerQueue_->setSpecific(&kLoggerQueueKey, nullptr);
}

bool DDAbstractLogger::isOnGlobalLoggingQueue() const {
    return DDLog::isOnLoggingQueue();
}

bool DDAbstractLogger::isOnInternalLoggerQueue() const {
    return dispatch::Queue::getSpecific(&kLoggerQueueKey) == this;
}

// Only reports the misuse on stderr and does not stop the caller; the global queue is checked
// first.
void DDAbstractLogger::checkQueues(const char* operation) const {
    if (isOnGlobalLoggingQueue()) {
        std::fprintf(stderr, "%s: Core architecture requirement failure\n", operation);
    } else if (isOnInternalLoggerQueue()) {
        std::fprintf(stderr, "%s: MUST access ivar directly, NOT via self.* syntax.\n", operation);
    }
}

void DDAbstractLogger::syncThroughQueues(const char* operation, const std::function<void()>& block) {
    if (isOnInternalLoggerQueue()) {
        checkQueues(operation);
        block();
        return;
    }
    if (isOnGlobalLoggingQueue()) {
        // Already behind every earlier record; only the logger's queue is left to pass.
        checkQueues(operation);
        loggerQueue_->sync(block);
        return;
    }
    // From any other thread, nesting both syncs waits behind every record already queued on the
    // logging queue and then on the logger's queue; capturing by reference holds because sync
    // returns only after the block ran.
    DDLog::loggingQueue()->sync([&] { loggerQueue_->sync(block); });
}

void DDAbstractLogger::asyncThroughQueues(const char* operation, std::function<void()> block) {
    checkQueues(operation);
    // The queue pointer is copied so the queued lambda holds the queue and not the logger.
    auto queue = loggerQueue_;
    DDLog::loggingQueue()->async([queue, block = std::move(block)] { queue->async(block); });
}

void DDAbstractLogger::setDeliveryBuffer(size_t records) {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    bufferCapacity_ = records;
}

size_t DDAbstractLogger::deliveryBuffer() const {
    std::lock_guard<std::mutex> lock(bufferMutex_);
    return bufferCapacity_;
}

namespace {

DDLogMessagePtr droppedRecord(uint64_t count) {
    return std::make_shared<const DDLogMessage>(std::to_string(count) + (count == 1 ? " line was" : " lines were") +
                                                    " dropped here: the log was not written fast enough",
                                                DDLogLevelAll, DDLogFlagInfo, 0, __FILE__, __func__, __LINE__, std::any(), 0);
}

}  // namespace

void DDAbstractLogger::offerRecord(const DDLogMessagePtr& logMessage) {
    {
        std::lock_guard<std::mutex> lock(bufferMutex_);
        // A count to write takes a place of its own, before the record that follows the drops.
        const size_t needed = buffered_.size() + 1 + (dropped_ > 0 ? 1 : 0);
        if (needed > bufferCapacity_) {
            ++dropped_;
            return;
        }
        // The count goes in ahead of the new record, so the written log shows where the gap was.
        if (dropped_ > 0) buffered_.push_back(droppedRecord(std::exchange(dropped_, 0)));
        buffered_.push_back(logMessage);
        // If draining_ was already true, a queued or running drain will pick this record up; only
        // the change from false schedules one.
        if (std::exchange(draining_, true)) return;
    }
    // Keeps the logger alive until the drain runs, which requires the logger to be owned by a
    // shared_ptr.
    auto self = shared_from_this();
    loggerQueue_->async([self] { self->drainRecords(); });
}

void DDAbstractLogger::drainRecords() {
    for (;;) {
        DDLogMessagePtr next;
        {
            std::lock_guard<std::mutex> lock(bufferMutex_);
            if (!buffered_.empty()) {
                next = std::move(buffered_.front());
                buffered_.pop_front();
            } else if (dropped_ > 0) {
                next = droppedRecord(std::exchange(dropped_, 0));
            } else {
                // Cleared under the same lock that offerRecord checks, so a later offer is either
                // seen by this loop or schedules a new drain.
                draining_ = false;
                return;
            }
        }
        // Written outside the lock, so offerRecord on the logging queue never waits for a slow
        // write.
        logMessage(next);
    }
}

DDLogFormatterPtr DDAbstractLogger::logFormatter() {
    DDLogFormatterPtr result;
    // Because setLogFormatter goes through the same two queues, the value read reflects every
    // change queued before this call.
    syncThroughQueues("logFormatter", [&] { result = formatter_; });
    return result;
}

void DDAbstractLogger::setLogFormatter(DDLogFormatterPtr formatter) {
    auto self = shared_from_this();
    asyncThroughQueues("setLogFormatter", [self, formatter] {
        // Setting the same formatter again returns early, so it gets no willRemove/didAdd pair.
        if (self->formatter_ == formatter) return;
        if (self->formatter_) self->formatter_->willRemoveFromLogger(self.get());
        self->formatter_ = formatter;
        if (formatter) formatter->didAddToLogger(self.get());
    });
}

}  // namespace telvo
