#pragma once
// The privileged helper's own settings file (HelperSettingsFile) written into a test's
// file-system root, root's and mode 0644, before the helper starts there: the tests that read
// the real helper's lines about what it refused set its intervals so.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "helper/HelperSettingsFile.h"
#include "platform/values/PropertyList.h"

namespace telvo::helper {

// Writes the settings that are given; with none, no file (the limits as shipped).
inline bool writeHelperSettings(const std::string& root, std::optional<double> refusalLogInterval,
                                std::optional<double> refusedListsWindow) {
    ValueDictionary settings;
    if (refusalLogInterval) settings["RefusalLogInterval"] = Value(*refusalLogInterval);
    if (refusedListsWindow) settings["RefusedListsWindow"] = Value(*refusedListsWindow);
    const std::filesystem::path path = root + HelperSettingsFile::kPath;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (settings.empty()) return true;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path) << plist::serialize(Value(settings));
    return ::chmod(path.c_str(), 0644) == 0 && ::chown(path.c_str(), 0, 0) == 0;
}

}  // namespace telvo::helper
