#pragma once
// Puts a new application bundle in place of an old one: with the user's rights when the
// destination and its folder are writable (the old copy goes to the Trash only once the new one
// is in place), else with administrator rights (the old copy moved to the user's Trash as root).
// The quarantine mark is cleared. Tools run by argument vector.
//
// With administrator rights root never moves what the user can still change: it copies the
// payload, read with the user's own rights, into a staging folder only root can write, the
// check given runs on that copy, and only the checked copy is moved into place. A copy that
// fails the check again in place is taken out and the old copy (kept in the staging folder
// until then) put back.
#include <functional>
#include <string>

namespace telvo::update {

class UpdateInstaller {
public:
    // Answers whether the application at a path may be installed (none: everything may).
    using Check = std::function<bool(const std::string& path)>;

    static bool copyPath(const std::string& source, const std::string& destination, const Check& check = {});
    // True when administrator rights were granted, the copy passed the check and every step
    // succeeded.
    static bool authenticatedCopy(const std::string& source, const std::string& destination, const Check& check = {});
    // Backslash before every space and "&".
    static std::string escapeString(const std::string& text);
    // "<folder>/<name>", else "<name without extension> (n).<extension>" for n = 2, 3, ...
    static std::string uniquePathForFile(const std::string& file, const std::string& directory);
    // "<name> (<bundle version or old>).<extension>", else "<that name>-n.<extension>".
    static std::string newLocationForFile(const std::string& file, const std::string& directory);
    static void releaseFromQuarantine(const std::string& path);
    // The remove-extended-attribute result (option 1: the link itself); -1 for an empty path.
    static int removeXAttr(const char* name, const std::string& path, int options);

    // How often an authorization reference is asked for while the answer is "denied".
    static constexpr int kAuthorizationAttempts = 5;
};

}  // namespace telvo::update
