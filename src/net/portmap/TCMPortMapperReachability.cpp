// TCMPortMapper: whether the public network can be reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/portmap/TCMPortMapper.h"

namespace telvo {

bool TCMPortMapper::networkReachable() {
    // Connecting a datagram socket only looks the route up: no packet leaves the machine.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(80);
    inet_pton(AF_INET, "198.41.0.4", &host.sin_addr);  // a root name server's address
    bool reachable = ::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) == 0;
    ::close(fd);
    return reachable;
}

}  // namespace telvo
