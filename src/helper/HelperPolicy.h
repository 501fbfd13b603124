#pragma once
// What the privileged helper lets a caller's command do. With an administrator's consent, root
// runs only the steps of the setup plug-in's install and uninstall lists, on their fixed paths;
// a "copy" also into an application in "/Applications" (root's) and a "trash" of one into the
// caller's own Trash; no copy goes inside an application. Owners are root, modes 755 or 644,
// paths whole (no "." or "..").
// "system", "move" and "quarantine" are refused. Without consent only the steps of an update
// pass (permitsUnasked): no trash, no removal but of what the new build replaces, no cleanup,
// nothing given to anyone but root.
#include <sys/types.h>
#include <string>
#include <vector>
#include "helper/HelperCommand.h"

namespace telvo::helper {

// The caller as its user account tells: id, groups and home folder (getpwuid).
struct PeerUser {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::string name;
    std::string home;
    std::vector<gid_t> groups;  // the primary group included
};
bool lookUpPeerUser(uid_t uid, PeerUser& out, std::string& why);

// "<home>/Library/Logs/Telvo Server/InstallerHelper"
std::string helperLogFolder(const PeerUser& user);
// "<home>/.Trash"
std::string trashFolder(const PeerUser& user);

// An application in "/Applications" of the name "Telvo Server*.app", any depth below, but
// never inside another ".app" folder.
bool isApplicationsCopyTarget(const std::string& path);
// The outermost ".app" folder a path lies in (the path itself when it is one); empty when none.
std::string outermostApplication(const std::string& path);
// No empty, "." or ".." component; absolute.
bool isWholePath(const std::string& path);

// True when the command may run for the caller; else `why`.
bool permits(const HelperCommand& command, const PeerUser& user, std::string& why);
// True when the command may be a step of an update run without an administrator's consent.
bool permitsUnasked(const HelperCommand& command, const PeerUser& user, std::string& why);

}  // namespace telvo::helper
