#pragma once
// The system log's lines about what root refused or did not run for a user (a refused
// connection, session, message or step, a list's arrival in line, a list of which nothing
// ran), held to one a minute per user and kind of line, so that a user who connects or sends
// lists in a loop cannot make root write a line per attempt. A line within a minute of the last
// line of its user and kind is only counted; that user's next line of the kind (a minute or more
// after, or, when none comes, a line of its own written at the next line of anyone) says how many
// went unlogged since that last one. What root did is never written through it: those lines
// are written whole. Measured on the monotonic clock (virtual in tests); no thread or timer of
// its own.
//
// Its memory is bounded: a user and kind quiet for a minute with nothing left to report are
// forgotten, and at most kMostRemembered of them are remembered (beyond them the one whose line
// is oldest has its count written and is forgotten). Safe from any thread; never throws; the
// line writer runs outside its lock.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/values/Format.h"

namespace telvo::helper {

class RefusalLog {
public:
    using Writer = std::function<void(const std::string& line)>;
    // At most one line per user and kind in this many seconds (unless made with another interval).
    static constexpr double kInterval = 60;
    static constexpr size_t kMostRemembered = 4096;

    // What a line is about; each kind has its own minute.
    enum class Kind {
        Connection,  // a connection refused, replaced or ended with messages of it dropped
        Session,     // a session refused whole
        Message,     // a message refused or passed over
        Step,        // a step refused
        Arrival,     // a list that reached its "finish" and joined the line
        List,        // a list judged, of which nothing ran (polkit's no among the reasons)
        Barred,      // a list refused at once, its user's lists having been refused too often
    };

    // Lines go to `writer`; null writes them to the system log (systemlog::write). At most one
    // line per user and kind in `interval` seconds (0 writes every line).
    explicit RefusalLog(Writer writer = nullptr, double interval = kInterval);

    // A line of `kind` about `uid`: written now, or counted when a line of that user and kind
    // was written less than the interval ago.
    void refused(uid_t uid, Kind kind, const std::string& line) noexcept;
    // The same with the line formatted as SystemLog formats it.
    template <class... Args>
    void refused(uid_t uid, Kind kind, std::string_view fmt, const Args&... args) noexcept {
        try {
            refused(uid, kind, format(fmt, args...));
        } catch (...) {
        }
    }

    // The users and kinds remembered now.
    size_t remembered() const;

private:
    struct Entry {
        uid_t uid = 0;
        Kind kind = Kind::Connection;
        int64_t lastLine = 0;    // monotonic nanoseconds of the user's last line
        double lastLineWall = 0;  // the same moment on the wall clock, for the text
        long unlogged = 0;        // refusals since then that were only counted
    };
    using Entries = std::list<Entry>;  // oldest last line first

    // Under mutex_: the count of `entry` as a line of its own (empty when nothing is pending).
    static std::string countLine(const Entry& entry);
    static std::string unloggedText(const Entry& entry);
    static uint64_t key(uid_t uid, Kind kind) { return uint64_t(uid) << 8 | uint64_t(kind); }
    // Under mutex_: the entries whose last line is an interval old, but `key`'s, have their
    // count written and are forgotten when nothing is pending.
    void sweep(uint64_t key, int64_t now, double wall, std::vector<std::string>& out);
    void write(const std::vector<std::string>& lines) noexcept;

    Writer writer_;
    const int64_t interval_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::unordered_map<uint64_t, Entries::iterator> byKey_;
};

}  // namespace telvo::helper
