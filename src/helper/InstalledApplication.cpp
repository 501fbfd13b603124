/*
 * Finds the installed application by walking the applications folder depth first, names in sorted
 * order, and keeping the bundle with the greatest integer version; the default path is returned
 * when no bundle matches. bundleVersion ranks each candidate, with a missing or non-numeric
 * version counting as -1. With rootsOnly, each folder walked, each candidate and its Info.plist
 * must pass the root checks, or they are skipped. Links are never followed and package folders are
 * never entered.
 */
#include "helper/InstalledApplication.h"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>
#include "helper/LegacySetupLists.h"
#include "platform/fs/Root.h"
#include "platform/values/PropertyList.h"

namespace telvo::helper {

namespace {

// How deep the walk goes, and how many entries it looks at.
constexpr int kWalkDepth = 8;
// The count is shared by the whole walk. Once it passes the limit, every folder listed after that
// yields no names, while names already gathered are still visited.
constexpr size_t kWalkEntries = 100000;

// Matches only names longer than the extension, so "Foo.app" (7 > 4, last four chars ".app") is a
// package, but ".app" alone is not.
bool isPackage(const std::string& name) {
    for (const char* extension : {".app", ".bundle", ".framework", ".plugin", ".kext", ".pkg"}) {
        size_t n = std::char_traits<char>::length(extension);
        if (name.size() > n && name.compare(name.size() - n, n, extension) == 0) return true;
    }
    return false;
}

// Owner write bits are allowed; only group and other write bits disqualify a root-owned entry.
bool rootsAlone(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

std::optional<long long> bundleVersion(const Value& info) {
    const Value& v = info["CFBundleVersion"];
    if (v.isInteger()) return v.intValue();
    // A string must be entirely decimal: "123" gives 123, while "1.2" stops at '.' and gives
    // nothing.
    if (!v.isString() || v.string().empty()) return std::nullopt;
    char* end = nullptr;
    long long n = std::strtoll(v.string().c_str(), &end, 10);
    if (!end || *end != '\0') return std::nullopt;
    return n;
}

std::string installedApplicationPath(bool rootsOnly) {
    std::string best;
    // Starting at -1 means a candidate with no usable version (value_or -1) beats nothing except
    // through the name tie rule.
    long long bestVersion = -1;
    size_t seen = 0;
    // Depth first, names in order.
    std::function<void(const std::string&, int)> walk = [&](const std::string& folder, int depth) {
        // The folder itself is checked with lstat, so a linked or writable folder is pruned along
        // with everything below it.
        if (rootsOnly) {
            struct stat folderStat{};
            if (::lstat(fs::resolve(folder).c_str(), &folderStat) != 0 || !S_ISDIR(folderStat.st_mode) ||
                !rootsAlone(folderStat))
                return;
        }
        DIR* dir = ::opendir(fs::resolve(folder).c_str());
        if (!dir) return;
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            if (++seen > kWalkEntries) break;
            names.push_back(entry->d_name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            const std::string path = folder + "/" + name;
            struct stat st{};
            // lstat reports a link as a link, not a directory, so links are skipped here.
            if (::lstat(fs::resolve(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            // Compares from position 0 only, which makes this a prefix test.
            if (name.rfind("Telvo Server", 0) == 0 && (!rootsOnly || rootsAlone(st))) {
                ErrorPtr error;
                struct stat infoStat{};
                const std::string infoPath = path + "/Contents/Info.plist";
                if (::lstat(fs::resolve(infoPath).c_str(), &infoStat) == 0 && S_ISREG(infoStat.st_mode) &&
                    (!rootsOnly || infoStat.st_uid == 0)) {
                    Value info = plist::readFile(infoPath, &error, 1 << 20);
                    if (info["CFBundleIdentifier"].string() == kApplicationBundleIdentifier) {
                        long long version = bundleVersion(info).value_or(-1);
                        if (version > bestVersion || (version == bestVersion && name == "Telvo Server.app")) {
                            bestVersion = version;
                            best = path;
                        }
                    }
                }
            }
            // Depth starts at 1, so folders down to depth 8 are listed. A matching bundle is a
            // package and is not searched inside.
            if (!isPackage(name) && depth < kWalkDepth) walk(path, depth + 1);
        }
    };
    walk(kApplicationsFolder, 1);
    return best.empty() ? std::string(kInstalledApplication) : best;
}

}  // namespace telvo::helper
