// recvmsg in a loop with the sender's netlink address.
#include "platform/diskarb/UeventRead.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <cerrno>

namespace telvo::diskarb {

// Loops until recvmsg fails: with MSG_DONTWAIT an empty queue ends it with EAGAIN, reported as
// true, while ENOBUFS, the kernel's sign that messages were dropped, returns false.
bool readUevents(int fd, std::vector<char>& buffer, const std::function<void(const UeventMessage&)>& handler) {
    for (;;) {
        sockaddr_nl sender{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof sender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // msg_name receives the sender's netlink address, whose nl_pid becomes the port passed on
        // for the kernel check.
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) return errno != ENOBUFS;
        UeventMessage m;
        m.data = buffer.data();
        m.length = static_cast<size_t>(n);
        m.senderPort = sender.nl_pid;
        m.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
        handler(m);
    }
}

}  // namespace telvo::diskarb
