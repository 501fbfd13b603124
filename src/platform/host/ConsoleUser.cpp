#include "platform/host/ConsoleUser.h"

#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace telvo::host {

namespace {

// The KEY=VALUE lines of one of logind's state files; empty when it cannot be read.
std::map<std::string, std::string> readStateFile(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

bool plainName(const std::string& s) {
    return !s.empty() && s.find('/') == std::string::npos && s != "." && s != "..";
}

// From logind: nullopt when logind keeps no state here; else the answer (an empty string for
// none).
std::optional<std::string> fromLogind(const std::filesystem::path& root) {
    std::filesystem::path run = root / "run/systemd";
    std::error_code ec;
    if (!std::filesystem::is_directory(run / "seats", ec)) return std::nullopt;
    auto seat = readStateFile(run / "seats/seat0");
    const std::string& session = seat["ACTIVE"];
    if (!plainName(session)) return std::string();
    auto state = readStateFile(run / "sessions" / session);
    // The greeter's session (the login screen) and the lock of a seat belong to no one.
    if (state["CLASS"] != "user" || state["STATE"] == "closing") return std::string();
    return state["USER"];
}

std::string fieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// From the login records: the user logged in on an X display (":0" and the like), the lowest
// display first.
std::string fromUtmp(const std::filesystem::path& root) {
    std::string best, bestDisplay;
    for (const char* name : {"run/utmp", "var/run/utmp"}) {
        int fd = ::open((root / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) continue;
        struct utmp record;
        while (::read(fd, &record, sizeof record) == ssize_t(sizeof record)) {
            if (record.ut_type != USER_PROCESS) continue;
            std::string line = fieldText(record.ut_line, sizeof record.ut_line);
            std::string host = fieldText(record.ut_host, sizeof record.ut_host);
            std::string display = !line.empty() && line[0] == ':' ? line : (!host.empty() && host[0] == ':' ? host : "");
            if (display.empty()) continue;
            if (best.empty() || display < bestDisplay) {
                best = fieldText(record.ut_user, sizeof record.ut_user);
                bestDisplay = display;
            }
        }
        ::close(fd);
        break;
    }
    return best;
}

}  // namespace

std::optional<std::string> consoleUser(const std::string& root) {
    std::filesystem::path base = root.empty() ? "/" : root;
    std::optional<std::string> user = fromLogind(base);
    if (!user) user = fromUtmp(base);
    if (user->empty()) return std::nullopt;
    return user;
}

}  // namespace telvo::host
