#pragma once
// Root's record of the highest build of the application it has installed: one number in a
// root-only file outside the support folder, so that removing that folder resets nothing. The
// update route installs no build below it. Only a list that put a build's daemon program and
// agent in place raises it to that build.
#include <string>
#include <vector>
#include "helper/HelperCommand.h"

namespace telvo::helper {

class BuildRecord {
public:
    static constexpr const char* kFolder = "/var/db/telvo";
    static constexpr const char* kPath = "/var/db/telvo/installed-build";

    // The recorded build; -1 when there is none (or the record is not root's alone).
    static long highest();
    // Raises the record to `build` (a lower build leaves it as it is); false with `why`.
    static bool raise(long build, std::string& why);
    // Whether `steps`, as they ran, copied the daemon program and the agent to their places
    // from the staged application `stagedApplication`, as the install list does: only then is
    // its build installed.
    static bool installedBy(const std::vector<HelperCommand>& steps, const std::string& stagedApplication);
};

}  // namespace telvo::helper
