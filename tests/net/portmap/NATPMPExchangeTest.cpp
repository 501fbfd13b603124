// One real NAT-PMP exchange through libnatpmp against a gateway the test runs in a network
// namespace of its own, with the mapper's socket numbered above 1023 (the daemon keeps many
// /proc files open, so its sockets can be).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "net/portmap/TCMNATPMPPortMapper.h"
#include "support/TimeLimit.h"

namespace telvo {
namespace {

constexpr const char* kGateway = "10.77.0.1";

class ExposedNatPmp : public TCMNATPMPPortMapper {
public:
    using TCMNATPMPPortMapper::request;
};

[[noreturn]] void giveUp(const char* what) {
    std::fprintf(stderr, "setup failed: %s: %s\n", what, std::strerror(errno));
    std::exit(3);
}

// A gateway on kGateway:5351 that grants every TCP mapping request the external port asked
// for plus 30000, with the lifetime asked for.
void serveGateway(int fd) {
    unsigned char in[64];
    sockaddr_in from{};
    for (;;) {
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n != 12 || in[0] != 0 || in[1] != 2) continue;
        const unsigned external = (unsigned(in[6]) << 8 | in[7]) + 30000;
        unsigned char out[16] = {0, 130, 0, 0, 0, 0, 0, 1, in[4], in[5], static_cast<unsigned char>(external >> 8),
                                 static_cast<unsigned char>(external & 0xff), in[8], in[9], in[10], in[11]};
        ::sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

// Runs in a process of its own: a fresh network namespace whose default route leads to the
// gateway, every descriptor up to 1100 taken, then one mapping request.
void mapWithAHighDescriptor() {
    if (::unshare(CLONE_NEWNET) != 0) giveUp("unshare");
    if (telvo::testing::runShell("ip link set lo up && ip link add tvpa type veth peer name tvpb && "
                    "ip addr add 10.77.0.2/24 dev tvpa && ip addr add 10.77.0.1/24 dev tvpb && "
                    "ip link set tvpa up && ip link set tvpb up && ip route add default via 10.77.0.1 dev tvpa") != 0)
        giveUp("ip");
    const int gateway = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5351);
    ::inet_pton(AF_INET, kGateway, &address.sin_addr);
    if (gateway < 0 || ::bind(gateway, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) giveUp("bind");
    std::thread(serveGateway, gateway).detach();

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2048) giveUp("descriptor limit");
    limit.rlim_cur = 2048;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) giveUp("setrlimit");
    // Each open takes the lowest free number: once one is 1100, every lower one is taken.
    for (int fd = 0; fd < 1100;) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) giveUp("open");
    }
    ExposedNatPmp mapper;
    const TCMNATPMPPortMapper::Answer answer = mapper.request(5109, 5110, 3600);
    std::fprintf(stderr, "result %d port %d lifetime %u\n", answer.result, answer.publicPort, unsigned(answer.lifetime));
    std::exit(answer.result >= 0 && answer.publicPort == 35110 && answer.lifetime == 3600 ? 0 : 1);
}

TEST(NATPMPExchangeTest, ASocketNumberedAbove1023IsWaitedOnAndAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
    if (telvo::testing::runShell("unshare -n ip link add tvpa type veth peer name tvpb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mapWithAHighDescriptor(), ::testing::ExitedWithCode(0), "result 0 port 35110 lifetime 3600");
}

}  // namespace
}  // namespace telvo
