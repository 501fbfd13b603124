// A delegate that answers reads on the socket's own queue (socketTakesReadOnSocketQueue): the
// writes and reads it queues from there run after its call, in the order it queued them,
// whether messages come one at a time, several in one segment, or followed by the peer's end.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "SocketTestSupport.h"
#include "platform/dispatch/Queue.h"

namespace telvo {
namespace {

using sockettest::bytes;
using sockettest::RawClient;
using sockettest::terminator;
using sockettest::text;

// Answers each message with two writes ("A:" and "B:" with the message) and then reads the
// next; "<tvx>bye</tvx>" is answered with one write and a disconnect after writing.
class QueueAnsweringServer : public GCDAsyncSocketDelegate {
public:
    void socketDidAcceptNewSocket(const GCDAsyncSocketPtr&, const GCDAsyncSocketPtr& socket) override {
        socket->readDataToData(terminator(), 30, 0);
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(socket);
    }
    bool socketTakesReadOnSocketQueue(const GCDAsyncSocketPtr& socket, const Bytes& data, long) override {
        const std::string message = text(data);
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken.push_back(message);
        }
        if (message == "<tvx>bye</tvx>") {
            socket->writeData(bytes("last"), 30, 1);
            socket->disconnectAfterWriting();
            return true;
        }
        socket->writeData(bytes("A:" + message), 30, 1);
        socket->writeData(bytes("B:" + message), 30, 2);
        socket->readDataToData(terminator(), 30, 0);
        return true;
    }
    void socketDidReadData(const GCDAsyncSocketPtr&, const Bytes& data, long) override {
        std::lock_guard<std::mutex> lock(mutex);
        reported.push_back(text(data));
    }
    void socketDidDisconnect(const GCDAsyncSocketPtr&, const ErrorPtr&) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++disconnects;
        changed.notify_all();
    }
    bool waitForDisconnects(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(15), [&] { return disconnects >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GCDAsyncSocketPtr> connections;
    std::vector<std::string> taken, reported;
    int disconnects = 0;
};

struct Listening {
    std::shared_ptr<QueueAnsweringServer> server = std::make_shared<QueueAnsweringServer>();
    GCDAsyncSocketPtr listener = GCDAsyncSocket::initWithDelegate(server, dispatch::Queue::createSerial("test.delegate"));
    uint16_t port = 0;
    Listening() {
        ErrorPtr error;
        if (listener->acceptOnInterface("127.0.0.1", 0, &error)) port = listener->localPort();
    }
    ~Listening() {
        listener->disconnect();
        std::lock_guard<std::mutex> lock(server->mutex);
        for (auto& socket : server->connections) socket->disconnect();
    }
};

std::string answers(const std::vector<std::string>& messages) {
    std::string all;
    for (const std::string& m : messages) all += "A:" + m + "B:" + m;
    return all;
}

TEST(SocketQueueRead, AnswersInTheOrderQueuedOneAtATimeAndSeveralInOneSegment) {
    Listening l;
    ASSERT_NE(l.port, 0);
    RawClient client(AF_INET, l.port);
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(client.send("<tvx>1</tvx>"));
    EXPECT_EQ(client.readUntil("B:<tvx>1</tvx>"), answers({"<tvx>1</tvx>"}));
    // Three in one segment: each answer's two writes stay together and in order.
    ASSERT_TRUE(client.send("<tvx>2</tvx><tvx>3</tvx><tvx>4</tvx>"));
    EXPECT_EQ(client.readUntil("B:<tvx>4</tvx>"), answers({"<tvx>2</tvx>", "<tvx>3</tvx>", "<tvx>4</tvx>"}));
    ASSERT_TRUE(client.send("<tvx>bye</tvx>"));
    EXPECT_EQ(client.readUntil("last"), "last");
    EXPECT_TRUE(client.waitForClose());
    ASSERT_TRUE(l.server->waitForDisconnects(1));
    std::lock_guard<std::mutex> lock(l.server->mutex);
    EXPECT_EQ(l.server->taken,
              (std::vector<std::string>{"<tvx>1</tvx>", "<tvx>2</tvx>", "<tvx>3</tvx>", "<tvx>4</tvx>", "<tvx>bye</tvx>"}));
    EXPECT_TRUE(l.server->reported.empty());
}

// The peer's end closes the connection once the bytes before it are taken (no half-duplex
// here): every message is still taken, in order, and what was answered before the close
// arrives whole and in order; an answer still waiting when the end is seen is dropped.
TEST(SocketQueueRead, MessagesBeforeThePeersEndAreTakenAndAnsweredInOrder) {
    Listening l;
    ASSERT_NE(l.port, 0);
    RawClient client(AF_INET, l.port);
    ASSERT_TRUE(client.isOpen());
    ASSERT_TRUE(client.send("<tvx>1</tvx><tvx>2</tvx>"));
    ::shutdown(client.fd(), SHUT_WR);
    ASSERT_TRUE(l.server->waitForDisconnects(1));
    {
        std::lock_guard<std::mutex> lock(l.server->mutex);
        EXPECT_EQ(l.server->taken, (std::vector<std::string>{"<tvx>1</tvx>", "<tvx>2</tvx>"}));
    }
    // Read until the server's close (the bound only guards against a hang).
    const std::string got = client.readUntil("never", 15);
    const std::string all = answers({"<tvx>1</tvx>", "<tvx>2</tvx>"});
    EXPECT_EQ(all.substr(0, got.size()), got);
}

}  // namespace
}  // namespace telvo
