#pragma once
// Every link's name, flags and 64-bit byte counters, read without the kernel's routing lock and
// without any call that could make the kernel load a module: the counters from the namespace's
// net/dev, the flags from each link's sysfs "flags". The network collector's tick reads it once a
// second; an rtnetlink dump there waits for whatever else holds that lock (another process adding
// a namespace or a link), for seconds, and an interface ioctl (SIOCGIFFLAGS) on a name gone since
// makes the kernel run modprobe twice for a caller holding CAP_NET_ADMIN and CAP_SYS_MODULE.
//
// Both are this namespace's: the network namespace of the thread that reads first. /sys shows the
// namespace it was mounted in, which need not be the reader's (a process that entered another
// namespace without mounting sysfs again), so the flags are read in a sysfs of the reader's own
// namespace, made once for the reader and mounted nowhere (held by a descriptor of its class/net
// folder). Where no sysfs can be made (no CAP_SYS_ADMIN, or a user namespace that does not own
// the network namespace), a caller that holds neither CAP_NET_ADMIN nor CAP_SYS_MODULE in the
// initial user namespace (the only one where the kernel counts them for loading a module; a
// caller in any other holds none there) reads the flags by SIOCGIFFLAGS on a socket of its
// namespace, for which the kernel loads nothing; one that holds either reads nothing: the read
// fails rather than take another namespace's link of the same name, or ask for modules.
//
// The flags are those the kernel keeps for the link (IFF_UP, IFF_LOOPBACK, ...), without the
// IFF_RUNNING, IFF_LOWER_UP and IFF_DORMANT that the routing dump derives from its state. Type,
// address, kind and state are not read: the tick needs none of them.
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/KeptFile.h"
#include "platform/netstate/Rtnetlink.h"

namespace telvo::netstate {

class LinkCounterReader {
public:
    // The counters' file and a folder holding "<link>/flags" for each link (host paths, for
    // tests); empty: this namespace's own (its net/dev, and its own sysfs's class/net).
    explicit LinkCounterReader(std::string devFile = {}, std::string netClassFolder = {});
    ~LinkCounterReader();
    LinkCounterReader(const LinkCounterReader&) = delete;
    LinkCounterReader& operator=(const LinkCounterReader&) = delete;

    // Replaces `out` with the links (hasStats set); false (errno kept, `out` empty) when the
    // counters or the flags cannot be read. A link gone between the two reads is left out.
    bool read(std::vector<LinkInfo>& out);

    // The links of one text of the file, without flags: name, counters, hasStats. Lines that
    // are not "<name>: <16 numbers>" are skipped.
    static std::vector<LinkInfo> parse(std::string_view text);

private:
    bool prepare();
    bool readFlags(const std::string& name, uint32_t& flags);

    std::string classFolder_;
    host::KeptFile counters_;
    bool prepared_ = false;
    int netClass_ = -1;  // the folder of the links' sysfs folders
    int socket_ = -1;    // or, where no sysfs could be made, a socket for SIOCGIFFLAGS
};

}  // namespace telvo::netstate
