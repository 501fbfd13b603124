#include "update/FileUnarchiver.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "platform/systemlog/SystemLog.h"
#include "update/ToolRun.h"

namespace telvo::update {
namespace {

std::mutex gToolMutex;
std::string gTool = "/usr/bin/bsdtar";
uint64_t gLargest = FileUnarchiver::kLargestUnpacked;

std::string tool() {
    std::lock_guard lock(gToolMutex);
    return gTool;
}

uint64_t largest() {
    std::lock_guard lock(gToolMutex);
    return gLargest;
}

// An entry name that would land outside the folder: absolute, or with a ".." component.
bool escapes(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '/') return true;
    std::stringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (part == "..") return true;
    return false;
}

size_t depthOf(const std::string& name) {
    size_t depth = 0;
    std::stringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/'))
        if (!part.empty() && part != ".") ++depth;
    return depth;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Skips a run of blanks, then takes one field; false at the end of the line.
bool nextField(const std::string& line, size_t& at, std::string& field) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) return false;
    const size_t end = line.find(' ', at);
    field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? line.size() : end;
    return true;
}

// One line of bsdtar's verbose listing in the C.UTF-8 locale (its dates are the C locale's),
// numeric owners:
//   "<mode> <links> <owner> <group> <size> <month> <day> <time or year> <name>[ -> <target>]"
// ("<name> link to <target>" for a hard link). The name is everything after the single blank
// that follows the date, blanks included; printable characters of any script are shown as they
// are, unprintable bytes escaped, which leaves "/" and "." as they are.
bool checkEntry(const std::string& line, uint64_t& total, uint64_t limit, std::string& why) {
    size_t at = 0;
    std::string fields[8];
    for (auto& field : fields) {
        if (!nextField(line, at, field)) {
            why = "unreadable entry \"" + line + "\"";
            return false;
        }
    }
    const std::string& mode = fields[0];
    const std::string& size = fields[4];
    if (mode.size() != 10 || at + 1 >= line.size() || line[at] != ' ') {
        why = "unreadable entry \"" + line + "\"";
        return false;
    }
    std::string name = line.substr(at + 1);
    std::string target;
    const char type = mode[0];
    if (std::string("-dlh").find(type) == std::string::npos) {
        why = "entry \"" + line + "\" is no file, folder or link";
        return false;
    }
    if (type == 'l' || type == 'h') {
        // A name or target holding the separator itself cannot be told apart: no application
        // has one.
        const std::string separator = type == 'l' ? " -> " : " link to ";
        if (occurrences(name, separator) != 1) {
            why = "entry \"" + line + "\" cannot be read unambiguously";
            return false;
        }
        const size_t split = name.find(separator);
        target = name.substr(split + separator.size());
        name = name.substr(0, split);
    }
    // A hard link's target is another entry of the archive: it must stay inside as well.
    if (escapes(name) || (type == 'h' && escapes(target))) {
        why = "entry \"" + name + "\" points outside its folder";
        return false;
    }
    if (depthOf(name) > FileUnarchiver::kDeepest) {
        why = "entry \"" + name + "\" lies deeper than " + std::to_string(FileUnarchiver::kDeepest) + " folders";
        return false;
    }
    if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos) {
        why = "entry \"" + line + "\" has no size";
        return false;
    }
    total += std::stoull(size);
    if (total > limit) {
        why = "its entries hold more than " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

// Every entry of the listing fits, and there are at most kMostEntries of them.
bool entriesFit(const std::string& listing, uint64_t limit, std::string& why) {
    std::stringstream lines(listing);
    std::string line;
    uint64_t total = 0;
    uint64_t entries = 0;
    while (std::getline(lines, line)) {
        if (++entries > FileUnarchiver::kMostEntries) {
            why = "it has more than " + std::to_string(FileUnarchiver::kMostEntries) + " entries";
            return false;
        }
        if (!checkEntry(line, total, limit, why)) return false;
    }
    return true;
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool FileUnarchiver::unarchive(const std::string& archivePath) {
    int fd = open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    const std::string bsdtar = tool();
    // Names are read and written as UTF-8 whatever this process's locale: in the C locale (an
    // agent started with an empty environment) bsdtar skips every name it cannot convert. The
    // C.UTF-8 locale is always present and lists dates as the C locale does, in three fields.
    const std::string locale = "LC_ALL=" + std::string(kNameLocale);
    std::string listing, why;
    if (runTool({"/usr/bin/env", locale, bsdtar, "-t", "-v", "--numeric-owner", "-f", archivePath}, &listing) != 0) {
        SystemLog("Could not read the archive %@", archivePath);
        return false;
    }
    if (!entriesFit(listing, largest(), why)) {
        SystemLog("Refusing archive %@: %@", archivePath, why);
        return false;
    }
    int status = runTool({"/usr/bin/env", locale, bsdtar, "-x", "-f", archivePath, "-C", folderOf(archivePath)});
    if (status != 0) {
        SystemLog("Unpacking %@ failed (status %d)", archivePath, status);
        return false;
    }
    return true;
}

void FileUnarchiver::setToolForTesting(const std::string& path) {
    std::lock_guard lock(gToolMutex);
    gTool = path.empty() ? std::string("/usr/bin/bsdtar") : path;
}

void FileUnarchiver::setLargestUnpackedForTesting(uint64_t bytes) {
    std::lock_guard lock(gToolMutex);
    gLargest = bytes ? bytes : kLargestUnpacked;
}

}  // namespace telvo::update
