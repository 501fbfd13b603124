#pragma once
// The privileged helper's "trash": moves an application into the caller's own Trash
// ("<home>/.Trash", made for the caller with mode 0700 where missing) under a free name, never
// replacing what is there. The application first leaves its place at once for a root-only
// holding folder beside it; everything that touches the caller's home is done by a forked
// child that stays root's (the caller cannot signal or trace it) and is given a few seconds.
// On the same file system the held application is renamed into the Trash and given to the
// caller; across file systems the child makes the caller's copy with the caller's file-system
// identity in the background, reaped by a watcher thread that logs its outcome and removes
// the held application after a copy that succeeded (a failed copy keeps it, logged).
#include <string>
#include "helper/HelperPolicy.h"

namespace telvo::helper {

// True with the logical target path once the application has left its place (renamed into
// the Trash, or held and being copied there); false with `why`, the application back in its
// place where it could be put back. On success `why` may carry a note for the system log.
bool trashForUser(const std::string& file, const PeerUser& user, std::string& target, std::string& why);

// Waits until every child trashForUser started has been reaped and its outcome logged; false
// when one still runs after `seconds`.
bool trashCopiesEndedWithin(double seconds);

}  // namespace telvo::helper
