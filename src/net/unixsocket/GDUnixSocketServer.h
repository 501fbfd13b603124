#pragma once
// A listening Unix-domain dictionary socket: accepts on a serial queue of its own, asks the
// delegate whether to take each caller (by its peer credentials), and makes one GDUnixSocket
// per accepted connection, reading on its own loop and reporting to the server's delegate.
// The socket file is made with mode 0660; the folder that holds it decides who may reach it.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include "net/unixsocket/GDUnixSocket.h"
#include "platform/dispatch/Source.h"

namespace telvo {

class GDUnixSocketServer;
using GDUnixSocketServerPtr = std::shared_ptr<GDUnixSocketServer>;

class GDUnixSocketServer : public GDUnixSocket {
public:
    static GDUnixSocketServerPtr initWithSocketPath(const std::string& path,
                                                    size_t fragmentSize = kDefaultFragmentSize);
    ~GDUnixSocketServer() override;

    bool listenWithError(ErrorPtr* error = nullptr) { return listenWithMaxConnections(5, error); }
    bool listenWithMaxConnections(int backlog, ErrorPtr* error = nullptr);
    bool closeWithError(ErrorPtr* error = nullptr) override;
    void closeSilently();

    // Replies go out on the accepted client's own socket; these exist and do nothing.
    bool sendDataToClientWithID(const std::string&, const std::string&, ErrorPtr* = nullptr) { return false; }
    // The completion form sends nothing either: it answers false and hands false (without an
    // error) to `completion` on the global queue, so that a caller waiting for it goes on.
    bool sendDataToClientWithID(const std::string& data, const std::string& clientID,
                                std::function<void(bool, ErrorPtr)> completion);
    bool removeAndCloseClient(const std::string&) { return false; }
    // Each accepted client reads on its own loop from the accept on, and stays connected
    // until it or its peer closes: these two do nothing.
    void readOnConnection(const GDUnixSocketPtr&) {}
    void removeAllClients() {}
    bool clientExists(const std::string&) const { return true; }
    ssize_t writeData(const std::string&, ErrorPtr* = nullptr) override { return 0; }

    std::vector<GDUnixSocketPtr> connectedClients() const;

private:
    GDUnixSocketServer(std::string path, size_t fragmentSize);
    bool closeServer(bool silently, ErrorPtr* error);
    void acceptPending();

    dispatch::QueuePtr queue_;
    dispatch::SourcePtr source_;
    std::mutex closeLock_;
    mutable std::mutex clientsMutex_;
    std::vector<GDUnixSocketPtr> connectedClients_;
    bool closing_ = false;
    bool bound_ = false;
};

}  // namespace telvo
