#include "app/delegate/MainQueueDriver.h"

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <mutex>

#include "platform/dispatch/MainLoop.h"

namespace telvo::app {

namespace {

// One wake-up of Qt's event loop per burst of main-queue blocks.
std::atomic<bool> gWakeQueued{false};

// Where the wake-ups go, and the test's hook: read by any thread that queues a block, under the lock.
std::mutex gMutex;
QObject* gTarget = nullptr;
std::function<void()> gBeforePost;

void runQueue() {
    gWakeQueued = false;
    dispatch::MainLoop::runPending();
}

}  // namespace

void MainQueueDriver::start(QObject& target) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gTarget = &target;
    }
    dispatch::MainLoop::setWakeHandler([] {
        if (gWakeQueued.exchange(true)) return;
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gTarget) return;
        if (gBeforePost) gBeforePost();
        QMetaObject::invokeMethod(gTarget, runQueue, Qt::QueuedConnection);
    });
    // Blocks queued before the handler was set.
    gWakeQueued = false;
    QMetaObject::invokeMethod(&target, [] { dispatch::MainLoop::runPending(); }, Qt::QueuedConnection);
}

void MainQueueDriver::stop() {
    dispatch::MainLoop::setWakeHandler(nullptr);
    // A thread that took the handler before it was cleared may still be in it: it posts before
    // this lock is had, or finds no target.
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gTarget = nullptr;
    }
    gWakeQueued = false;
}

void MainQueueDriver::setBeforePostForTesting(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(gMutex);
    gBeforePost = std::move(hook);
}

}  // namespace telvo::app
