/*
 * Runs at most one watcher thread, alive while there are subscribers, that polls three
 * descriptors: an eventfd used only to stop it, a netlink socket bound to the kernel's uevent
 * broadcasts, and /proc/self/mountinfo. Kernel messages go through handleMessage, which parses
 * them, rebuilds the registry for block events and tells matching subscribers. Mount-table changes
 * and lost events go through handleMountTableChange, which rebuilds and tells everyone with a null
 * event. subscribe and unsubscribe start and stop the thread under mutex_, which deliver takes
 * only to copy callbacks.
 */
#include "platform/diskarb/DeviceEventMonitor.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/diskarb/UeventRead.h"
#include "platform/host/ProcRoot.h"
#include "platform/registry/NotificationPort.h"

namespace telvo::diskarb {
namespace {

// Cleared by tests so that startLocked opens nothing and starts no thread; subscribers then get
// only what tests pass to handleMessage or handleMountTableChange.
std::atomic<bool> gSourcesEnabled{true};

int openUeventSocket() {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own broadcasts
    // A 1 MiB receive buffer lets bursts of events queue while the watcher is busy; a failed
    // setsockopt is ignored and only makes ENOBUFS likelier.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

struct DeviceEventMonitor::Impl {
    int socketFd = -1;
    int mountsFd = -1;
    int wakeFd = -1;
    std::thread thread;

    void run(DeviceEventMonitor* monitor) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            // poll ignores a negative descriptor, so the thread still runs if the socket or
            // mountinfo failed to open; the wake descriptor is checked first, so a stop wins over
            // pending events.
            pollfd fds[3] = {{wakeFd, POLLIN, 0}, {socketFd, POLLIN, 0}, {mountsFd, POLLPRI, 0}};
            if (poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Any readiness of the eventfd, written by unsubscribe, ends the thread without
            // draining the socket.
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                const bool whole = readUevents(socketFd, buffer, [monitor](const UeventMessage& m) {
                    // Only the kernel (port 0) speaks for devices; anyone else is ignored.
                    if (m.senderPort != 0 || m.truncated) return;
                    monitor->handleMessage(m.data, m.length);
                });
                // ENOBUFS: events were lost; a full rescan catches up.
                if (!whole) monitor->handleMountTableChange();
            }
            // mountinfo signals a change with POLLPRI (and POLLERR); it is always readable, so
            // asking for POLLIN would make the loop spin.
            if (fds[2].revents & (POLLPRI | POLLERR)) monitor->handleMountTableChange();
        }
    }
};

DeviceEventMonitor& DeviceEventMonitor::shared() {
    // Never destroyed: the watcher thread holds this pointer and may still run while static
    // destructors do.
    static DeviceEventMonitor* monitor = new DeviceEventMonitor();
    return *monitor;
}

void DeviceEventMonitor::setSourcesEnabledForTesting(bool enabled) { gSourcesEnabled = enabled; }

DeviceEventMonitor::Token DeviceEventMonitor::subscribe(Callback callback, std::set<std::string> subsystems) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Token token = nextToken_++;
    subscribers_.push_back({token, std::move(subsystems), std::make_shared<Callback>(std::move(callback))});
    // Only the first subscriber starts the watcher; startLocked also returns early when one
    // already runs.
    if (subscribers_.size() == 1) startLocked();
    return token;
}

void DeviceEventMonitor::unsubscribe(Token token) {
    std::shared_ptr<Impl> stopping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(subscribers_, [token](const Subscriber& s) { return s.token == token; });
        if (!subscribers_.empty() || !impl_) return;
        // Taking impl_ out under the lock lets a concurrent subscribe start a fresh watcher while
        // this call stops the old one.
        stopping.swap(impl_);
    }
    // Joined outside the lock: the watcher may be delivering and need it.
    uint64_t one = 1;
    if (write(stopping->wakeFd, &one, sizeof one) < 0) {
    }
    if (stopping->thread.joinable()) {
        // An unsubscribe from inside a callback runs on the watcher thread, which cannot join
        // itself, so it is detached instead.
        if (stopping->thread.get_id() == std::this_thread::get_id())
            stopping->thread.detach();
        else
            stopping->thread.join();
    }
    // Closed only after the thread has stopped or been detached, so a joined thread never polls a
    // closed descriptor.
    for (int fd : {stopping->socketFd, stopping->mountsFd, stopping->wakeFd})
        if (fd >= 0) close(fd);
}

void DeviceEventMonitor::startLocked() {
    if (impl_ || !gSourcesEnabled) return;
    auto impl = std::make_shared<Impl>();
    impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) return;
    impl->socketFd = openUeventSocket();
    // Only the kernel's mount table raises POLLPRI; a fixture's plain file would wake the
    // watcher all the time.
    if (host::ProcRoot::root() == "/") impl->mountsFd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    // The thread gets a raw Impl pointer; impl_, and later unsubscribe's stopping, keep that Impl
    // alive until the join.
    impl->thread = std::thread([this, raw = impl.get()] { raw->run(this); });
    impl_ = impl;
}

void DeviceEventMonitor::handleMessage(const char* data, size_t length) {
    Uevent event;
    if (!parseUevent(data, length, event)) return;
    // Rebuilt before delivery, so block subscribers already see the updated registry when called.
    if (event.subsystem == "block") registry::refreshAndNotify();
    deliver(&event);
}

void DeviceEventMonitor::handleMountTableChange() {
    // Mounting changes which media are open; after lost events anything may have changed.
    registry::refreshAndNotify();
    deliver(nullptr);
}

void DeviceEventMonitor::deliver(const Uevent* event) {
    std::vector<std::shared_ptr<Callback>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Subscriber& s : subscribers_)
            if (!event || s.subsystems.count(event->subsystem)) callbacks.push_back(s.callback);
    }
    // Called outside the lock so a callback may subscribe or unsubscribe; the shared_ptr copies
    // keep each callback alive even if its subscriber is removed meanwhile.
    for (const auto& c : callbacks) (*c)(event);
}

}  // namespace telvo::diskarb
