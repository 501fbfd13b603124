// The operations of the Unix-domain sockets that exist without doing their work: the
// server's send to a client by its identifier (completion form) and the client's connect
// with a completion.
#include "net/unixsocket/GDUnixSocketClient.h"
#include "net/unixsocket/GDUnixSocketServer.h"
#include "platform/dispatch/Queue.h"

namespace telvo {

bool GDUnixSocketServer::sendDataToClientWithID(const std::string&, const std::string&,
                                                std::function<void(bool, ErrorPtr)> completion) {
    if (completion) dispatch::Queue::global()->async([completion] { completion(false, nullptr); });
    return false;
}

void GDUnixSocketClient::connectWithAutoRead(bool, std::function<void(bool, ErrorPtr)> completion) {
    if (!completion) return;
    dispatch::Queue::global()->async([completion] {
        completion(false, GDUnixSocketError(kGDUnixSocketErrorConnect, "Sorry, this one is not implemented"));
    });
}

}  // namespace telvo
