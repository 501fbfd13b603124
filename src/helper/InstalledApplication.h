#pragma once
// Where the installed application stands: of the folders in "/Applications" (any depth,
// packages never entered, links never followed) whose name begins with "Telvo Server" and
// whose bundle is the maker's application, the one of the greatest "CFBundleVersion" ("Telvo
// Server.app" on a tie); "/Applications/Telvo Server.app" when there is none. The setup
// plug-in installs there; the helper copies an unconsented update only onto it.
#include <optional>
#include <string>

#include "platform/values/Value.h"

namespace telvo::helper {

constexpr const char* kApplicationBundleIdentifier = "com.kestro.telvoserver";

// `rootsOnly`: count only applications that root owns in folders only root may change (what
// the helper trusts: a user's own folder could hold anything).
std::string installedApplicationPath(bool rootsOnly);

// A bundle's "CFBundleVersion" as an integer; nothing when it is no number.
std::optional<long long> bundleVersion(const Value& info);

}  // namespace telvo::helper
