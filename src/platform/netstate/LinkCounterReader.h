#pragma once
// Every link's name, flags and 64-bit byte counters, read without the kernel's routing lock:
// the counters from the namespace's /proc/net/dev, the flags by SIOCGIFFLAGS on a kept socket.
// The network collector's tick reads it once a second; an rtnetlink dump there waits for
// whatever else holds that lock (another process adding a namespace or a link), for seconds.
// Type, address, kind and state are not read: the tick needs none of them.
#include <string>
#include <string_view>
#include <vector>

#include "platform/netstate/Rtnetlink.h"

namespace telvo::netstate {

class LinkCounterReader {
public:
    // `devFile`: the counters' file (the process's own namespace unless a test names another).
    explicit LinkCounterReader(std::string devFile = "/proc/self/net/dev");
    ~LinkCounterReader();
    LinkCounterReader(const LinkCounterReader&) = delete;
    LinkCounterReader& operator=(const LinkCounterReader&) = delete;

    // Replaces `out` with the links (hasStats set); false (errno kept, `out` empty) when the
    // file or the socket cannot be read. A link gone between the two reads is left out.
    bool read(std::vector<LinkInfo>& out);

    // The links of one text of the file, without flags: name, counters, hasStats. Lines that
    // are not "<name>: <16 numbers>" are skipped.
    static std::vector<LinkInfo> parse(std::string_view text);

private:
    std::string devFile_;
    int socket_ = -1;
    std::string text_;  // kept between reads (the file is read whole each time)
};

}  // namespace telvo::netstate
