#include "helper/WaitingLine.h"

namespace telvo::helper {

void WaitingLine::add(uid_t uid, int lists) {
    if (lists <= 0) return;
    byUser_[uid] += lists;
    total_ += lists;
}

bool WaitingLine::admits(uid_t uid, std::string& why) const {
    auto found = byUser_.find(uid);
    const int mine = found == byUser_.end() ? 0 : found->second;
    if (mine >= kMostPerUser) {
        why = "user " + std::to_string(uid) + " has " + std::to_string(mine) +
              " list waiting behind the one that runs, the most one user may have";
        return false;
    }
    if (total_ >= kMost) {
        why = std::to_string(total_) + " lists wait behind the one that runs, the most the helper holds";
        return false;
    }
    return true;
}

}  // namespace telvo::helper
