#pragma once
// The privileged helper's own settings: a property list root may leave at
// "/etc/telvo/installerhelper.plist" under the file-system root, read once when the helper
// starts. It holds the intervals of the helper's limits on one user ("RefusalLogInterval": the
// seconds between two system-log lines of one user about one kind of refusal; "RefusedListsWindow":
// the seconds within which a user's refused lists are counted, 0 for no such limit); tests set
// them shorter. Only a regular file that belongs to root and that no one else may write is
// believed; any other, and any value that is no number of seconds, is ignored and logged.
// Nothing a caller sends ever reaches it.
#include <optional>

namespace telvo::helper {

struct HelperSettingsFile {
    static constexpr const char* kPath = "/etc/telvo/installerhelper.plist";

    std::optional<double> refusalLogInterval;
    std::optional<double> refusedListsWindow;

    // The file's settings; none when it is missing or not believed.
    static HelperSettingsFile read(const char* path = kPath);
};

}  // namespace telvo::helper
