#pragma once
// The bound on the lists waiting behind the one that runs: each user has at most
// kMostPerUser list waiting, all users together at most kMost. A connection beyond it is
// refused before anything of it is kept, so that opening connections costs root nothing.
#include <sys/types.h>

#include <map>
#include <string>

namespace telvo::helper {

class WaitingLine {
public:
    static constexpr int kMostPerUser = 1;
    static constexpr int kMost = 4;

    // Counts a waiting list of `uid`.
    void add(uid_t uid, int lists = 1);
    // Whether a connection of `uid` may join the line these lists form; false with `why`.
    bool admits(uid_t uid, std::string& why) const;
    int total() const { return total_; }

private:
    std::map<uid_t, int> byUser_;
    int total_ = 0;
};

}  // namespace telvo::helper
