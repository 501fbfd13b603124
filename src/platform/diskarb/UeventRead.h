#pragma once
// Draining a non-blocking NETLINK_KOBJECT_UEVENT socket: every waiting message, with the
// netlink port that sent it, goes to a handler that decides whom to believe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace telvo::diskarb {

struct UeventMessage {
    const char* data = nullptr;
    size_t length = 0;
    uint32_t senderPort = 0;  // 0: the kernel
    bool truncated = false;   // longer than the buffer
};

// Reads until no message waits (or another error), passing each to handler. The buffer must
// not be empty. Returns false when the socket reported lost events (ENOBUFS).
bool readUevents(int fd, std::vector<char>& buffer, const std::function<void(const UeventMessage&)>& handler);

}  // namespace telvo::diskarb
