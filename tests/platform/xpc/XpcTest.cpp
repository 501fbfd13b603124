// The XPC stand-in over real Unix sockets under a temporary root: typed calls and replies,
// replies exactly once, refused calls, caller credentials, interruption and invalidation.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/Log.h"
#include "platform/xpc/Message.h"
#include "support/TimeLimit.h"

namespace telvo::xpc {
namespace {

using dispatch::MainLoop;

bool waitUntil(const std::function<bool()>& pred, double seconds = 5) { return MainLoop::runUntil(pred, seconds); }

class AcceptAll : public ListenerDelegate {
public:
    explicit AcceptAll(InterfacePtr interface) : interface_(std::move(interface)) {}
    bool shouldAcceptNewConnection(Listener&, const ConnectionPtr& c) override {
        c->setExportedInterface(interface_);
        c->setInvalidationHandler([this] { ++invalidated; });
        {
            std::lock_guard<std::mutex> lock(mutex);
            accepted.push_back(c);
        }
        c->resume();
        return true;
    }
    // What the listener's queue took so far, copied under the lock it adds to it under.
    std::vector<ConnectionPtr> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }
    InterfacePtr interface_;
    std::mutex mutex;
    std::vector<ConnectionPtr> accepted;
    std::atomic<int> invalidated{0};
};

class XpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        char tmpl[] = "/tmp/telvo-xpc-XXXXXX";
        root_ = mkdtemp(tmpl);
        fs::setRootForTesting(root_);
        setLogHandler([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            logLines_.push_back(line);
        });
        interface_ = std::make_shared<Interface>("TestProtocol");
        interface_->add({"echo:reply:", {ArgType::Any}, true, [](const ValueArray& a, const Reply& r) { r(a[0]); }});
        interface_->add({"twice:", {}, true, [](const ValueArray&, const Reply& r) {
                             r(Value("first"));
                             r(Value("second"));
                         }});
        interface_->add({"never:", {}, true, [](const ValueArray&, const Reply&) {}});
        interface_->add({"setInteger:forKey:", {ArgType::Integer, ArgType::String}, false,
                         [this](const ValueArray& a, const Reply&) {
                             std::lock_guard<std::mutex> lock(callsMutex_);
                             calls_.push_back(a[1].string() + "=" + std::to_string(a[0].intValue()));
                         }});
        interface_->add({"setObject:forKey:", {ArgType::Any, ArgType::String}, false,
                         [this](const ValueArray& a, const Reply&) {
                             std::lock_guard<std::mutex> lock(callsMutex_);
                             calls_.push_back(a[1].string() + (a[0].isNull() ? " removed" : "=" + a[0].description()));
                         }});
        delegate_ = std::make_shared<AcceptAll>(interface_);
        listener_ = Listener::create("com.example.test");
        listener_->setDelegate(delegate_);
        ASSERT_EQ(listener_->resume(), nullptr);
    }
    void TearDown() override {
        listener_->invalidate();
        for (auto& c : delegate_->taken()) c->invalidate();
        MainLoop::resetForTesting();
        setLogHandler(nullptr);
        fs::setRootForTesting("");
        std::filesystem::remove_all(root_);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(callsMutex_);
        return calls_;
    }
    bool logged(const std::string& part) {
        std::lock_guard<std::mutex> lock(logMutex_);
        for (const auto& l : logLines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    std::string root_;
    InterfacePtr interface_;
    std::shared_ptr<AcceptAll> delegate_;
    ListenerPtr listener_;
    std::mutex callsMutex_, logMutex_;
    std::vector<std::string> calls_, logLines_;
};

TEST_F(XpcTest, CallsRunInOrderAndEveryReplyArrivesOnceOnTheConnectionQueue) {
    auto c = Connection::connectToService("com.example.test", Connection::kPrivileged);
    c->resume();
    std::mutex m;
    std::vector<Value> replies;
    std::atomic<int> onQueue{0};
    auto collect = [&](const Value& v) {
        if (c->queue()->isCurrent()) ++onQueue;
        std::lock_guard<std::mutex> lock(m);
        replies.push_back(v);
    };
    Value dict;
    dict.set("a", ValueArray{Value(1), Value("x</term>y")});
    c->call("echo:reply:", {Value("text")}, collect);
    c->call("echo:reply:", {dict}, collect);
    c->call("twice:", {}, collect);
    c->call("never:", {}, collect);
    c->call("echo:reply:", {Value()}, collect);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(m);
        return replies.size() >= 5;
    }));
    // A short grace for a stray second reply.
    waitUntil([] { return false; }, 0.2);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], Value("text"));
    EXPECT_EQ(replies[1], dict);
    EXPECT_EQ(replies[2], Value("first"));
    EXPECT_TRUE(replies[3].isNull());  // a handler that never replies answers nil
    EXPECT_TRUE(replies[4].isNull());
    EXPECT_EQ(onQueue.load(), 5);
    c->invalidate();
}

TEST_F(XpcTest, ArgumentsOfTheWrongTypeAreRefusedBeforeTheHandler) {
    auto c = Connection::connectToService("com.example.test", Connection::kPrivileged);
    c->resume();
    c->call("setInteger:forKey:", {Value("12"), Value("port")});          // text for an integer
    c->call("setInteger:forKey:", {Value(5110)});                         // too few
    c->call("noSuchOperation", {});
    c->call("setInteger:forKey:", {Value(5110), Value("port")});
    c->call("setObject:forKey:", {Value(), Value("ssl")});                // nil survives as nil
    ASSERT_TRUE(waitUntil([&] { return calls().size() >= 2; }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"port=5110", "ssl removed"}));
    EXPECT_TRUE(logged("argument 1 is no integer"));
    EXPECT_TRUE(logged("takes 2 arguments, not 1"));
    EXPECT_TRUE(logged("no operation \"noSuchOperation\""));
    c->invalidate();
}

TEST_F(XpcTest, ACallTheRemoteObjectInterfaceDoesNotDeclareNeverLeavesThisEnd) {
    auto c = Connection::connectToService("com.example.test", Connection::kPrivileged);
    auto remote = std::make_shared<Interface>("TestClientView");
    remote->add({"setInteger:forKey:", {ArgType::Integer, ArgType::String}, false, nullptr});
    c->setRemoteObjectInterface(remote);
    c->resume();
    // The error handlers stay with the connection until it has ended, which may be after this
    // test has returned: what they write is theirs to keep.
    struct Refusals {
        std::mutex mutex;
        std::vector<std::pair<long, std::string>> list;
    };
    auto refusals = std::make_shared<Refusals>();
    std::mutex& mutex = refusals->mutex;
    std::vector<std::pair<long, std::string>>& refused = refusals->list;
    auto refusal = [refusals](const ErrorPtr& e) {
        std::lock_guard<std::mutex> lock(refusals->mutex);
        refusals->list.emplace_back(e ? e->code : 0, e ? e->message : "");
    };
    // The peer exports echo:reply:, but this end's view of it does not.
    c->call("echo:reply:", {Value(1)}, [](const Value&) { ADD_FAILURE() << "an undeclared call was answered"; }, refusal);
    c->call("setInteger:forKey:", {Value("12"), Value("port")}, nullptr, refusal);
    c->call("setInteger:forKey:", {Value(5110), Value("port")}, nullptr, refusal);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return refused.size() >= 2 && !calls().empty();
    }));
    EXPECT_EQ(calls(), (std::vector<std::string>{"port=5110"}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(refused.size(), 2u);
        EXPECT_EQ(refused[0].first, Connection::kReplyInvalid);
        EXPECT_NE(refused[0].second.find("no operation \"echo:reply:\""), std::string::npos) << refused[0].second;
        EXPECT_NE(refused[1].second.find("argument 1 is no integer"), std::string::npos) << refused[1].second;
    }
    // Refused here, so the service never heard of them.
    EXPECT_FALSE(logged("echo:reply:"));
    EXPECT_FALSE(logged("argument 1 is no integer"));

    // A service that declares its client as having no operations calls nothing on it.
    ConnectionPtr accepted;
    {
        std::lock_guard<std::mutex> lock(delegate_->mutex);
        ASSERT_EQ(delegate_->accepted.size(), 1u);
        accepted = delegate_->accepted[0];
    }
    accepted->setRemoteObjectInterface(std::make_shared<Interface>("TestClientProtocol"));
    auto code = std::make_shared<std::atomic<long>>(0);
    accepted->call("echo:reply:", {Value(2)}, [](const Value&) {}, [code](const ErrorPtr& e) { *code = e ? e->code : -1; });
    ASSERT_TRUE(waitUntil([&] { return *code != 0; }));
    EXPECT_EQ(*code, Connection::kReplyInvalid);
    c->invalidate();
}

TEST_F(XpcTest, TheServiceSeesTheCallersCredentials) {
    auto c = Connection::connectToService("com.example.test", Connection::kPrivileged);
    c->resume();
    std::atomic<bool> done{false};
    c->call("echo:reply:", {Value(1)}, [&](const Value&) { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    ASSERT_EQ(delegate_->taken().size(), 1u);
    PeerCredentials peer = delegate_->taken()[0]->peerCredentials();
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, geteuid());
    EXPECT_TRUE(peer.alive());  // pinned at the accept
    EXPECT_EQ(c->peerCredentials().pid, getpid());
    c->invalidate();
}

TEST_F(XpcTest, NoSuchServiceInvalidatesTheClient) {
    auto c = Connection::connectToService("com.example.absent", Connection::kPrivileged);
    std::atomic<int> invalidated{0}, interrupted{0};
    c->setInvalidationHandler([&] { ++invalidated; });
    c->setInterruptionHandler([&] { ++interrupted; });
    c->resume();
    ASSERT_TRUE(waitUntil([&] { return invalidated.load() == 1; }));
    EXPECT_EQ(interrupted.load(), 0);
    EXPECT_TRUE(c->isInvalidated());
}

TEST_F(XpcTest, PeerGoneInterruptsTheClientWhichThenReconnects) {
    auto c = Connection::connectToService("com.example.test", Connection::kPrivileged);
    std::atomic<int> invalidated{0}, interrupted{0};
    c->setInvalidationHandler([&] { ++invalidated; });
    c->setInterruptionHandler([&] { ++interrupted; });
    c->resume();
    std::atomic<int> replies{0};
    c->call("echo:reply:", {Value(1)}, [&](const Value&) { ++replies; });
    ASSERT_TRUE(waitUntil([&] { return replies.load() == 1; }));
    // The service drops this caller: its side is invalidated, the client's only interrupted.
    delegate_->taken()[0]->invalidate();
    ASSERT_TRUE(waitUntil([&] { return interrupted.load() == 1 && delegate_->invalidated.load() == 1; }));
    EXPECT_EQ(invalidated.load(), 0);
    c->call("echo:reply:", {Value(2)}, [&](const Value& v) { replies += int(v.intValue()); });
    ASSERT_TRUE(waitUntil([&] { return replies.load() == 3; }));
    EXPECT_EQ(delegate_->taken().size(), 2u);
    // A client that goes away invalidates the service's connection.
    c->invalidate();
    ASSERT_TRUE(waitUntil([&] { return delegate_->invalidated.load() == 2 && invalidated.load() == 1; }));
}

TEST_F(XpcTest, ARefusingDelegateClosesTheConnection) {
    struct RefuseAll : ListenerDelegate {
        bool shouldAcceptNewConnection(Listener&, const ConnectionPtr&) override { return false; }
    };
    auto refuse = std::make_shared<RefuseAll>();
    listener_->setDelegate(refuse);
    auto c = Connection::connectToService("com.example.test", Connection::kPrivileged);
    std::atomic<int> interrupted{0};
    c->setInterruptionHandler([&] { ++interrupted; });
    c->resume();
    std::atomic<bool> replied{false};
    c->call("echo:reply:", {Value(1)}, [&](const Value&) { replied = true; });
    ASSERT_TRUE(waitUntil([&] { return interrupted.load() >= 1; }));
    EXPECT_FALSE(replied.load());
    c->invalidate();
}

// A caller speaking the wire form by hand, so that the test chooses who writes what: the test
// process connects (the caller pinned and checked), and a forked child writes on the same socket.
class RawCaller {
public:
    RawCaller() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        std::string host = fs::resolve(Connection::servicePath("com.example.test"));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        host.copy(address.sun_path, host.size());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawCaller() { ::close(fd_); }
    bool connected() const { return connected_; }
    // The value the service sends once it took the connection.
    Bytes readNonce() {
        for (int i = 0; i < 100; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            for (const Value& m : decoder_.feed(buf, size_t(n)))
                if (m["type"].string() == "hello") return m["nonce"].bytes();
        }
        return {};
    }
    static std::string call(const std::string& key, const Bytes& nonce) {
        Value m;
        m.set("type", "call");
        m.set("op", "setInteger:forKey:");
        m.set("args", packArguments({Value(1), Value(key)}));
        if (!nonce.empty()) m.set("nonce", Value(nonce));
        return encodeMessage(m);
    }
    // A call of `op` without arguments that the service answers (it carries an id).
    static std::string answeredCall(const std::string& op, long long id, const Bytes& nonce) {
        Value m;
        m.set("type", "call");
        m.set("op", op);
        m.set("id", Value(id));
        m.set("args", packArguments({}));
        if (!nonce.empty()) m.set("nonce", Value(nonce));
        return encodeMessage(m);
    }
    // The ids of the first `count` replies read within the wait, in their order.
    std::vector<long long> readReplies(size_t count, double seconds = 30) {
        std::vector<long long> ids;
        std::vector<char> buf(1 << 16);
        for (double waited = 0; ids.size() < count && waited < seconds; waited += 0.05) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n <= 0) break;
            for (const Value& m : decoder_.feed(buf.data(), size_t(n)))
                if (m["type"].string() == "reply") ids.push_back(m["id"].intValue());
        }
        return ids;
    }
    bool write(const std::string& bytes) { return ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    // Writes from a forked process (only a system call between fork and exit); true once it has.
    bool writeFromChild(const std::string& bytes) {
        pid_t child = ::fork();
        if (child == 0) _exit(::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : 1);
        int status = 0;
        return child > 0 && telvo::testing::waitChild(child, status, telvo::testing::kCommandLimit, "the child that writes") &&
               WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The service closed its end (within the wait).
    bool closedByService(double seconds = 10) {
        for (double waited = 0; waited < seconds; waited += 0.05) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    MessageDecoder decoder_;
};

TEST_F(XpcTest, OnlyTheCallerWithTheValueItWasSentIsHeardAndAnyOtherWriterEndsTheConnection) {
    struct Case {
        const char* what;
        std::function<bool(RawCaller&, const Bytes&)> attack;
    };
    const std::vector<Case> cases = {
        // Another process on the caller's socket, with the value it read there.
        {"child", [](RawCaller& r, const Bytes& nonce) { return r.writeFromChild(RawCaller::call("child", nonce)); }},
        // Half a message from the caller, the rest from another process: never one message.
        {"spliced",
         [](RawCaller& r, const Bytes& nonce) {
             std::string bytes = RawCaller::call("spliced", nonce);
             return r.write(bytes.substr(0, 20)) && r.writeFromChild(bytes.substr(20));
         }},
        // The caller itself, without the value or with another one.
        {"no value", [](RawCaller& r, const Bytes&) { return r.write(RawCaller::call("no value", {})); }},
        {"other value",
         [](RawCaller& r, const Bytes& nonce) {
             Bytes other = nonce;
             other[0] ^= 1;
             return r.write(RawCaller::call("other value", other));
         }},
    };
    int ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawCaller caller;
        ASSERT_TRUE(caller.connected());
        Bytes nonce = caller.readNonce();
        ASSERT_EQ(nonce.size(), 16u) << "no value from the service";
        // The caller's own message with the value is heard.
        ASSERT_TRUE(caller.write(RawCaller::call(std::string("first of ") + c.what, nonce)));
        ASSERT_TRUE(waitUntil([&] { return calls().size() == size_t(ended + 1); }));
        ASSERT_TRUE(c.attack(caller, nonce));
        EXPECT_TRUE(caller.closedByService()) << "the connection goes on";
        ++ended;
        EXPECT_TRUE(waitUntil([&] { return delegate_->invalidated.load() == ended; }));
        EXPECT_EQ(calls().size(), size_t(ended)) << "the attacker's call ran";
        EXPECT_TRUE(logged("refused a message on com.example.test"));
    }
    // Bytes written before the service took the connection never count, even from the caller.
    RawCaller early;
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(early.write(RawCaller::call("early", {})));
    EXPECT_TRUE(early.closedByService());
    EXPECT_EQ(calls().size(), size_t(ended));
}

// The daemon answers some calls from its main queue, which every client needs: a caller that
// sends calls and never reads their answers fills its socket, and the queue that answers must
// not wait for it (it waited up to ten seconds for each answer that did not fit).
TEST_F(XpcTest, AnswersToACallerWhoNeverReadsThemHoldNotTheQueueThatGivesThem) {
    std::mutex heldMutex;
    std::vector<Reply> held;
    interface_->add({"held:", {}, true, [&](const ValueArray&, const Reply& r) {
                         std::lock_guard<std::mutex> lock(heldMutex);
                         held.push_back(r);
                     }});
    const auto heldCount = [&] {
        std::lock_guard<std::mutex> lock(heldMutex);
        return held.size();
    };
    constexpr int kCalls = 6;
    auto caller = std::make_unique<RawCaller>();
    ASSERT_TRUE(caller->connected());
    const Bytes nonce = caller->readNonce();
    ASSERT_EQ(nonce.size(), 16u) << "no value from the service";
    for (int i = 1; i <= kCalls; ++i) ASSERT_TRUE(caller->write(RawCaller::answeredCall("held:", i, nonce)));
    ASSERT_TRUE(waitUntil([&] { return heldCount() == size_t(kCalls); }, 30));

    // Answers of 256 KiB each, given here, on a thread that is not the connection's: the
    // socket takes about one of them while the caller reads nothing.
    const Value bulky(std::string(256 * 1024, 'x'));
    const auto start = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        for (const Reply& r : held) r(bulky);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0) << "answering waited for a caller who reads nothing";

    // Nothing is lost: the caller that reads at last gets every answer, in order.
    std::vector<long long> expected;
    for (int i = 1; i <= kCalls; ++i) expected.push_back(i);
    EXPECT_EQ(caller->readReplies(kCalls), expected);
    caller.reset();
}

TEST(XpcMessageTest, TheDecoderCutsAnyByteSplitAndRefusesHugeLengths) {
    Value a, b;
    a.set("type", "call");
    a.set("args", packArguments({Value(), Value("x"), Value(3)}));
    b.set("type", "reply");
    std::string bytes = encodeMessage(a) + encodeMessage(b) + std::string("\0\0\0\5hello", 9);
    for (size_t split = 0; split <= bytes.size(); split += 7) {
        MessageDecoder d;
        auto first = d.feed(bytes.data(), split);
        auto rest = d.feed(bytes.data() + split, bytes.size() - split);
        first.insert(first.end(), rest.begin(), rest.end());
        ASSERT_EQ(first.size(), 2u) << split;
        EXPECT_EQ(first[0], a);
        EXPECT_EQ(d.droppedMessages(), 1u);  // "hello" is no dictionary
        ValueArray args;
        ASSERT_TRUE(unpackArguments(first[0]["args"], args));
        EXPECT_EQ(args, (ValueArray{Value(), Value("x"), Value(3)}));
    }
    MessageDecoder huge;
    huge.feed("\x7f\xff\xff\xff", 4);
    EXPECT_TRUE(huge.failed());
    ValueArray out;
    Value damaged;
    damaged.set("count", Value(1000000));
    EXPECT_FALSE(unpackArguments(damaged, out));
}

}  // namespace
}  // namespace telvo::xpc
