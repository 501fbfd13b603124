// A served request's cost on the socket layer and the event thread: a GCDAsyncSocket TLS
// server on loopback that answers each request on the socket's own queue, as a session
// answers from its reply cache, and a blocking OpenSSL client in the benchmark's thread.
// - BM_SocketTlsRequestAndReply: the client sends a request of 700 bytes ending in the
//   terminator, the server reads it, answers with 3800 bytes and reads on; the client reads
//   the whole answer. Counters: the event loop's epoll_ctl calls per request.
//   Instruction counts (valgrind --tool=callgrind) and `strace -c -f` are the steady measures:
//   under callgrind each round's loop alone is dumped (every thread's instructions), to be
//   divided by that round's iterations.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "BenchCallgrind.h"

#include "BenchTlsIdentity.h"
#include "net/socket/GCDAsyncSocket.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/detail/EventLoop.h"

using namespace telvo;

namespace {

const Bytes& terminator() {
    static const Bytes* t = new Bytes{'<', '/', 't', 'v', 'x', '>'};
    return *t;
}

// Answers every message on the socket's queue and keeps the accepted sockets.
class AnsweringServer : public GCDAsyncSocketDelegate {
public:
    AnsweringServer(std::string pem, size_t replyBytes)
        : pem_(std::move(pem)), reply_(std::make_shared<const Bytes>(replyBytes, 'r')) {}

    void socketDidAcceptNewSocket(const GCDAsyncSocketPtr&, const GCDAsyncSocketPtr& socket) override {
        Value settings;
        settings.set(kCFStreamSSLIsServer, true);
        settings.set(kCFStreamSSLCertificates, ValueArray{Value::data(pem_)});
        socket->setKeepsTLSRecordBuffers(true);
        socket->startTLS(settings);
        socket->readDataToData(terminator(), -1, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.push_back(socket);
    }
    bool socketTakesReadOnSocketQueue(const GCDAsyncSocketPtr& socket, const Bytes&, long) override {
        socket->writeData(reply_, -1, 1);
        socket->readDataToData(terminator(), -1, 0);
        return true;
    }
    bool respondsToWriteReports() const override { return false; }
    bool respondsToPartialReadReports() const override { return false; }

    void closeAll() {
        std::vector<GCDAsyncSocketPtr> sockets;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sockets.swap(sockets_);
        }
        for (auto& socket : sockets) socket->disconnect();
    }

private:
    const std::string pem_;
    const std::shared_ptr<const Bytes> reply_;
    std::mutex mutex_;
    std::vector<GCDAsyncSocketPtr> sockets_;
};

void BM_SocketTlsRequestAndReply(benchmark::State& state) {
    static const std::string pem = benchIdentityPEM();
    if (pem.empty()) {
        state.SkipWithError("the openssl tool could not make a certificate");
        return;
    }
    const size_t replyBytes = size_t(state.range(0));
    auto server = std::make_shared<AnsweringServer>(pem, replyBytes);
    auto listener = GCDAsyncSocket::initWithDelegate(server, dispatch::Queue::createSerial("bench.delegate"));
    ErrorPtr error;
    if (!listener->acceptOnInterface("127.0.0.1", 0, &error)) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener->localPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !SSL_set_fd(ssl, fd) ||
        SSL_connect(ssl) != 1) {
        state.SkipWithError("no TLS connection to the server");
    } else {
        std::string request(700 - terminator().size(), 'q');
        request.append(terminator().begin(), terminator().end());
        std::vector<char> buffer(replyBytes);
        // One exchange first: the server's side of the handshake ends after the client's
        // and is no part of a request's cost.
        auto exchange = [&] {
            if (SSL_write(ssl, request.data(), int(request.size())) != int(request.size())) return false;
            size_t got = 0;
            while (got < replyBytes) {
                const int n = SSL_read(ssl, buffer.data() + got, int(replyBytes - got));
                if (n <= 0) break;
                got += size_t(n);
            }
            return got == replyBytes;
        };
        if (!exchange()) state.SkipWithError("no first reply");
        const uint64_t controlsBefore = dispatch::detail::EventLoop::instance().controlCount();
        CALLGRIND_ZERO_STATS;
        for (auto _ : state) {
            if (!exchange()) {
                state.SkipWithError("the reply was cut short");
                break;
            }
        }
        CALLGRIND_DUMP_STATS_AT("round");
        const uint64_t controls = dispatch::detail::EventLoop::instance().controlCount() - controlsBefore;
        state.counters["epoll_ctl_per_request"] =
            benchmark::Counter(double(controls) / double(std::max<int64_t>(1, state.iterations())));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
    server->closeAll();
    listener->disconnect();
}
BENCHMARK(BM_SocketTlsRequestAndReply)->Arg(3800)->UseRealTime();

}  // namespace
