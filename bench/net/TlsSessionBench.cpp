// The TLS session's own cost per request and reply, without sockets or queues: a server and
// a client TlsEngine joined by two byte pipes in memory, after their handshake.
// - BM_TlsRequestAndReply/<reply bytes>: the client sends a request of 700 bytes (the size of
//   a protocol client's request for every statistics type), the server reads it and answers
//   with that many bytes, the client reads them. Instruction counts (valgrind --tool=callgrind)
//   are the steady measure; the time shows the same on a quiet machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchTlsIdentity.h"
#include "net/socket/GCDAsyncSocket.h"
#include "net/socket/TlsEngine.h"
#include "net/socket/TlsStatus.h"

using namespace telvo;

namespace {

// One direction between the two sessions.
struct Pipe {
    std::vector<uint8_t> bytes;
    size_t read = 0;
};

void join(TlsEngine& engine, Pipe& in, Pipe& out) {
    engine.setIOFuncs(
        [&in](uint8_t* buffer, size_t* length) {
            const size_t n = std::min(*length, in.bytes.size() - in.read);
            std::copy_n(in.bytes.begin() + long(in.read), n, buffer);
            in.read += n;
            if (in.read == in.bytes.size()) in.bytes.clear(), in.read = 0;
            *length = n;
            return n ? tls::noErr : tls::errSSLWouldBlock;
        },
        [&out](const uint8_t* data, size_t* length) {
            out.bytes.insert(out.bytes.end(), data, data + *length);
            return tls::noErr;
        });
}

bool readAll(TlsEngine& engine, std::vector<uint8_t>& buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        size_t n = 0;
        const int32_t status = engine.read(buffer.data() + done, length - done, &n);
        done += n;
        if (n == 0 && status != tls::noErr) return false;
    }
    return true;
}

void BM_TlsRequestAndReply(benchmark::State& state) {
    static const std::string pem = benchIdentityPEM();
    if (pem.empty()) {
        state.SkipWithError("the openssl tool could not make a certificate");
        return;
    }
    auto server = TlsEngine::create(true);
    auto client = TlsEngine::create(false);
    Pipe toServer, toClient;
    join(*server, toServer, toClient);
    join(*client, toClient, toServer);
    server->setCertificate(ValueArray{Value::data(pem)});
    for (int step = 0; step < 20; ++step) {
        const int32_t c = client->handshake(), s = server->handshake();
        if (c == tls::noErr && s == tls::noErr) break;
    }
    // An authorised session keeps its buffers between messages, as the daemon's do.
    server->keepRecordBuffers(true);
    client->keepRecordBuffers(true);
    const std::vector<uint8_t> request(700, 'q'), reply(size_t(state.range(0)), 'r');
    std::vector<uint8_t> buffer(std::max(request.size(), reply.size()));
    for (auto _ : state) {
        size_t n = 0;
        client->write(request.data(), request.size(), &n);
        if (!readAll(*server, buffer, request.size())) {
            state.SkipWithError("the server read no request");
            return;
        }
        server->write(reply.data(), reply.size(), &n);
        if (!readAll(*client, buffer, reply.size())) {
            state.SkipWithError("the client read no reply");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(request.size() + reply.size()));
}
BENCHMARK(BM_TlsRequestAndReply)->Arg(3800)->Arg(65536);

}  // namespace
