/*
 * Shared helpers for the socket tests. One helper makes a single self-signed TLS identity with the
 * openssl command and wraps it as server TLS settings. Others count this process's descriptors
 * through /proc/self/fd and check for connected sockets so tests can detect leaks. EchoServer is a
 * socket delegate that records each event under a mutex and wakes a condition variable, so tests
 * block in waitFor on a predicate; listen must be called while the server is owned by a
 * shared_ptr. RawClient is a blocking loopback TCP client, and OpenSSLClient drives an openssl
 * child process through pipes, with stderr kept in a temporary file.
 */
#include "SocketTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/SignalChild.h"
#include "support/TimeLimit.h"

// Passed to posix_spawnp so the openssl child gets this process's environment.
extern char** environ;

namespace telvo::sockettest {
namespace {

// Seconds on the steady clock, used for every deadline here so wall-clock changes cannot shorten
// or stretch a wait.
double monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits up to `seconds` for `fd` to become readable.
bool readable(int fd, double seconds) {
    // The timeout is truncated to whole milliseconds (0.01 gives 10); a timeout or a poll error
    // both return false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, int(seconds * 1000)) > 0;
}

std::string makeTempDir() {
    // mkdtemp replaces the XXXXXX in the array itself; failure gives an empty path.
    char pattern[] = "/tmp/telvo-socket-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir ? dir : "";
}

}  // namespace

const std::string& testIdentityPEM() {
    // A function-local static, so the key and certificate are generated once per process; a
    // failure is also kept, as an empty string, for every later call.
    static const std::string pem = [] {
        ::signal(SIGPIPE, SIG_IGN);  // a peer that went away must not end the test program
        std::string dir = makeTempDir();
        if (dir.empty()) return std::string();
        const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TelvoServer2Test"
                                    " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
        std::string result;
        // Only a zero exit status counts; the result is the key followed by the certificate in one
        // PEM string, and the files are removed either way.
        if (telvo::testing::runShell(command) == 0) result = readFile(key) + readFile(cert);
        ::unlink(key.c_str());
        ::unlink(cert.c_str());
        ::rmdir(dir.c_str());
        return result;
    }();
    return pem;
}

// Server-side settings with the identity as the single certificate entry and kTLSProtocol1 as the
// lowest protocol accepted.
Value serverTLSSettings() {
    Value settings;
    settings.set(kCFStreamSSLIsServer, true);
    settings.set(kCFStreamSSLCertificates, ValueArray{Value::data(testIdentityPEM())});
    settings.set(GCDAsyncSocketSSLProtocolVersionMin, int(kTLSProtocol1));
    return settings;
}

// Skips the "." and ".." entries and subtracts the descriptor opendir itself holds; without /proc
// the count is 0.
int openDescriptorCount() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(d);
        --count;  // the directory's own descriptor
    }
    return count;
}

// Samples every 10 ms and returns once the count has stayed the same for 100 ms, or after 3 s in
// all, so descriptors still closing on other threads are not counted as a baseline.
int settledDescriptorCount() {
    int count = openDescriptorCount();
    auto still = std::chrono::steady_clock::now();
    const auto deadline = still + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = openDescriptorCount();
        if (now != count) {
            count = now;
            still = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still >= std::chrono::milliseconds(100)) {
            break;
        }
    }
    return count;
}

// Waits up to 2 s for the count to fall to `count` or below and returns the last value seen, which
// is above `count` if descriptors stayed open.
int descriptorCountAfterClosing(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int now = openDescriptorCount();
    while (now > count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = openDescriptorCount();
    }
    return now;
}

namespace {
// Port in host byte order for IPv4 and IPv6; any other family gives 0.
uint16_t portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// getpeername fails on anything that is not a connected socket, so only connected sockets are
// compared.
bool someSocketHasPeerPort(uint16_t port) {
    bool found = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(std::atoi(e->d_name), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                portOf(peer) == port)
                found = true;
        }
        ::closedir(d);
    }
    return found;
}
}  // namespace

uint16_t localPort(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return portOf(local);
}

// Polls every 5 ms; if no socket has the port at the first check, it returns true at once.
bool waitUntilNoSocketHasPeerPort(uint16_t port, double seconds) {
    const double end = monotonicNow() + seconds;
    while (someSocketHasPeerPort(port)) {
        if (monotonicNow() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

EchoServer::EchoServer(Options o) : queue(dispatch::Queue::createSerial("test.echo.delegate")), options(std::move(o)) {
    // The generated identity is used only when the options bring no TLS settings of their own.
    if (options.tlsSettings.isNull()) options.tlsSettings = serverTLSSettings();
}

uint16_t EchoServer::listen(const std::string& interface, ErrorPtr* error) {
    // The socket holds the server only weakly; port 0 lets the system choose, and localPort
    // reports the chosen port.
    listener = GCDAsyncSocket::initWithDelegate(weak_from_this(), queue);
    if (!listener->acceptOnInterface(interface, 0, error)) return 0;
    return listener->localPort();
}

// The predicate runs with the mutex held, so it may read every recorded field; the result is the
// predicate's value when the wait ends.
bool EchoServer::waitFor(const std::function<bool()>& predicate, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), predicate);
}

void EchoServer::notify() { changed.notify_all(); }

// Reads use tag 1 and echo writes tag 2. With TLS, the first read is queued in socketDidSecure
// instead of here.
void EchoServer::socketDidAcceptNewSocket(const GCDAsyncSocketPtr&, const GCDAsyncSocketPtr& newSocket) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(newSocket);
        ++accepted;
    }
    if (options.tls) newSocket->startTLS(options.tlsSettings);
    else if (options.readAfterAccept)
        newSocket->readDataToData(terminator(), options.firstReadTimeout, options.maxLength, 1);
    notify();
}

void EchoServer::socketDidSecure(const GCDAsyncSocketPtr& sock) {
    sock->readDataToData(terminator(), options.firstReadTimeout, options.maxLength, 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++secured;
    }
    notify();
}

void EchoServer::socketDidReadData(const GCDAsyncSocketPtr& sock, const Bytes& data, long) {
    // The echo is queued before the next read, with readTimeout for every read after the first.
    if (options.echo) sock->writeData(data, options.writeTimeout, 2);
    sock->readDataToData(terminator(), options.readTimeout, options.maxLength, 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        reads.push_back(text(data));
    }
    notify();
}

void EchoServer::socketDidReadPartialDataOfLength(const GCDAsyncSocketPtr&, size_t length, long) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        partialReadBytes += length;
    }
    notify();
}

void EchoServer::socketDidWriteDataWithTag(const GCDAsyncSocketPtr&, long) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++writesDone;
    }
    notify();
}

void EchoServer::socketDidWritePartialDataOfLength(const GCDAsyncSocketPtr&, size_t length, long) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        partialWriteBytes += length;
    }
    notify();
}

void EchoServer::socketDidCloseReadStream(const GCDAsyncSocketPtr&) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++readStreamsClosed;
    }
    notify();
}

void EchoServer::socketDidDisconnect(const GCDAsyncSocketPtr& sock, const ErrorPtr& error) {
    GCDAsyncSocketPtr released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Each entry records whether a socket was passed and the error; the matching connection is
        // moved into `released` so its last reference drops after the lock.
        disconnects.push_back({sock != nullptr, error});
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            if (*it == sock) {
                released = *it;
                connections.erase(it);
                break;
            }
        }
    }
    released.reset();  // outside the lock: the socket's destruction waits for its queue
    notify();
}

// ---------------------------------------------------------------------------------------------

RawClient::RawClient(int family, uint16_t port) {
    // On failure fd_ stays -1 and no connection is tried.
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ == -1) return;
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int r;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        r = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        r = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed connect leaves the client closed with fd_ at -1.
    if (r != 0) close();
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
}

void RawClient::setReceiveBuffer(int size) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); }

// Loops until every byte is sent; MSG_NOSIGNAL makes a closed peer return an error instead of
// raising SIGPIPE. A false result may follow a partial send.
bool RawClient::send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Returns everything received, including any bytes after the needle, and also stops on timeout,
// error or the peer's close; a needle that never comes therefore reads until the connection
// closes.
std::string RawClient::readUntil(const std::string& needle, double seconds) {
    std::string got;
    const double end = monotonicNow() + seconds;
    while (got.find(needle) == std::string::npos) {
        double left = end - monotonicNow();
        if (left <= 0 || !readable(fd_, left)) break;
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

// True on the peer's orderly close or a receive error; bytes received before that are discarded,
// and false means the time ran out.
bool RawClient::waitForClose(double seconds) {
    const double end = monotonicNow() + seconds;
    for (;;) {
        double left = end - monotonicNow();
        if (left <= 0 || !readable(fd_, left)) return false;
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
}

// ---------------------------------------------------------------------------------------------

OpenSSLClient::OpenSSLClient(const std::vector<std::string>& arguments) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child, while dup2 onto 0 and 1 clears that
    // flag for the child's copies. When in_ is closed, openssl then sees end of input.
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ::close(inPipe[0]);
        ::close(inPipe[1]);
        return;
    }
    char pattern[] = "/tmp/telvo-s_client-XXXXXX";
    // stderr goes to a file that errorOutput reads and the destructor removes.
    int errFD = ::mkstemp(pattern);
    errPath_ = pattern;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (errFD != -1) posix_spawn_file_actions_adddup2(&actions, errFD, 2);
    // The child starts with default signal handling and an empty mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Ignored signal dispositions survive exec, and testIdentityPEM ignores SIGPIPE, so the
    // defaults are restored explicitly.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> all_args{"openssl"};
    all_args.insert(all_args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into all_args, which must outlive the spawn call; posix_spawnp searches PATH for
    // "openssl".
    for (auto& a : all_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "openssl", &actions, &attributes, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (errFD != -1) ::close(errFD);
    in_ = inPipe[1];
    out_ = outPipe[0];
}

OpenSSLClient::~OpenSSLClient() {
    if (pid_ > 0) {
        // Kills the child and reaps it so no zombie is left.
        telvo::testing::signalChild(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_ != -1) ::close(in_);
    if (out_ != -1) ::close(out_);
    if (!errPath_.empty()) ::unlink(errPath_.c_str());
}

bool OpenSSLClient::send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Output accumulates in output_ across calls, so a needle from an earlier read already counts;
// false on timeout or end of output.
bool OpenSSLClient::readUntil(const std::string& needle, double seconds) {
    const double end = monotonicNow() + seconds;
    while (output_.find(needle) == std::string::npos) {
        double left = end - monotonicNow();
        if (left <= 0 || !readable(out_, left)) return false;
        char buffer[8192];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, size_t(n));
    }
    return true;
}

size_t OpenSSLClient::readSome(size_t count, double seconds) {
    // At most one read of up to `count` bytes; 0 means timeout, end of output or an error.
    if (!readable(out_, seconds)) return 0;
    std::string buffer(count, '\0');
    ssize_t n = ::read(out_, buffer.data(), count);
    if (n <= 0) return 0;
    output_.append(buffer.data(), size_t(n));
    return size_t(n);
}

std::string OpenSSLClient::errorOutput() const { return readFile(errPath_); }

// Closing stdin first lets openssl see end of input and exit.
int OpenSSLClient::finish(double seconds) {
    if (in_ != -1) {
        ::close(in_);
        in_ = -1;
    }
    if (pid_ <= 0) return -1;
    const double end = monotonicNow() + seconds;
    int status = 0;
    for (;;) {
        // Keep draining its output so that it never blocks on a full pipe.
        if (readable(out_, 0.01)) {
            char buffer[8192];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n > 0) output_.append(buffer, size_t(n));
        }
        // WNOHANG lets the loop keep draining output between checks; after the deadline the child
        // is killed and -1 returned, as it is for a signal-terminated child.
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (monotonicNow() > end) {
            std::fprintf(stderr, "time limit: the openssl client did not end within %g s and was killed\n", seconds);
            telvo::testing::signalChild(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace telvo::sockettest
