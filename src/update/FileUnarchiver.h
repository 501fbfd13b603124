#pragma once
// Unpacks a zip archive beside itself with bsdtar, by argument vector and from the file itself
// (so modes and symbolic links survive), names read and written as UTF-8. From one verbose
// listing, before anything is written, archives are refused that have absolute names or ".."
// components (hard-link targets included), entries other than files, folders and links, more
// than kMostEntries entries, names deeper than kDeepest components, or more than
// kLargestUnpacked bytes.
#include <cstdint>
#include <string>

namespace telvo::update {

class FileUnarchiver {
public:
    // No larger application passes the signature check.
    static constexpr uint64_t kLargestUnpacked = uint64_t(4) << 30;
    // Far above the few hundred files of the application; far below what fills a file system's
    // inodes.
    static constexpr uint64_t kMostEntries = 20000;
    static constexpr size_t kDeepest = 64;
    // The locale bsdtar lists and unpacks in, whatever this process's own: names are UTF-8.
    static constexpr const char* kNameLocale = "C.UTF-8";
    // True when every entry was unpacked (bsdtar exited with 0).
    static bool unarchive(const std::string& archivePath);
    // Tests: the tool to run in place of "/usr/bin/bsdtar".
    static void setToolForTesting(const std::string& path);
    // Tests: a smaller sum of entry sizes (0 restores kLargestUnpacked).
    static void setLargestUnpackedForTesting(uint64_t bytes);
};

}  // namespace telvo::update
