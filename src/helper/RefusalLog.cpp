#include "helper/RefusalLog.h"

#include <time.h>

#include <cctype>
#include <iterator>

#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"

namespace telvo::helper {

namespace {
// Local time to the second, as the system log's own stamps are read.
std::string wallText(double wall) {
    const time_t seconds = time_t(wall);
    struct tm local{};
    char text[32] = "";
    if (localtime_r(&seconds, &local)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}
}  // namespace

RefusalLog::RefusalLog(Writer writer, double interval)
    : writer_(std::move(writer)), interval_(platform::Clock::toNanos(interval)) {}

std::string RefusalLog::unloggedText(const Entry& entry) {
    const bool one = entry.unlogged == 1;
    return std::to_string(entry.unlogged) + (one ? " more refusal of user " : " more refusals of user ") +
           std::to_string(entry.uid) + (one ? " was" : " were") + " not logged since " + wallText(entry.lastLineWall);
}

std::string RefusalLog::countLine(const Entry& entry) {
    if (entry.unlogged == 0) return {};
    std::string line = unloggedText(entry);
    line[0] = char(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
}

void RefusalLog::sweep(uid_t uid, int64_t now, double wall, std::vector<std::string>& out) {
    const int64_t interval = interval_;
    auto it = entries_.begin();
    while (it != entries_.end() && now - it->lastLine >= interval) {
        if (it->uid == uid) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        if (it->unlogged == 0) {
            byUser_.erase(it->uid);
            entries_.erase(it);
        } else {
            // Written as the user's line of this minute; the entry goes once it is quiet.
            out.push_back(countLine(*it));
            it->lastLine = now;
            it->lastLineWall = wall;
            it->unlogged = 0;
            entries_.splice(entries_.end(), entries_, it);
        }
        it = next;
    }
}

void RefusalLog::refused(uid_t uid, const std::string& line) noexcept {
    try {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t now = platform::Clock::monotonicNanos();
            const double wall = platform::Clock::now();
            sweep(uid, now, wall, lines);
            auto found = byUser_.find(uid);
            if (found == byUser_.end()) {
                if (entries_.size() >= kMostUsers) {
                    Entry& oldest = entries_.front();
                    if (oldest.unlogged > 0) lines.push_back(countLine(oldest));
                    byUser_.erase(oldest.uid);
                    entries_.pop_front();
                }
                entries_.push_back(Entry{uid, now, wall, 0});
                byUser_[uid] = std::prev(entries_.end());
                lines.push_back(line);
            } else if (Entry& entry = *found->second; now - entry.lastLine < interval_) {
                ++entry.unlogged;
            } else {
                lines.push_back(entry.unlogged > 0 ? line + "; " + unloggedText(entry) : line);
                entry.lastLine = now;
                entry.lastLineWall = wall;
                entry.unlogged = 0;
                entries_.splice(entries_.end(), entries_, found->second);
            }
        }
        write(lines);
    } catch (...) {
        // Out of memory: the refusal goes unlogged rather than failing its caller.
    }
}

void RefusalLog::write(const std::vector<std::string>& lines) noexcept {
    for (const std::string& line : lines) {
        try {
            if (writer_)
                writer_(line);
            else
                systemlog::write(line);
        } catch (...) {
        }
    }
}

size_t RefusalLog::usersRemembered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace telvo::helper
