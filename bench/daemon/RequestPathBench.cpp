// One statistics request answered on the event thread from a reply made already for another
// session (49 of 50 requests a second with clients polling once a second), over TLS on
// loopback, in this process: the server manager listens, a protocol client on the benchmark's
// thread logs in and asks. The first request is answered on the main queue; the benchmark
// then holds the main queue in a block that changes nothing (as another session's read does),
// so every request of the loop is answered from the shared reply by the socket's queue.
// - BM_SharedReplyOnEventThread/<compressed>: one request (about 700 bytes, as a client asking
//   for every type sends) and its reply (about 3.3 KB plain) per iteration. The client's own
//   cost is in the figure too; the daemon side's is read with
//     valgrind --tool=callgrind --separate-threads=yes bench_request_path
//       --benchmark_filter=BM_SharedReplyOnEventThread/1/iterations:2000 (and :4000)
//   (the event thread's file "callgrind.out.PID-NN", the one whose calls start at
//   EventLoop::threadMain, holds the socket side;
//   --toggle-collect='telvo::RemoteClient::socketTakesReadOnSocketQueue*' narrows it to the
//   session's share between the decrypted message and the bytes handed to the socket).
// - BM_ParseStatRequest: the same request's text turned into the collectors' request
//   attributes, as the main queue does for the first request after a sample.
// - BM_MainQueueStatRequest: the whole of such a request on the main queue when no shared
//   reply serves it (a session of its own, uncompressed): parsing, the collectors' nodes, the
//   reply's bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ProtocolClient.h"
#include "collectors/framework/StatCollector.h"
#include "daemon/ClientProtocol.h"
#include "daemon/Controller.h"
#include "daemon/RemoteClient.h"
#include "daemon/ReplyCache.h"
#include "daemon/ServerManager.h"
#include "daemon/TVSPreferences.h"
#include "foundation/ServerLog.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Root.h"
#include "platform/values/Format.h"
#include "platform/values/PropertyList.h"

using namespace telvo;
using telvo::testclient::ProtocolClient;

namespace {

const char* kTypes[] = {"cpu",  "load",     "memory", "network",     "disks",     "sensors",  "diskactivity", "uptime",
                        "smart", "diskinfo", "raid",   "corestorage", "processes", "softraid", "battery"};

// Answers every request with one "stat" element of its type holding a few samples, so that
// the whole reply is about the size a client asking for every type gets each second.
class SampleCollector : public StatCollector {
public:
    explicit SampleCollector(std::string type) : type_(std::move(type)) { setDatabaseEnabled(false); }
    std::string statType() const override { return type_; }
    std::vector<StatNodePtr> xmlNodesFromAttributes(const Value&) override {
        auto stat = StatNode::element("stat");
        stat->setAttribute("type", type_);
        for (int i = 0; i < 5; ++i) {
            auto sample = StatNode::element("s");
            sample->setAttribute("i", format("%i", 1000600 + i));
            sample->setAttribute("u", format("%.2f", 12.5 + i));
            sample->setAttribute("s", format("%.2f", 3.25 * i));
            stat->addChild(sample);
        }
        return {stat};
    }

private:
    std::string type_;
};

struct Server {
    std::string root;
    uint16_t port = 0;
    std::string passcode;
};

// The server manager listening on a private root with the benchmark's collectors.
const Server& server() {
    static Server s = [] {
        Server made;
        std::string pattern = "/tmp/bench-request-path-XXXXXX";
        made.root = mkdtemp(pattern.data());
        static std::string root = made.root;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        fs::setRootForTesting(made.root);
        setDaemonLogStream(fopen("/dev/null", "w"));
        made.port = uint16_t(20000 + ((getpid() + 11) % 20000));
        fs::createDirectories("/Library/Preferences");
        plist::writeFile(Value(ValueDictionary{{"port", Value(int(made.port))}, {"bonjour enabled", Value(0)}}),
                         TVSPreferences::kPath);
        DaemonCollectors c;
        StatCollectorPtr* slots[] = {&c.cpu,     &c.load,  &c.memory,     &c.network,   &c.disks,
                                     &c.sensors, &c.diskActivity, &c.uptime, &c.smart,    &c.diskInfo,
                                     &c.raid,    &c.coreStorage,  &c.processes, &c.softRaid, &c.battery};
        for (size_t i = 0; i < std::size(slots); ++i) *slots[i] = std::make_shared<SampleCollector>(kTypes[i]);
        c.processUpdateMask = [] { return uint64_t(0); };
        c.setProcessUpdateMask = [](uint64_t) {};
        c.updateProcesses = [] {};
        c.modelIdentifier = [] { return std::string("MacBookPro11,3"); };
        c.osVersion = [] { return std::string("10.15.7"); };
        Controller& controller = Controller::sharedController();
        controller.setCollectorsForTesting(c);
        controller.prepare();
        controller.start();
        dispatch::MainLoop::runUntil(
            [] { return ServerManager::sharedServerManager().status() == ServerManager::kListening; }, 60);
        made.passcode = TVSPreferences::sharedPreferences().passcode().value_or("");
        return made;
    }();
    return s;
}

std::string everyTypeRequest() {
    std::string request = "<tvx type=\"103\">";
    for (const char* type : kTypes) request += format("<stat type=\"%s\" samples=\"1000599\"></stat>", type);
    return request + "</tvx>";
}

void BM_SharedReplyOnEventThread(benchmark::State& state) {
    const Server& s = server();
    if (ServerManager::sharedServerManager().status() != ServerManager::kListening) {
        state.SkipWithError("the server manager does not listen");
        return;
    }
    const bool compressed = state.range(0) != 0;
    const std::string request = everyTypeRequest();
    ProtocolClient client;
    std::string error;
    // Runs `body` on a thread while the main loop serves the daemon side.
    auto withClient = [](auto body) {
        std::atomic<bool> finished{false};
        std::thread thread([&] {
            body();
            finished = true;
        });
        dispatch::MainLoop::runUntil([&] { return finished.load(); }, 120);
        thread.join();
    };
    bool loggedIn = false;
    withClient([&] {
        if (!client.connect("127.0.0.1", s.port, &error) || !client.send(ProtocolClient::hello(compressed)) ||
            !client.readAnswer() || !client.send(ProtocolClient::clientDetails("BENCH", "b")) || !client.readAnswer() ||
            !client.send(ProtocolClient::passcode(s.passcode)))
            return;
        auto accepted = client.readAnswer();
        loggedIn = accepted && accepted->type() == 103;
    });
    if (!loggedIn) {
        state.SkipWithError(("no session: " + error).c_str());
        return;
    }
    size_t replyBytes = 0;
    // The loop runs in one main-queue block that changes nothing, once the request's reply
    // was made on the main queue and nothing (a collector's tick) has started since: every
    // request of the loop is then answered by the socket's queue.
    bool served = false;
    for (int attempt = 0; attempt < 20 && !served; ++attempt) {
        bool answered = false;
        withClient([&] { answered = client.send(request) && client.readStatReply(30); });
        if (!answered) {
            state.SkipWithError("the first request got no reply");
            return;
        }
        bool ready = false, ran = false;
        dispatch::Queue::main()->async([&] {
            ReplyCache::shared().blockChangesNothing();
            ran = true;
            if (!ReplyCache::shared().findReady(request, 3, compressed)) return;
            ready = true;
            for (auto _ : state) {
                auto reply = client.send(request) ? client.readStatReply(30) : std::nullopt;
                if (!reply) {
                    state.SkipWithError("no reply from the socket's queue");
                    break;
                }
                replyBytes = reply->payload.size();
            }
        });
        dispatch::MainLoop::runUntil([&] { return ran; }, 3600);
        served = ready;
    }
    if (!served) {
        state.SkipWithError("no reply stayed ready for the socket's queue");
        return;
    }
    state.counters["reply_bytes"] = double(replyBytes);
    state.counters["request_bytes"] = double(request.size());
    client.close();
    dispatch::MainLoop::runUntil([] { return ServerManager::sharedServerManager().clients().empty(); }, 60);
}
BENCHMARK(BM_SharedReplyOnEventThread)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
// Fixed counts, for instruction counts under valgrind: the event thread's count at 4000 less
// its count at 2000, over 2000, is one request's cost there without the handshake.
BENCHMARK(BM_SharedReplyOnEventThread)->Arg(1)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SharedReplyOnEventThread)->Arg(1)->Iterations(4000)->Unit(benchmark::kMicrosecond);

// The part of a request read on the main queue (one a second: the first after a sample) that
// turns its text into the collectors' request attributes.
void BM_ParseStatRequest(benchmark::State& state) {
    const std::string request = everyTypeRequest();
    size_t types = 0;
    for (auto _ : state) {
        protocol::Message message;
        if (!protocol::parseMessage(request, message)) {
            state.SkipWithError("the request does not parse");
            return;
        }
        Value tree = protocol::statTreeFromRequest(message.root, nullptr);
        types = tree.dictionary().size();
        benchmark::DoNotOptimize(tree);
    }
    state.counters["types"] = double(types);
}
BENCHMARK(BM_ParseStatRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseStatRequest)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The whole of a request read on the main queue that no shared reply serves: parsing, the
// collectors' nodes and the reply made (uncompressed) by a session of its own.
void BM_MainQueueStatRequest(benchmark::State& state) {
    server();
    const std::string request = everyTypeRequest();
    auto session = RemoteClient::initDetachedForTesting(nullptr);
    session->processXML("<tvx type=\"100\" compression=\"0\" protocol=\"3\"></tvx>");
    ServerManager::sharedServerManager().addDeviceToAuthorizedList("BENCH-MAIN");
    session->processXML("<tvx type=\"101\" uuid=\"BENCH-MAIN\" name=\"b\"></tvx>");
    if (!session->authenticated()) {
        state.SkipWithError("the session is not authorised");
        return;
    }
    for (auto _ : state) session->processXML(request);
    state.counters["bytes_sent"] = session->bytesSent() / double(state.iterations());
}
BENCHMARK(BM_MainQueueStatRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MainQueueStatRequest)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
