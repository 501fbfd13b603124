#pragma once
// Removes a download folder and everything in it through descriptors, never following a link:
// a link met inside (or put in place of a folder while it is being emptied) is removed itself,
// so nothing outside the folder is touched.
#include <string>

namespace telvo::update {

// Removes `path` (a file, link or folder tree). True when it is gone (or was not there); false
// with the reason in `why` otherwise.
bool removeTree(const std::string& path, std::string* why = nullptr);

}  // namespace telvo::update
