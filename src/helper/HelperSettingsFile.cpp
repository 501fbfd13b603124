/*
 * Reads the helper's settings property list once, opening it without following a link and
 * believing it only when it is a regular file owned by root with no group or other write bit. Each
 * interval is then taken only when its key holds a number of seconds from 0 to 86400. Every
 * refusal is logged and leaves the field empty, so the caller keeps its own default.
 */
#include "helper/HelperSettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/PropertyList.h"

namespace telvo::helper {

namespace {

// Larger than any settings file: a larger one reads as none.
constexpr size_t kMostBytes = 64 * 1024;

// Seconds from `key`, when it holds a number from 0 to a day.
std::optional<double> seconds(const Value& settings, const char* key, const std::string& path) {
    const Value value = settings[key];
    if (value.isNull()) return std::nullopt;
    // Any other type becomes -1 and fails the range test, so it is logged rather than dropped
    // silently: 60 or 60.5 is taken, the string "60" is refused.
    const double s = value.isInteger() || value.isDouble() ? value.doubleValue() : -1;
    if (!std::isfinite(s) || s < 0 || s > 86400) {
        SystemLog("Ignoring \"%s\" in %s: not a number of seconds from 0 to 86400", key, path);
        return std::nullopt;
    }
    return s;
}

}  // namespace

HelperSettingsFile HelperSettingsFile::read(const char* literalPath) {
    HelperSettingsFile settings;
    const std::string path = fs::resolve(literalPath);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return settings;
    struct stat st {};
    std::string text;
    // 022 is the group and other write bits: mode 0644 passes, 0664 or 0646 fails.
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022);
    const bool read = trusted && fs::readDescriptor(fd, text, kMostBytes);
    ::close(fd);
    if (!trusted) {
        SystemLog("Ignoring %s: not a root-owned file that only root may write", path);
        return settings;
    }
    // A failed or oversized read leaves a null Value, which is logged as no property list.
    const Value values = read ? plist::parse(text) : Value();
    if (!values.isDictionary()) {
        SystemLog("Ignoring %s: not a property list of settings", path);
        return settings;
    }
    settings.refusalLogInterval = seconds(values, "RefusalLogInterval", path);
    settings.refusedListsWindow = seconds(values, "RefusedListsWindow", path);
    return settings;
}

}  // namespace telvo::helper
