// A client of the privileged helper for its tests, signed by the tests as they need:
//   helper-client [--dumpable] [--consent] <list.plist>
// Makes itself non-dumpable (unless --dumpable), says "ready", waits for a line "go" on its
// standard input; with --consent asks its administrator for the right to install (as the
// application does before an install) and prints "consent <status>"; then connects to the helper's service and sends every dictionary of the list (an
// XML property-list array) encrypted, without waiting; a dictionary with "__raw" (data) is sent
// as those bytes (and not waited for); at {"__pause"} it says "paused" and sends the rest after its
// next input line; at {"__close"} it ends the connection and says "closed". It prints "reply <index> '<text>'" for each answer, "error <index> <code>"
// for a call that failed, and "done" once every call with "reply" has been answered or has
// failed; then it stays connected until its standard input ends. At {"__written"} it waits
// until every call before it was written (so the helper took the connection: nothing is
// written before its value came) and says "written".
//
// A user's flood of lists:
//   helper-client [--dumpable] [--consent] --flood <seconds> <list.plist>
// After "go" (and the consent, as above) sends the list's messages as one batch, waits until
// each of the batch's calls with "reply" has been answered or has failed (at most a minute),
// and sends the next batch, for <seconds>. When a call failed (the helper ended the
// connection, or refused it) the next batch goes on a new connection. Then it prints
// "flood batches <n> replies <n> errors <n> reconnections <n> stalled <n>" (stalled: batches
// unanswered after a minute, whose connection it ended) and "done", and stays until its
// standard input ends.
//
// Connections that send nothing:
//   helper-client [--dumpable] --silent <count> <pause-after>
// After "go" opens <count> connections one after another, each replacing the one before: the
// next is opened, and once the helper has taken it (its value came) or refused it, the older
// one is closed (a refused one is closed and the older kept). It writes nothing on any. It
// prints "connected <i>", "refused <i>" or "unanswered <i>" (nothing within a minute) for
// each; after connection <pause-after> it says "paused" and goes on after its next input line.
// Then "silent connected <n> refused <n> unanswered <n>" and "done"; it holds the last
// connection until its standard input ends.
//
// Connections opened at once:
//   helper-client [--dumpable] --burst <count> <say-after>
// After "go" connects <count> times in a row without waiting for the helper (a connect waits
// only while the service's backlog is full), writing nothing on any, and says "opened
// <say-after>" once that many are connected. Then it tells of each as --silent does:
// "burst connected <n> refused <n> unanswered <n> last <outcome>" (the last one's) and "done";
// it holds them all until its standard input ends.
//
// As the attacker (an unsigned copy, run by the user):
//   helper-client --attack exec-after-connect|write-then-exec <go-file> <signed-client> <list.plist>
// Connects once as itself (a connection the helper refuses), waits for <go-file>, then:
// - exec-after-connect: opens a socket, forks, connects, and executes the signed client, which
//   makes itself non-dumpable and waits; the child waits for "<go-file>.2", takes the value the
//   helper sends on the shared socket if any, writes the list's messages with it, and prints
//   "closed" when the helper ends the connection or "answered" when it replies.
// - handover: as exec-after-connect, but the child writes with SCM_CREDENTIALS naming the signed
//   client (its parent) as the sender, which the kernel allows the owner of a user and pid
//   namespace inside it (run under "unshare -U -r -p -f"). It first tries that on a socket pair
//   of its own and prints "forge ok" or "forge refused".
// - write-then-exec: connects, writes the list's messages, and executes the signed client.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include "helper/HelperMessage.h"
#include "platform/authorization/Authorization.h"
#include "platform/codesign/ProtectSelf.h"
#include "platform/values/PropertyList.h"
#include "platform/fs/Root.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Interface.h"
#include "platform/xpc/Message.h"

using namespace telvo;

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
int gOutstanding = 0;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(gMutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void answered() {
    std::lock_guard<std::mutex> lock(gMutex);
    --gOutstanding;
    gChanged.notify_all();
}

Value readList(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return plist::parse(text.str());
}

bool waitForFile(const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) return true;
        ::usleep(10000);
    }
    return false;
}

int connectToHelper() {
    std::string host = fs::resolve(xpc::Connection::servicePath("com.kestro.telvoserver.installerhelper"));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    host.copy(address.sun_path, std::min(host.size(), sizeof address.sun_path - 1));
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The list's messages as the stand-in frames calls, with the value when there is one.
std::string frames(const Value& list, const Bytes& nonce) {
    std::string out;
    for (size_t i = 0; i < list.count(); ++i) {
        std::optional<Bytes> encrypted = helper::encodeHelperMessage(helper::HelperCommand(list.at(i)));
        if (!encrypted) continue;
        Value call;
        call.set("type", "call");
        call.set("op", "processCommand:reply:");
        call.set("args", xpc::packArguments({Value(*encrypted)}));
        call.set("id", Value(static_cast<long long>(i + 1)));
        if (!nonce.empty()) call.set("nonce", Value(nonce));
        out += xpc::encodeMessage(call);
    }
    return out;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes the bytes in one message whose credentials name `pid` as the sender.
bool sendAs(int fd, pid_t pid, const std::string& bytes) {
    iovec io{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred credentials{pid, ::getuid(), ::getgid()};
    std::memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Whether the kernel lets this process name `pid` as the sender: tried on a pair of its own.
bool canSendAs(pid_t pid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    const bool ok = sendAs(pair[0], pid, "x");
    ::close(pair[0]);
    ::close(pair[1]);
    return ok;
}

int attack(const std::string& mode, const std::string& goFile, const char* signedClient, const char* listPath) {
    Value list = readList(listPath);
    // A connection of its own that the helper refuses (this program is not signed).
    int decoy = connectToHelper();
    if (decoy < 0 || !waitForFile(goFile)) return 4;
    char* const args[] = {const_cast<char*>(signedClient), const_cast<char*>(listPath), nullptr};
    if (mode == "write-then-exec") {
        int fd = connectToHelper();
        if (fd < 0 || !writeAll(fd, frames(list, {}))) return 5;
        ::execv(signedClient, args);
        return 6;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 5;
    pid_t child = ::fork();
    if (child < 0) return 5;
    if (child > 0) {
        std::string host = fs::resolve(xpc::Connection::servicePath("com.kestro.telvoserver.installerhelper"));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        host.copy(address.sun_path, std::min(host.size(), sizeof address.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 5;
        ::execv(signedClient, args);
        return 6;
    }
    if (!waitForFile(goFile + ".2")) _exit(4);
    // The best the child can do: read the value the helper sent to the checked process.
    Bytes nonce;
    xpc::MessageDecoder decoder;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) {
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            for (const Value& m : decoder.feed(buf, size_t(n)))
                if (m["type"].string() == "hello") nonce = m["nonce"].bytes();
    }
    say(nonce.empty() ? "no value" : "took the value");
    const bool handover = mode == "handover";
    if (handover) say(canSendAs(::getppid()) ? "forge ok" : "forge refused");
    if (!(handover ? sendAs(fd, ::getppid(), frames(list, nonce)) : writeAll(fd, frames(list, nonce)))) {
        say("closed");
        _exit(0);
    }
    say("sent");
    for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 30000) <= 0) break;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            say("closed");
            _exit(0);
        }
        for (const Value& m : decoder.feed(buf, size_t(n)))
            if (m["type"].string() == "reply") {
                say("answered");
                _exit(0);
            }
    }
    say("timed out");
    _exit(0);
}

// Whether a line came on standard input (false at its end).
bool readLine() {
    char line[256];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

// Waits until every call made on `connection` before now was written: a call this end's
// interface refuses fails in its turn on the connection's queue, after those before it.
void waitUntilWritten(const xpc::ConnectionPtr& connection) {
    auto written = std::make_shared<std::promise<void>>();
    connection->call("written", {}, [](const Value&) {}, [written](const ErrorPtr&) { written->set_value(); });
    written->get_future().wait();
}

// What the helper does with a connection that sends nothing: "connected" once its value came,
// "refused" when it ended the connection first, "unanswered" after a minute of neither.
const char* admission(int fd) {
    xpc::MessageDecoder decoder;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return "unanswered";
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return "unanswered";
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "refused";
        for (const Value& m : decoder.feed(buf, size_t(n)))
            if (m["type"].string() == "hello") return "connected";
    }
}

int silent(int count, int pauseAfter) {
    say("ready");
    char line[256];
    if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "go", 2) != 0) return 0;
    int held = -1;
    int connected = 0, refused = 0, unanswered = 0;
    for (int i = 1; i <= count; ++i) {
        const int fd = connectToHelper();
        const std::string outcome = fd < 0 ? "refused" : admission(fd);
        if (outcome == "connected") {
            ++connected;
            // The newer one is taken: the older goes.
            if (held >= 0) ::close(held);
            held = fd;
        } else {
            ++(outcome == "refused" ? refused : unanswered);
            if (fd >= 0) ::close(fd);
        }
        say(outcome + " " + std::to_string(i));
        if (i == pauseAfter) {
            say("paused");
            if (!readLine()) return 0;
        }
    }
    say("silent connected " + std::to_string(connected) + " refused " + std::to_string(refused) + " unanswered " +
        std::to_string(unanswered));
    say("done");
    while (readLine()) {
    }
    if (held >= 0) ::close(held);
    return 0;
}

int burst(int count, int sayAfter) {
    say("ready");
    if (!readLine()) return 0;
    std::vector<int> fds;
    for (int i = 1; i <= count; ++i) {
        fds.push_back(connectToHelper());
        if (i == sayAfter) say("opened " + std::to_string(i));
    }
    int connected = 0, refused = 0, unanswered = 0;
    std::string last;
    for (int fd : fds) {
        last = fd < 0 ? "refused" : admission(fd);
        ++(last == "connected" ? connected : last == "refused" ? refused : unanswered);
    }
    say("burst connected " + std::to_string(connected) + " refused " + std::to_string(refused) + " unanswered " +
        std::to_string(unanswered) + " last " + last);
    say("done");
    while (readLine()) {
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return 0;
}

// One batch of a flood: its calls with "reply" not answered yet, and whether one failed.
struct Batch {
    std::mutex mutex;
    std::condition_variable changed;
    int outstanding = 0;
    bool failed = false;
};

int flood(const Value& list, double seconds) {
    struct Message {
        Bytes bytes;
        bool wantsReply;
    };
    std::vector<Message> messages;
    for (size_t i = 0; i < list.count(); ++i) {
        const Value& entry = list.at(i);
        std::optional<Bytes> encrypted = helper::encodeHelperMessage(helper::HelperCommand(entry));
        if (!encrypted) return 3;
        messages.push_back({*encrypted, entry.has("reply")});
    }
    // Static: a handler may still run after the counts are printed.
    static std::atomic<long> replies{0}, errors{0};
    long batches = 0, reconnections = 0, stalled = 0;
    xpc::ConnectionPtr connection;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!connection || connection->isInvalidated()) {
            if (connection) ++reconnections;
            connection =
                xpc::Connection::connectToService("com.kestro.telvoserver.installerhelper", xpc::Connection::kPrivileged);
            // The helper ending it ends it: the next batch makes a new one.
            connection->setReconnectsAfterInterruption(false);
            connection->resume();
        }
        auto batch = std::make_shared<Batch>();
        for (const Message& message : messages) {
            if (message.wantsReply) {
                std::lock_guard<std::mutex> lock(batch->mutex);
                ++batch->outstanding;
            }
            const bool wantsReply = message.wantsReply;
            connection->call(
                "processCommand:reply:", {Value(message.bytes)},
                [batch, wantsReply](const Value&) {
                    if (!wantsReply) return;
                    ++replies;
                    std::lock_guard<std::mutex> lock(batch->mutex);
                    --batch->outstanding;
                    batch->changed.notify_all();
                },
                [batch, wantsReply](const ErrorPtr&) {
                    if (wantsReply) ++errors;
                    std::lock_guard<std::mutex> lock(batch->mutex);
                    batch->failed = true;
                    if (wantsReply) --batch->outstanding;
                    batch->changed.notify_all();
                });
        }
        ++batches;
        std::unique_lock<std::mutex> lock(batch->mutex);
        if (!batch->changed.wait_for(lock, std::chrono::seconds(60), [&] { return batch->outstanding <= 0; })) {
            // Unanswered for a minute: ended here, which fails what is left of it.
            ++stalled;
            lock.unlock();
            connection->invalidate();
            lock.lock();
            if (!batch->changed.wait_for(lock, std::chrono::seconds(60), [&] { return batch->outstanding <= 0; })) break;
        }
        if (batch->failed) {
            lock.unlock();
            connection->invalidate();
        }
    }
    // Each batch's calls were answered or failed before the next was sent (but after a second
    // minute of nothing): the counts are whole.
    say("flood batches " + std::to_string(batches) + " replies " + std::to_string(replies.load()) + " errors " +
        std::to_string(errors.load()) + " reconnections " + std::to_string(reconnections) + " stalled " +
        std::to_string(stalled));
    say("done");
    while (readLine()) {
    }
    if (connection) connection->invalidate();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--attack") == 0) return attack(argv[2], argv[3], argv[4], argv[5]);
    int at = 1;
    if (argc > at && std::strcmp(argv[at], "--dumpable") == 0) {
        ++at;
    } else {
        codesign::protectSelf();
    }
    if (argc == at + 3 && std::strcmp(argv[at], "--silent") == 0) return silent(std::atoi(argv[at + 1]), std::atoi(argv[at + 2]));
    if (argc == at + 3 && std::strcmp(argv[at], "--burst") == 0) return burst(std::atoi(argv[at + 1]), std::atoi(argv[at + 2]));
    bool consent = false;
    if (argc > at && std::strcmp(argv[at], "--consent") == 0) {
        consent = true;
        ++at;
    }
    double floodSeconds = -1;
    if (argc > at + 1 && std::strcmp(argv[at], "--flood") == 0) {
        floodSeconds = std::atof(argv[at + 1]);
        at += 2;
    }
    if (argc <= at) {
        std::fprintf(stderr,
                     "usage: helper-client [--dumpable] [--consent] [--flood <seconds>] <list.plist>\n"
                     "       helper-client [--dumpable] --silent <count> <pause-after>\n"
                     "       helper-client [--dumpable] --burst <count> <say-after>\n");
        return 2;
    }
    std::ifstream in(argv[at]);
    std::stringstream text;
    text << in.rdbuf();
    Value list = plist::parse(text.str());
    say("ready");
    char line[256];
    if (!std::fgets(line, sizeof line, stdin) || std::strncmp(line, "go", 2) != 0) return 0;
    if (consent) {
        using namespace authorization;
        AuthorizationRights rights{kSMRightBlessPrivilegedHelper};
        AuthorizationRef reference = nullptr;
        const OSStatus status = AuthorizationCreate(&rights, kAuthorizationFlagsAskUser, &reference);
        if (reference) AuthorizationFree(reference, kAuthorizationFlagDefaults);
        say("consent " + std::to_string(status));
    }
    if (floodSeconds >= 0) return flood(list, floodSeconds);

    xpc::ConnectionPtr connection =
        xpc::Connection::connectToService("com.kestro.telvoserver.installerhelper", xpc::Connection::kPrivileged);
    // Declared here only to tell when the calls before a "__close" were written.
    auto declared = std::make_shared<xpc::Interface>("HelperToolProtocol");
    declared->add({"processCommand:reply:", {xpc::ArgType::Data}, true, nullptr});
    connection->setRemoteObjectInterface(declared);
    connection->setInvalidationHandler([] { say("invalidated"); });
    connection->setInterruptionHandler([] { say("interrupted"); });
    connection->resume();
    for (size_t i = 0; i < list.count(); ++i) {
        const Value& entry = list.at(i);
        if (entry.has("__pause")) {
            // Sends the rest once told to.
            say("paused");
            if (!std::fgets(line, sizeof line, stdin)) return 0;
            continue;
        }
        if (entry.has("__close")) {
            // Ends its side of the connection once every call before it was written, with those
            // calls still unanswered.
            waitUntilWritten(connection);
            connection->invalidate();
            say("closed");
            continue;
        }
        if (entry.has("__written")) {
            waitUntilWritten(connection);
            say("written");
            continue;
        }
        Bytes message;
        if (entry.has("__raw")) {
            message = entry["__raw"].bytes();
        } else {
            std::optional<Bytes> encrypted = helper::encodeHelperMessage(helper::HelperCommand(entry));
            if (!encrypted) return 3;
            message = *encrypted;
        }
        // A raw message is never answered: only its connection's end tells of it.
        const bool wantsReply = entry.has("reply") && !entry.has("__raw");
        if (wantsReply) {
            std::lock_guard<std::mutex> lock(gMutex);
            ++gOutstanding;
        }
        connection->call(
            "processCommand:reply:", {Value(message)},
            [i, wantsReply](const Value& reply) {
                say("reply " + std::to_string(i) + " '" + reply.stringValue() + "'");
                if (wantsReply) answered();
            },
            [i, wantsReply](const ErrorPtr& error) {
                say("error " + std::to_string(i) + " " + std::to_string(error ? error->code : 0));
                if (wantsReply) answered();
            });
    }
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait(lock, [] { return gOutstanding <= 0; });
    }
    say("done");
    while (std::fgets(line, sizeof line, stdin)) {
    }
    connection->invalidate();
    return 0;
}
