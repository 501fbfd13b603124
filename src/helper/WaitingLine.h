#pragma once
// The helper's line of lists that reached their "finish", in the order they reached it: the
// first runs (or is the next to), the others wait. Each user has at most kMostPerUser list
// waiting, whatever it sends over how many connections; all users together at most kMost, a
// bound only very many accounts reach. A list beyond either is refused when its "finish" comes.
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>

namespace telvo::helper {

class WaitingLine {
public:
    static constexpr int kMostPerUser = 1;
    static constexpr int kMost = 64;

    // Whether a list of `uid` may join the line now; false with `why`.
    bool admits(uid_t uid, std::string& why) const;
    // A list of the session `owner` (of `uid`) reached its "finish": last in line.
    void join(uint64_t owner, uid_t uid);
    // The first list of `owner` in line ended (it ran, or was judged and refused).
    void leave(uint64_t owner);
    // Every list of `owner` is dropped from the line (its session was refused whole), but for
    // its first with `keepFirst` (that one runs).
    void leaveAll(uint64_t owner, bool keepFirst = false);

    // The lists of `uid` in line, the first one included when it is theirs.
    int lists(uid_t uid) const;
    // The lists behind the first.
    int waiting() const { return entries_.empty() ? 0 : int(entries_.size()) - 1; }
    int waiting(uid_t uid) const;

private:
    struct Entry {
        uint64_t owner;
        uid_t uid;
    };
    std::deque<Entry> entries_;
};

}  // namespace telvo::helper
