// The Unix-domain dictionary sockets over real sockets under a temporary root: paths, frames,
// a client and server exchanging dictionaries, refusal by peer credentials, closing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <mutex>
#include "net/unixsocket/GDUnixSocketClient.h"
#include "net/unixsocket/GDUnixSocketServer.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"

namespace telvo {
namespace {

using dispatch::MainLoop;

// Each path goes through both factories, which must agree. The length cases set the bound: "/"
// plus 102 letters is 103 bytes and is accepted, and one more letter, 104 bytes, is refused.
// "run/x.socket" passes while "tvs3.socket" fails, so the rule turns on a slash being present, not
// on a leading one.
TEST(GDUnixSocketPathTest, OnlyStandardPathsShorterThan104BytesMakeASocket) {
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {"/tmp/tvs3.socket", true},
        {"(dummy)", true},
        {"run/x.socket", true},
        {"tvs3.socket", false},                  // no "/"
        {"/tmp/../tmp/tvs3.socket", false},      // parent component
        {"/tmp//tvs3.socket", false},            // doubled slash
        {"/tmp/./tvs3.socket", false},
        {"/tmp/folder/", false},                 // trailing slash
        {"/" + std::string(102, 'a'), true},     // 103 bytes
        {"/" + std::string(103, 'a'), false},    // 104 bytes
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GDUnixSocket::initWithSocketPath(c.path) != nullptr, c.ok) << c.path;
        EXPECT_EQ(GDUnixSocketClient::initWithSocketPath(c.path) != nullptr, c.ok) << c.path;
    }
}

// Both dictionaries carry the terminator text inside a string and inside binary data. The encoder
// must therefore escape it so that "</term>" appears only where a frame really ends.
TEST(GDUnixSocketFrameTest, FramesSplitOrJoinedInAnyWayComeOutWholeAndInOrder) {
    Value a, b;
    a.set("key", "setpreference");
    a.set("pkey", "name");
    a.set("value", "ends with </term> and <b>&amp;</b>");
    b.set("key", "passcode");
    b.set("data", Value::data(std::string("</term>\0\xff", 9)));
    std::string bytes = GDUnixSocketEncodeFrame(a) + GDUnixSocketEncodeFrame(b);
    // The terminator occurs exactly where the frames end.
    size_t count = 0;
    // Counts every occurrence, overlapping ones included, by restarting one byte past each hit.
    // Exactly two hits means the embedded terminators never appear raw in the encoded bytes.
    for (size_t at = bytes.find("</term>"); at != std::string::npos; at = bytes.find("</term>", at + 1)) ++count;
    EXPECT_EQ(count, 2u);
    // Chunks of 1, 5 and 256 bytes split frames, and the terminator itself, at different places.
    // The whole buffer at once delivers both frames in one feed call.
    for (size_t chunk : {size_t(1), size_t(5), size_t(256), bytes.size()}) {
        GDUnixSocketFrameDecoder d;
        std::vector<Value> got;
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            // The last piece is cut to the bytes that remain. For example, with 256-byte chunks
            // the final feed gets bytes.size() minus the last multiple of 256.
            auto part = d.feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_EQ(got.size(), 2u) << chunk;
        EXPECT_EQ(got[0], a);
        EXPECT_EQ(got[1], b);
        // After whole frames the decoder must hold no leftover bytes. Any remainder would be glued
        // onto the next frame.
        EXPECT_EQ(d.pendingBytes(), 0u);
    }
    GDUnixSocketFrameDecoder junk;
    // 18 is the exact length of the string: 11 bytes of text plus the 7-byte terminator. The frame
    // is complete but not a dictionary, so it is counted as dropped and yields nothing.
    EXPECT_TRUE(junk.feed("not a plist</term>", 18).empty());
    EXPECT_EQ(junk.droppedFrames(), 1u);
    // Built with 64, this decoder is fed 100 bytes that contain no terminator. The test expects it
    // to enter a failed state rather than keep buffering.
    GDUnixSocketFrameDecoder small(64);
    std::string endless(100, 'x');
    small.feed(endless.data(), endless.size());
    EXPECT_TRUE(small.failed());
}

// Delegate shared by both ends of the tests. It records what arrives, and with echo set it writes
// back a copy of each dictionary marked "echoed" on the same socket it came from. Admission
// answers with admit.
class Recorder : public GDUnixSocketDelegate {
public:
    void unixSocketReceivedDictionary(const Value& d, GDUnixSocket* client) override {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(d);
        if (echo) {
            Value reply = d;
            reply.set("echoed", true);
            client->writeDictionary(reply);
        }
    }
    void unixSocketServerDidAcceptClientWithID(GDUnixSocketServer*, const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex);
        acceptedIDs.push_back(id);
    }
    void unixSocketServerDidStartListening(GDUnixSocketServer*) override { ++started; }
    void unixSocketServerDidClose(GDUnixSocketServer*, const ErrorPtr&) override { ++closed; }
    // The credentials are stored before answering, so even a refused peer leaves a record of who
    // asked.
    bool unixSocketServerShouldAcceptPeer(GDUnixSocketServer*, const xpc::PeerCredentials& peer) override {
        std::lock_guard<std::mutex> lock(mutex);
        lastPeer = peer;
        return admit;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    // The socket threads write these under the mutex; the test reads copies.
    std::vector<Value> receivedNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::vector<std::string> acceptedNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return acceptedIDs;
    }
    xpc::PeerCredentials lastPeerNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return lastPeer;
    }
    // Guards received, acceptedIDs and lastPeer, which the socket threads fill. The counters and
    // admit are atomic instead, so they can be read without the lock.
    std::mutex mutex;
    std::vector<Value> received;
    std::vector<std::string> acceptedIDs;
    std::atomic<int> started{0}, closed{0};
    xpc::PeerCredentials lastPeer;
    // Plain bool, read in callbacks. The tests set it before installing the delegate.
    bool echo = false;
    std::atomic<bool> admit{true};
};

class GDUnixSocketTest : public ::testing::Test {
protected:
    // A fresh main loop and a fresh temporary root per test. Logical paths such as
    // "/run/control/..." then resolve inside root_ and never touch the real system directory.
    void SetUp() override {
        MainLoop::resetForTesting();
        char tmpl[] = "/tmp/telvo-gdus-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::setRootForTesting(root_);
        fs::createDirectories("/run/control", 0750);
    }
    void TearDown() override {
        MainLoop::resetForTesting();
        fs::setRootForTesting("");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

TEST_F(GDUnixSocketTest, ServerAndClientExchangeDictionariesWhole) {
    auto server = GDUnixSocketServer::initWithSocketPath("/run/control/tvs3.socket");
    auto serverSide = std::make_shared<Recorder>();
    serverSide->echo = true;
    server->setDelegate(serverSide);
    ErrorPtr error;
    ASSERT_TRUE(server->listenWithError(&error)) << error->description();
    EXPECT_EQ(server->state(), GDUnixSocket::kStateListening);
    EXPECT_EQ(serverSide->started.load(), 1);
    struct stat st{};
    // fs::resolve maps the logical path to its place under root_. The plain stat call needs that
    // real path.
    ASSERT_EQ(stat(fs::resolve("/run/control/tvs3.socket").c_str(), &st), 0);
    // Listening leaves the socket file readable and writable by owner and group only, whatever the
    // directory mode.
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    auto client = GDUnixSocketClient::initWithSocketPath("/run/control/tvs3.socket");
    auto clientSide = std::make_shared<Recorder>();
    client->setDelegate(clientSide);
    ASSERT_TRUE(client->connectWithAutoRead(true, &error)) << error->description();
    EXPECT_EQ(client->state(), GDUnixSocket::kStateConnected);

    // A 100000-byte value makes one frame much larger than the small ones. It must still come back
    // whole through the echo.
    std::string big(100000, 'z');
    Value requests[3];
    requests[0].set("key", "setpreference");
    requests[0].set("value", "a</term>b");
    requests[1].set("key", "version");
    requests[2].set("key", "big");
    requests[2].set("value", big);
    for (const auto& r : requests) EXPECT_GT(client->writeDictionary(r, &error), 0);
    // Writing empty data reports zero bytes written and no failure.
    EXPECT_EQ(client->writeData("", &error), 0);
    // Waits for three echoes on the client. Each reply also proves the server received and decoded
    // the matching request.
    ASSERT_TRUE(MainLoop::runUntil([&] { return clientSide->count() == 3; }, 10));
    const std::vector<Value> asked = serverSide->receivedNow(), answered = clientSide->receivedNow();
    ASSERT_EQ(asked.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(asked[size_t(i)], requests[i]);
        EXPECT_EQ(answered[size_t(i)]["echoed"], Value(true));
        EXPECT_EQ(answered[size_t(i)]["value"], requests[i]["value"]);
    }
    EXPECT_EQ(serverSide->acceptedNow().size(), 1u);
    // Client and server run in this one process, so the peer credentials the server checked carry
    // this process's pid.
    EXPECT_EQ(serverSide->lastPeerNow().pid, getpid());
    // Accepted connections are not made from a path, so they report the placeholder path
    // "(dummy)".
    EXPECT_EQ(server->connectedClients().at(0)->socketPath(), "(dummy)");

    // Closing twice succeeds both times.
    EXPECT_TRUE(client->closeWithError(&error));
    EXPECT_TRUE(client->closeWithError(&error));
    EXPECT_EQ(client->state(), GDUnixSocket::kStateClosed);
    // After close, a write fails with -1 and a bad-socket error instead of reaching the old
    // descriptor.
    EXPECT_EQ(client->writeDictionary(requests[1], &error), -1);
    EXPECT_EQ(error->code, kGDUnixSocketErrorBadSocket);
    // The server's side of the connection only reaches the closed state once it sees the client's
    // end of stream.
    ASSERT_TRUE(MainLoop::runUntil([&] { return server->connectedClients().at(0)->state() == GDUnixSocket::kStateClosed; }, 60));

    // Closing with an error report notifies the delegate once and removes the socket file.
    EXPECT_TRUE(server->closeWithError(&error));
    EXPECT_EQ(serverSide->closed.load(), 1);
    EXPECT_FALSE(fs::exists("/run/control/tvs3.socket"));
}

TEST_F(GDUnixSocketTest, ARefusedPeerIsClosedWithoutAnAcceptReport) {
    auto server = GDUnixSocketServer::initWithSocketPath("/run/control/tvs3.socket");
    auto serverSide = std::make_shared<Recorder>();
    serverSide->admit = false;
    server->setDelegate(serverSide);
    ASSERT_TRUE(server->listenWithError());
    auto client = GDUnixSocketClient::initWithSocketPath("/run/control/tvs3.socket");
    // Without auto-read, the test reads the socket itself below.
    ASSERT_TRUE(client->connectWithAutoRead(false));
    Value r;
    r.set("key", "passcode");
    client->writeDictionary(r);
    ErrorPtr error;
    auto data = client->readWithError(&error);  // end of stream: the server closed it
    EXPECT_FALSE(data.has_value());
    // The refused connection delivered no dictionary to the delegate and produced no accept
    // report.
    EXPECT_EQ(serverSide->count(), 0u);
    EXPECT_TRUE(serverSide->acceptedNow().empty());
    server->closeSilently();
    // closeSilently skips the close report, unlike closeWithError in the exchange test, so the
    // count stays at zero.
    EXPECT_EQ(serverSide->closed.load(), 0);
}

TEST_F(GDUnixSocketTest, AStaleSocketFileIsReplacedButALiveServerKeepsItsPath) {
    // A socket file nobody listens on, as a crashed run leaves it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string host = fs::resolve("/run/control/tvs3.socket");
    // Binding creates the socket file, and closing the descriptor leaves that file behind with
    // nothing listening on it.
    host.copy(a.sun_path, host.size());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(stale);
    auto first = GDUnixSocketServer::initWithSocketPath("/run/control/tvs3.socket");
    ErrorPtr error;
    // The first server replaces the stale file and listens on the path.
    ASSERT_TRUE(first->listenWithError(&error)) << error->description();

    auto second = GDUnixSocketServer::initWithSocketPath("/run/control/tvs3.socket");
    // A second server on the same live path must fail with a bind error and leave the first
    // server's file in place. The client connect below shows the file is still there.
    EXPECT_FALSE(second->listenWithError(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kGDUnixSocketErrorBind);
    EXPECT_EQ(error->domain, "com.marrowind.GDUnixSocket");
    EXPECT_NE(error->message.find("Failed to bind socket. fd: "), std::string::npos) << error->message;
    // The failed server did not take the live one's file away.
    auto client = GDUnixSocketClient::initWithSocketPath("/run/control/tvs3.socket");
    EXPECT_TRUE(client->connectWithAutoRead(false, &error));
    first->closeSilently();
    auto nobody = GDUnixSocketClient::initWithSocketPath("/run/control/tvs3.socket");
    // Once the only listener closes, connecting fails with a connect error.
    EXPECT_FALSE(nobody->connectWithAutoRead(false, &error));
    EXPECT_EQ(error->code, kGDUnixSocketErrorConnect);
}

// The server's operations on its clients do nothing: no reply is sent by identifier (the
// completion form still answers), a second read does not start on a client, and the clients
// stay connected and served.
TEST_F(GDUnixSocketTest, TheServersClientOperationsLeaveItsClientsAsTheyAre) {
    auto server = GDUnixSocketServer::initWithSocketPath("/run/control/tvs3.socket");
    auto serverSide = std::make_shared<Recorder>();
    serverSide->echo = true;
    server->setDelegate(serverSide);
    ASSERT_TRUE(server->listenWithError());
    auto client = GDUnixSocketClient::initWithSocketPath("/run/control/tvs3.socket");
    auto clientSide = std::make_shared<Recorder>();
    client->setDelegate(clientSide);
    ASSERT_TRUE(client->connectWithAutoRead(true));
    Value request;
    request.set("key", "version");
    ASSERT_GT(client->writeDictionary(request), 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return clientSide->count() == 1; }, 60));
    ASSERT_EQ(server->connectedClients().size(), 1u);
    GDUnixSocketPtr accepted = server->connectedClients()[0];
    const std::string id = accepted->uniqueID();

    // Starting a read on a client that already has one, then removing all clients, must change
    // nothing. The requests below still go through exactly one read loop.
    server->readOnConnection(accepted);
    server->removeAllClients();
    const std::string frame = GDUnixSocketEncodeFrame(request);
    EXPECT_FALSE(server->sendDataToClientWithID(frame, id));
    std::atomic<int> completions{0};
    std::atomic<bool> sent{true};
    // The completion form also returns false. Its completion still runs once on the main loop,
    // with ok false and no error object.
    EXPECT_FALSE(server->sendDataToClientWithID(frame, id, [&](bool ok, ErrorPtr error) {
        sent = ok;
        EXPECT_EQ(error, nullptr);
        ++completions;
    }));
    ASSERT_TRUE(MainLoop::runUntil([&] { return completions.load() == 1; }, 60)) << "the completion was never called";
    EXPECT_FALSE(sent.load());

    // Three more requests: each read once by the client's one loop and answered once.
    for (int i = 0; i < 3; ++i) ASSERT_GT(client->writeDictionary(request), 0);
    ASSERT_TRUE(MainLoop::runUntil([&] { return clientSide->count() == 4; }, 60));
    EXPECT_EQ(serverSide->count(), 4u);
    EXPECT_EQ(server->connectedClients().size(), 1u);
    EXPECT_EQ(accepted->state(), GDUnixSocket::kStateConnected);
    std::lock_guard<std::mutex> lock(clientSide->mutex);
    // The frame sent by identifier has no "echoed" key. Every received reply carrying the key
    // shows that nothing arrived through sendDataToClientWithID.
    for (const Value& reply : clientSide->received) EXPECT_EQ(reply["echoed"], Value(true)) << "nothing sent by identifier";
    server->closeSilently();
    client->close();
}

// The completion form of connect does not connect. It reports a connect error through the
// completion and leaves the client unconnected, with no descriptor, so it can still connect
// afterwards.
TEST_F(GDUnixSocketTest, ConnectingWithACompletionIsNotImplemented) {
    auto server = GDUnixSocketServer::initWithSocketPath("/run/control/tvs3.socket");
    auto serverSide = std::make_shared<Recorder>();
    server->setDelegate(serverSide);
    ASSERT_TRUE(server->listenWithError());
    auto client = GDUnixSocketClient::initWithSocketPath("/run/control/tvs3.socket");
    std::atomic<int> completions{0};
    std::atomic<bool> connected{true};
    ErrorPtr reported;
    std::mutex reportedMutex;
    client->connectWithAutoRead(true, [&](bool ok, ErrorPtr error) {
        std::lock_guard<std::mutex> lock(reportedMutex);
        connected = ok;
        reported = error;
        ++completions;
    });
    ASSERT_TRUE(MainLoop::runUntil([&] { return completions.load() == 1; }, 60)) << "the completion was never called";
    EXPECT_FALSE(connected.load());
    {
        std::lock_guard<std::mutex> lock(reportedMutex);
        ASSERT_NE(reported, nullptr);
        EXPECT_EQ(reported->domain, kGDUnixSocketErrorDomain);
        EXPECT_EQ(reported->code, kGDUnixSocketErrorConnect);
        EXPECT_NE(reported->message.find("Sorry, this one is not implemented"), std::string::npos) << reported->message;
    }
    EXPECT_EQ(client->state(), GDUnixSocket::kStateNone);
    EXPECT_EQ(client->fd(), -1);

    // The plain form connects; the server then has accepted exactly that one connection.
    ASSERT_TRUE(client->connectWithAutoRead(false));
    // Accept reports arrive from the server's side. The wait runs until one is recorded before the
    // client count is checked.
    ASSERT_TRUE(MainLoop::runUntil([&] {
        std::lock_guard<std::mutex> lock(serverSide->mutex);
        return !serverSide->acceptedIDs.empty();
    }, 60));
    EXPECT_EQ(server->connectedClients().size(), 1u);
    server->closeSilently();
    client->close();
}

}  // namespace
}  // namespace telvo
