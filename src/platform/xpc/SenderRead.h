#pragma once
// One read from a Unix-domain stream socket with SO_PASSCRED set, with the credentials of the
// process that wrote the bytes (a read never joins two senders' bytes).
#include <sys/types.h>
#include <cstddef>

namespace telvo::xpc {

struct SenderCredentials {
    // False when the read carried no credentials.
    bool known = false;
    pid_t pid = 0;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
};

// Reads once into buffer (recvmsg with MSG_CMSG_CLOEXEC). Returns the byte count, or -1 with
// errno set. Descriptors passed with the bytes are closed: none is expected.
ssize_t readWithSender(int fd, void* buffer, size_t size, SenderCredentials& sender);

}  // namespace telvo::xpc
