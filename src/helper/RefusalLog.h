#pragma once
// The system log's lines for refused connections and lists, held to one a minute per user, so
// that a user who connects in a loop cannot make root write a line per attempt. A refusal
// within a minute of the user's last line is only counted; the user's next line (a refusal a
// minute or more after it, or, when no refusal of that user comes, a line of its own written at
// the next refusal of anyone) says how many went unlogged since that last line. Measured on the
// monotonic clock (virtual in tests); no thread or timer of its own.
//
// Its memory is bounded: a user quiet for a minute with nothing left to report is forgotten,
// and at most kMostUsers users are remembered (beyond them the one whose line is oldest has its
// count written and is forgotten). Safe from any thread; never throws; the line writer runs
// outside its lock.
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
    // At most one line per user in this many seconds (unless made with another interval).
    static constexpr double kInterval = 60;
    static constexpr size_t kMostUsers = 4096;

    // Lines go to `writer`; null writes them to the system log (systemlog::write). At most one
    // line per user in `interval` seconds (0 writes every refusal).
    explicit RefusalLog(Writer writer = nullptr, double interval = kInterval);

    // A refusal of `uid`, described by `line`: written now, or counted when a line of that
    // user was written less than the interval ago.
    void refused(uid_t uid, const std::string& line) noexcept;
    // The same with the line formatted as SystemLog formats it.
    template <class... Args>
    void refused(uid_t uid, std::string_view fmt, const Args&... args) noexcept {
        try {
            refused(uid, format(fmt, args...));
        } catch (...) {
        }
    }

    // The users remembered now.
    size_t usersRemembered() const;

private:
    struct Entry {
        uid_t uid = 0;
        int64_t lastLine = 0;    // monotonic nanoseconds of the user's last line
        double lastLineWall = 0;  // the same moment on the wall clock, for the text
        long unlogged = 0;        // refusals since then that were only counted
    };
    using Entries = std::list<Entry>;  // oldest last line first

    // Under mutex_: the count of `entry` as a line of its own (empty when nothing is pending).
    static std::string countLine(const Entry& entry);
    static std::string unloggedText(const Entry& entry);
    // Under mutex_: the users whose last line is kInterval old, but `uid`, have their count
    // written and are forgotten when nothing is pending.
    void sweep(uid_t uid, int64_t now, double wall, std::vector<std::string>& out);
    void write(const std::vector<std::string>& lines) noexcept;

    Writer writer_;
    const int64_t interval_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::unordered_map<uid_t, Entries::iterator> byUser_;
};

}  // namespace telvo::helper
