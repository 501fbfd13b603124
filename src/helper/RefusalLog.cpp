/*
 * Throttles refusal lines to one per user and kind per interval. Entries sit in a list ordered by
 * last line, oldest first, and byKey_ maps each packed key to its node. Every written line moves
 * its entry to the back with splice, so the list stays sorted and a sweep can stop at the first
 * entry still inside its interval. refused() gathers lines under mutex_ and writes them after the
 * lock is released.
 */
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
    // Fractions of a second are dropped; when localtime_r fails the text stays empty.
    const time_t seconds = time_t(wall);
    struct tm local{};
    char text[32] = "";
    if (localtime_r(&seconds, &local)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}
// What the lines of a kind are about, in a count of the ones left out.
const char* topic(RefusalLog::Kind kind) {
    // The words follow "about" in a count line, as in "2 more lines of user 501 about refused
    // steps were not logged".
    switch (kind) {
        case RefusalLog::Kind::Connection: return "connections refused, replaced or ended";
        case RefusalLog::Kind::Session: return "sessions refused whole";
        case RefusalLog::Kind::Message: return "refused messages";
        case RefusalLog::Kind::Step: return "refused steps";
        case RefusalLog::Kind::Arrival: return "lists that reached their \"finish\"";
        case RefusalLog::Kind::List: return "lists of which nothing ran";
        case RefusalLog::Kind::Barred: return "lists refused at once";
    }
    return "refusals";
}
}  // namespace

// Converted once to nanoseconds to compare with differences of monotonic stamps; with 0 no
// difference is below it, so nothing is ever only counted.
RefusalLog::RefusalLog(Writer writer, double interval)
    : writer_(std::move(writer)), interval_(platform::Clock::toNanos(interval)) {}

std::string RefusalLog::unloggedText(const Entry& entry) {
    const bool one = entry.unlogged == 1;
    return std::to_string(entry.unlogged) + (one ? " more line of user " : " more lines of user ") +
           std::to_string(entry.uid) + " about " + topic(entry.kind) + (one ? " was" : " were") + " not logged since " +
           wallText(entry.lastLineWall);
}

std::string RefusalLog::countLine(const Entry& entry) {
    if (entry.unlogged == 0) return {};
    std::string line = unloggedText(entry);
    line[0] = char(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
}

// Only the front of the list can be an interval old, so the walk stops at the first younger entry.
// The caller's own key is passed over because refused() puts its count into the caller's new line.
void RefusalLog::sweep(uint64_t sweeper, int64_t now, double wall, std::vector<std::string>& out) {
    const int64_t interval = interval_;
    auto it = entries_.begin();
    while (it != entries_.end() && now - it->lastLine >= interval) {
        if (key(it->uid, it->kind) == sweeper) {
            ++it;
            continue;
        }
        // Taken before the entry is erased or moved to the back, after which `it` no longer leads
        // to the rest.
        auto next = std::next(it);
        if (it->unlogged == 0) {
            byKey_.erase(key(it->uid, it->kind));
            entries_.erase(it);
        } else {
            // Written as the user's line of this minute; the entry goes once it is quiet.
            out.push_back(countLine(*it));
            // Refusals in the next interval are now counted against this line.
            it->lastLine = now;
            it->lastLineWall = wall;
            it->unlogged = 0;
            entries_.splice(entries_.end(), entries_, it);
        }
        it = next;
    }
}

void RefusalLog::refused(uid_t uid, Kind kind, const std::string& line) noexcept {
    try {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t now = platform::Clock::monotonicNanos();
            const double wall = platform::Clock::now();
            const uint64_t mine = key(uid, kind);
            sweep(mine, now, wall, lines);
            auto found = byKey_.find(mine);
            if (found == byKey_.end()) {
                // At kMostRemembered the front entry, whose last line is oldest, is dropped, with
                // its pending count written first.
                if (entries_.size() >= kMostRemembered) {
                    Entry& oldest = entries_.front();
                    if (oldest.unlogged > 0) lines.push_back(countLine(oldest));
                    byKey_.erase(key(oldest.uid, oldest.kind));
                    entries_.pop_front();
                }
                entries_.push_back(Entry{uid, kind, now, wall, 0});
                byKey_[mine] = std::prev(entries_.end());
                lines.push_back(line);
            } else if (Entry& entry = *found->second; now - entry.lastLine < interval_) {
                ++entry.unlogged;
            } else {
                // A minute or more later the next line carries the count: "<line>; 1 more line of
                // user 501 about refused steps was not logged since <time of the 0 s line>".
                lines.push_back(entry.unlogged > 0 ? line + "; " + unloggedText(entry) : line);
                entry.lastLine = now;
                entry.lastLineWall = wall;
                entry.unlogged = 0;
                entries_.splice(entries_.end(), entries_, found->second);
            }
        }
        // Outside the lock, so a slow writer does not hold up refusals from other threads.
        write(lines);
    } catch (...) {
        // Out of memory: the refusal goes unlogged rather than failing its caller.
    }
}

void RefusalLog::write(const std::vector<std::string>& lines) noexcept {
    // Each line has its own try, so a writer that throws loses only that line.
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

size_t RefusalLog::remembered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace telvo::helper
