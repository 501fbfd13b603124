/*
 * Shares one kernel uevent socket among every registered callback. The first registration opens
 * the socket and a read source on a private serial queue. Each DRM-subsystem message from the
 * kernel, or any loss of messages, calls every callback. Removing the last registration cancels
 * the source, and its cancel handler closes the socket. All shared state sits in one Watcher
 * guarded by its mutex. Callbacks are copied out under that mutex and called without it, so a
 * callback may register or remove others.
 */
#include "platform/display/DisplayReconfiguration.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/diskarb/Uevent.h"
#include "platform/diskarb/UeventRead.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"

namespace telvo::display {

namespace {

struct Watcher {
    std::mutex mutex;
    // Callbacks are shared_ptrs, so tellAll copies them cheaply and a callback removed mid-call
    // stays valid until it returns.
    std::vector<std::pair<DisplayReconfiguration::Token, std::shared_ptr<DisplayReconfiguration::Callback>>> callbacks;
    DisplayReconfiguration::Token next = 1;
    dispatch::SourcePtr source;
    bool sourcesEnabled = true;
};

Watcher& watcher() {
    // Allocated and never freed, so it is not destroyed while the source's queue may still use it.
    static Watcher* w = new Watcher();
    return *w;
}

int openUeventSocket() {
    // Non-blocking and closed on exec.
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own broadcasts
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void tellAll() {
    std::vector<std::shared_ptr<DisplayReconfiguration::Callback>> callbacks;
    {
        Watcher& w = watcher();
        std::lock_guard<std::mutex> lock(w.mutex);
        for (const auto& c : w.callbacks) callbacks.push_back(c.second);
    }
    for (const auto& c : callbacks) (*c)();
}

void readMessages(int fd) {
    std::vector<char> buffer(16 * 1024);
    const bool whole = diskarb::readUevents(fd, buffer, [](const diskarb::UeventMessage& m) {
        // Only the kernel (port 0) speaks for devices.
        if (m.senderPort != 0 || m.truncated) return;
        // handleMessage reports a change only for messages of the "drm" subsystem.
        DisplayReconfiguration::handleMessage(m.data, m.length);
    });
    // Lost events: tell of a change all the same, the caller reads everything again.
    if (!whole) tellAll();
}

void startLocked(Watcher& w) {
    // Does nothing if already running or disabled by tests. If the socket fails to open, source
    // stays null and the next registration tries again.
    if (w.source || !w.sourcesEnabled) return;
    const int fd = openUeventSocket();
    if (fd < 0) return;
    w.source = dispatch::Source::createRead(fd, dispatch::Queue::createSerial("display-reconfiguration"));
    w.source->setEventHandler([fd] { readMessages(fd); });
    // Closing happens in the cancel handler, which runs only once no event handler is in flight.
    // This keeps readMessages from using a closed descriptor.
    w.source->setCancelHandler([fd] { close(fd); });
    w.source->resume();
}

}  // namespace

DisplayReconfiguration::Token DisplayReconfiguration::registerCallback(Callback callback) {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> lock(w.mutex);
    // Tokens start at 1 and only grow, so no token is reused.
    const Token token = w.next++;
    w.callbacks.emplace_back(token, std::make_shared<Callback>(std::move(callback)));
    startLocked(w);
    return token;
}

void DisplayReconfiguration::removeCallback(Token token) {
    Watcher& w = watcher();
    dispatch::SourcePtr stopping;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        std::erase_if(w.callbacks, [token](const auto& c) { return c.first == token; });
        // An unknown token removes nothing, but the source still stops if no callback remains.
        // cancel is called after the lock is released.
        if (w.callbacks.empty()) stopping.swap(w.source);
    }
    if (stopping) stopping->cancel();
}

void DisplayReconfiguration::handleMessage(const char* data, size_t length) {
    diskarb::Uevent event;
    // A message that fails to parse is ignored.
    if (diskarb::parseUevent(data, length, event) && event.subsystem == "drm") tellAll();
}

void DisplayReconfiguration::setSourcesEnabledForTesting(bool enabled) {
    Watcher& w = watcher();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.sourcesEnabled = enabled;
}

void DisplayReconfiguration::resetForTesting() {
    Watcher& w = watcher();
    dispatch::SourcePtr stopping;
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.callbacks.clear();
        stopping.swap(w.source);
        // Tests start again with the socket enabled.
        w.sourcesEnabled = true;
    }
    if (stopping) stopping->cancel();
}

}  // namespace telvo::display
