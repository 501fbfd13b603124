/*
 * Keeps the line as a deque of (session, user) entries in "finish" order: join appends, leave
 * drops a session's first entry, leaveAll drops all or all but the first, and admits counts only
 * the entries behind the front, since the front one is running.
 */
#include "helper/WaitingLine.h"

#include <algorithm>
#include <utility>

namespace telvo::helper {

bool WaitingLine::admits(uid_t uid, std::string& why) const {
    const int mine = waiting(uid);
    // With kMostPerUser at 1: a line of [A, A] gives lists(A) = 2 and waiting(A) = 2 - 1 = 1, so a
    // third list of A is refused.
    if (mine >= kMostPerUser) {
        why = "user " + std::to_string(uid) + " has " + std::to_string(mine) +
              " list waiting behind the one that runs, the most one user may have";
        return false;
    }
    if (waiting() >= kMost) {
        why = std::to_string(waiting()) + " lists wait behind the one that runs, the most the helper holds";
        return false;
    }
    return true;
}

void WaitingLine::join(uint64_t owner, uid_t uid) { entries_.push_back({owner, uid}); }

void WaitingLine::leave(uint64_t owner) {
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.owner == owner; });
    if (found != entries_.end()) entries_.erase(found);
}

void WaitingLine::leaveAll(uint64_t owner, bool keepFirst) {
    bool first = keepFirst;
    // The && order matters: exchange runs only on this owner's entries, so with keepFirst the
    // first of them returns true and is kept, and every later one is erased.
    std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner && !std::exchange(first, false); });
}

int WaitingLine::lists(uid_t uid) const {
    return int(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.uid == uid; }));
}

int WaitingLine::waiting(uid_t uid) const {
    if (entries_.empty()) return 0;
    // The front entry is not counted as waiting.
    return lists(uid) - (entries_.front().uid == uid ? 1 : 0);
}

}  // namespace telvo::helper
