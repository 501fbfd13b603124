#pragma once
// One registration with the logging core: the logger, the queue it is served on and its level.
#include <memory>
#include "foundation/logging/DDAbstractLogger.h"
#include "foundation/logging/DDLogger.h"
#include "platform/dispatch/Queue.h"

namespace telvo {

class DDLoggerNode {
public:
    DDLoggerNode(DDLoggerPtr logger, dispatch::QueuePtr loggerQueue, int logLevel)
        : logger(std::move(logger)), loggerQueue(std::move(loggerQueue)), logLevel_(logLevel) {
        auto* abstract = dynamic_cast<DDAbstractLogger*>(this->logger.get());
        if (abstract && abstract->deliveryBuffer() > 0) buffered = abstract;
    }
    static std::shared_ptr<DDLoggerNode> nodeWithLogger(DDLoggerPtr logger, dispatch::QueuePtr loggerQueue,
                                                        int logLevel) {
        return std::make_shared<DDLoggerNode>(std::move(logger), std::move(loggerQueue), logLevel);
    }

    const DDLoggerPtr logger;
    const dispatch::QueuePtr loggerQueue;
    // The logger, when it is given records through its buffer: the delivery never waits for it.
    DDAbstractLogger* buffered = nullptr;
    int logLevel() const { return logLevel_; }

private:
    int logLevel_;
};

}  // namespace telvo
