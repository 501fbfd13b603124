// The stand-in's log hook.
#include "platform/xpc/Log.h"

#include <mutex>
#include "platform/systemlog/SystemLog.h"

namespace telvo::xpc {

namespace {
std::mutex gLogMutex;
std::function<void(const std::string&)> gLogHandler;
}  // namespace

void setLogHandler(std::function<void(const std::string& line)> handler) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogHandler = std::move(handler);
}

void log(const std::string& line) {
    // The handler is copied under the lock and called outside it, so a handler that logs or sets a
    // new handler does not deadlock, and a replacement cannot destroy the running one.
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        handler = gLogHandler;
    }
    if (handler)
        handler(line);
    else
        SystemLog("xpc: %@", line);
}

}  // namespace telvo::xpc
