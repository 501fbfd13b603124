#pragma once
// The anchor store: the certificates a signing chain must end at ("anchor apple generic").
// A folder of PEM files under the file-system root, trusted only when it and every file in it
// belong to root and only root may write them, whichever user checks: a root of a user's
// making (TELVO_ROOT at a folder of theirs, their own CA as its anchor) anchors nothing.
#include <string>
#include <vector>
#include "platform/Error.h"

namespace telvo::codesign {

// The store's folder as the components name it (resolved under the file-system root).
constexpr const char* kAnchorFolder = "/etc/telvo/codesign/anchors";

// Reads the store from another folder (a host path, not resolved under the root) from now
// on; empty goes back to kAnchorFolder. For tools that check files outside the root.
void setAnchorFolder(const std::string& hostFolder);

// The DER bytes of every certificate in the store's "*.pem" files. false (and *error, status
// kStatusNoAnchors) when the folder is missing or unsafe, or a file is unsafe or unreadable.
bool loadAnchors(std::vector<std::string>& ders, ErrorPtr* error = nullptr);

// Checks one open folder or file (`hostPath` names it in the error): a folder or a regular
// file as asked, owned by root, writable by no group and no other user.
ErrorPtr checkTrustedDescriptor(int fd, const std::string& hostPath, bool folder);

}  // namespace telvo::codesign
