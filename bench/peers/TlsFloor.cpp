// telvo-tls-floor: the least a TLS server must do to serve telvo-load-clients, as a yardstick
// for the daemon's own cost (tls-floor.sh runs it). One thread, one epoll loop, non-blocking
// sockets, OpenSSL on the descriptor; it logs every client in and answers each statistics
// request with a reply of about N bytes whose sample ids grow once a second.
//   telvo-tls-floor --cert PEM --key PEM [--port P] [--reply-bytes N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kTerminator = "</tvx>";
constexpr size_t kMaximumMessage = 64 * 1024;
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

volatile sig_atomic_t gStop = 0;

const auto gStarted = std::chrono::steady_clock::now();
const long gSession = long(std::time(nullptr));

// The text of attribute `name` in a tag (the bytes from "<" up to its ">").
std::string attributeOf(std::string_view tag, std::string_view name) {
    std::string needle = " " + std::string(name) + "=\"";
    size_t at = tag.find(needle);
    if (at == std::string_view::npos) return {};
    at += needle.size();
    size_t end = tag.find('"', at);
    return end == std::string_view::npos ? std::string() : std::string(tag.substr(at, end - at));
}

std::string_view tagAt(std::string_view text, size_t at) {
    size_t end = text.find('>', at);
    return end == std::string_view::npos ? std::string_view() : text.substr(at, end - at);
}

// The statistics reply to a request naming `types`: every type gets a "stat" element whose
// newest sample id is the seconds since the start, and older samples are added round the
// types until the payload holds about `replyBytes`. Header and payload in one frame.
std::string statReply(const std::vector<std::string>& types, size_t replyBytes) {
    const long id = long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gStarted).count()) + 1;
    const long now = long(std::time(nullptr));
    auto sample = [&](long sampleId) {
        char s[128];
        std::snprintf(s, sizeof s, "<s id=\"%ld\" time=\"%ld\" u=\"12.50\" s=\"3.25\" n=\"0.00\"></s>", sampleId, now - (id - sampleId));
        return std::string(s);
    };
    auto statOpen = [&](const std::string& type) {
        return "<stat type=\"" + type + "\" interval=\"0\" id=\"" + std::to_string(id) + "\" session=\"" +
               std::to_string(gSession) + "\">";
    };
    std::string payload = std::string(kDeclaration) + "<tvx type=\"104\">";
    size_t base = payload.size() + kTerminator.size();
    for (const auto& type : types) base += statOpen(type).size() + sample(id).size() + std::strlen("</stat>");
    std::vector<size_t> extra(types.size(), 0);
    const size_t sampleSize = sample(id).size();
    for (size_t k = 0; !types.empty() && base + k * sampleSize < replyBytes; ++k) ++extra[k % types.size()];
    for (size_t i = 0; i < types.size(); ++i) {
        payload += statOpen(types[i]);
        for (size_t back = extra[i] + 1; back-- > 0;) payload += sample(id - long(back));
        payload += "</stat>";
    }
    payload += kTerminator;
    return std::string(kDeclaration) + "<tvx type=\"105\" length=\"" + std::to_string(payload.size()) + "\"></tvx>" + payload;
}

// The answer to one client message; empty for none (unknown or unreadable messages, as the
// daemon ignores them).
std::string answer(std::string_view message, size_t replyBytes) {
    size_t root = message.find("<tvx");
    if (root == std::string_view::npos) return {};
    const int type = std::atoi(attributeOf(tagAt(message, root), "type").c_str());
    switch (type) {
        case 100:  // hello
            return std::string(kDeclaration) + "<tvx type=\"100\" protocol=\"3\"></tvx>";
        case 101:  // client details: server details, no passcode needed
            return std::string(kDeclaration) +
                   "<tvx type=\"100\" protocol=\"3\" model=\"floor\" uuid=\"00000000-0000-0000-0000-000000000000\" "
                   "version=\"3.03\" build=\"270\" platform=\"7\" session=\"" + std::to_string(gSession) +
                   "\" os=\"0.0.0\" auth=\"0\"></tvx>";
        case 102:  // passcode: any is accepted
            return std::string(kDeclaration) + "<tvx type=\"103\"></tvx>";
        case 103: {  // stat request
            std::vector<std::string> types;
            for (size_t at = message.find("<stat "); at != std::string_view::npos; at = message.find("<stat ", at + 1)) {
                std::string t = attributeOf(tagAt(message, at), "type");
                if (t.empty()) continue;
                bool seen = false;
                for (const auto& known : types) seen = seen || known == t;
                if (!seen) types.push_back(std::move(t));
            }
            return statReply(types, replyBytes);
        }
        default:
            return {};
    }
}

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool secured = false;
    uint32_t events = 0;  // what epoll waits for now
    std::string input;    // read, not yet answered
    std::string output;   // an answer SSL_write must be given again
    bool closed = false;  // taken out of the loop; deleted once its event is handled
    ~Connection() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

class Server {
public:
    Server(SSL_CTX* ctx, int epoll, size_t replyBytes) : ctx_(ctx), epoll_(epoll), replyBytes_(replyBytes) {}

    void accept(int listener) {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or a connection that went away before it was taken
            auto c = new Connection;
            c->fd = fd;
            c->ssl = SSL_new(ctx_);
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                delete c;
                continue;
            }
            SSL_set_accept_state(c->ssl);
            c->events = EPOLLIN;
            epoll_event e{c->events, {.ptr = c}};
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
                delete c;
                continue;
            }
            ++open_;
        }
    }

    // Does what the connection allows now: the handshake, an answer that waited, then reads
    // and answers until OpenSSL wants the socket.
    void serve(Connection* c) {
        if (!c->secured) {
            int rc = SSL_do_handshake(c->ssl);
            if (rc != 1) {
                int e = SSL_get_error(c->ssl, rc);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return wait(c, e);
                return close(c);
            }
            c->secured = true;
            if (!cipherTold_) {
                cipherTold_ = true;
                std::fprintf(stderr, "telvo-tls-floor: %s %s\n", SSL_get_version(c->ssl), SSL_get_cipher(c->ssl));
            }
        }
        if (!c->output.empty() && !flush(c)) return;
        if (!answerWhole(c)) return;
        char chunk[16384];
        for (;;) {
            int rc = SSL_read(c->ssl, chunk, sizeof chunk);
            if (rc <= 0) {
                int e = SSL_get_error(c->ssl, rc);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return wait(c, e);
                return close(c);  // closed by the client, or broken
            }
            c->input.append(chunk, size_t(rc));
            if (!answerWhole(c)) return;
        }
    }

    int open() const { return open_; }

private:
    // Answers every whole message in the input. False when the connection is closed or an
    // answer waits for the socket (the rest of the input then waits too).
    bool answerWhole(Connection* c) {
        size_t start = 0;
        for (;;) {
            size_t end = c->input.find(kTerminator, start);
            if (end == std::string::npos) break;
            end += kTerminator.size();
            if (end - start > kMaximumMessage) return close(c), false;
            c->output = answer(std::string_view(c->input).substr(start, end - start), replyBytes_);
            start = end;
            if (!c->output.empty() && !flush(c)) {
                c->input.erase(0, start);
                return false;
            }
        }
        c->input.erase(0, start);
        if (c->input.size() > kMaximumMessage) return close(c), false;
        return true;
    }

    // One SSL_write of the whole answer. False when it waits for the socket or the connection
    // was closed.
    bool flush(Connection* c) {
        int rc = SSL_write(c->ssl, c->output.data(), int(c->output.size()));
        if (rc > 0) {
            c->output.clear();
            return true;
        }
        int e = SSL_get_error(c->ssl, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            wait(c, e);
            return false;
        }
        close(c);
        return false;
    }

    void wait(Connection* c, int sslError) {
        const uint32_t events = sslError == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN;
        if (events == c->events) return;
        c->events = events;
        epoll_event e{events, {.ptr = c}};
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &e) != 0) close(c);
    }

    // Leaves the loop; the main loop deletes it once this event is handled.
    void close(Connection* c) {
        if (c->closed) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
        c->closed = true;
        --open_;
    }

    SSL_CTX* ctx_;
    int epoll_;
    size_t replyBytes_;
    int open_ = 0;
    bool cipherTold_ = false;
};

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s --cert PEM --key PEM [--port P] [--reply-bytes N]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cert, key;
    int port = 5109;
    long replyBytes = 3700;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage(argv[0]);
        std::string v = argv[++i];
        if (a == "--cert") cert = v;
        else if (a == "--key") key = v;
        else if (a == "--port") port = std::atoi(v.c_str());
        else if (a == "--reply-bytes") replyBytes = std::atol(v.c_str());
        else return usage(argv[0]);
    }
    if (cert.empty() || key.empty() || port <= 0 || port > 65535 || replyBytes < 0) return usage(argv[0]);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }

    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = [](int) { gStop = 1; };
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0) {
        std::fprintf(stderr, "telvo-tls-floor: cannot listen on 127.0.0.1 port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listening{EPOLLIN, {.ptr = nullptr}};
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &listening);
    std::fprintf(stderr, "telvo-tls-floor: listening on 127.0.0.1 port %d, replies of %ld bytes\n", port, replyBytes);

    Server server(ctx, epoll, size_t(replyBytes));
    epoll_event events[256];
    while (!gStop) {
        int n = ::epoll_wait(epoll, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("epoll_wait");
            return 1;
        }
        for (int i = 0; i < n; ++i) {
            auto c = static_cast<Connection*>(events[i].data.ptr);
            if (!c) {
                server.accept(listener);
                continue;
            }
            server.serve(c);
            if (c->closed) delete c;
        }
    }
    std::fprintf(stderr, "telvo-tls-floor: stopped with %d connections open\n", server.open());
    return 0;
}
