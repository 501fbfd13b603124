// recvmsg with SCM_CREDENTIALS; passed descriptors are closed.
#include "platform/xpc/SenderRead.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

namespace telvo::xpc {

ssize_t readWithSender(int fd, void* buffer, size_t size, SenderCredentials& sender) {
    // Reset first, so a read that carries no credentials reports known as false.
    sender = SenderCredentials{};
    // Room for the credentials and a few descriptors.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC keeps any passed descriptor from leaking across an exec before the loop
    // below closes it.
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return n;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        // A credentials message too short to hold a ucred is skipped.
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred u{};
            std::memcpy(&u, CMSG_DATA(c), sizeof u);
            sender.known = true;
            sender.pid = u.pid;
            sender.uid = u.uid;
            sender.gid = u.gid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // The number of descriptors follows from the payload length: a message carrying two
            // has cmsg_len CMSG_LEN(8), which gives a count of 2.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                ::close(passed);
            }
        }
    }
    return n;
}

}  // namespace telvo::xpc
