/*
 * Decides which of a caller's commands root will run. permits first requires every "file" and
 * "dest" to be whole absolute paths, then judges by command. "kill" passes only for the daemon,
 * "sleep" only within its bound, and "config" only into the caller's log folder. "copy" and
 * "trash" are judged by where the application lies. Every other step must match a table built once
 * from the install and uninstall lists, and may repeat that step's owner and mode or leave them
 * out. permitsUnasked calls permits and then narrows the result to an update's steps.
 * lookUpPeerUser fills the PeerUser these checks compare with.
 */
#include "helper/HelperPolicy.h"

#include "platform/authorization/Authorization.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <cmath>
#include <map>
#include <tuple>
#include "helper/LegacySetupLists.h"
#include "platform/fs/Root.h"

namespace telvo::helper {

namespace {

// Splits after the leading slash, so an empty piece marks a doubled or trailing slash. For
// "/a//b", at=1 gives "a", at=3 gives "", and at=4 gives "b". For "/a/" the last piece is "". For
// "/" the result is one empty piece.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Trailing slashes are dropped first, so "/x/y.app/" gives "y.app". A path without a slash comes
// back whole.
std::string lastOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The owner and mode a fixed step of the lists gives ("" where it gives none).
struct OwnerAndMode {
    std::string owner;
    std::string mode;
};

// The lists' fixed steps: (command, file) for the one-path steps, and (dest, resource name)
// for copies from the plug-in's resources, each with the owner and mode the list gives it.
struct FixedSteps {
    std::map<std::pair<std::string, std::string>, OwnerAndMode> paths;
    std::map<std::pair<std::string, std::string>, OwnerAndMode> copies;
};

// Built once, on first use. Because the uninstall steps are added after the install steps, an
// uninstall step replaces an install step with the same key, and its owner and mode are the ones
// kept.
const FixedSteps& fixedSteps() {
    static const FixedSteps steps = [] {
        FixedSteps s;
        std::vector<HelperCommand> all = legacyInstallList("/B");
        for (const HelperCommand& c : legacyUninstallList()) all.push_back(c);
        // The setup plug-in's uninstall also removes what a first install placed for polkit.
        for (const char* placed : {authorization::kPolicyInstallPath, authorization::kTrampolinePath})
            all.push_back(HelperCommand::make("remove", {{"file", Value(placed)}}));
        for (const HelperCommand& c : all) {
            const OwnerAndMode given{c.text("chown"), c.text("chmod")};
            if (c.command() == "copy") {
                // A copy is keyed by its destination and the last name of its source, so any
                // source folder holding a file of that name matches.
                s.copies[{c.text("dest"), lastOf(c.text("file"))}] = given;
            } else if (c.has("file")) {
                s.paths[{c.command(), c.text("file")}] = given;
            }
        }
        return s;
    }();
    return steps;
}

// A fixed step's "chown" and "chmod" are the list's, or left out.
bool sameOwnerAndMode(const HelperCommand& c, const OwnerAndMode& given, std::string& why) {
    // A copy is named by its destination, and every other step by its file.
    const std::string where = "\"" + c.command() + "\" of " + (c.has("dest") ? c.text("dest") : c.text("file"));
    if (c.has("chown") && c.text("chown") != given.owner) {
        why = "owner \"" + c.text("chown") + "\" refused: " +
              (given.owner.empty() ? where + " sets no owner" : where + " gives it to \"" + given.owner + "\" only");
        return false;
    }
    if (c.has("chmod") && c.text("chmod") != given.mode) {
        why = "mode \"" + c.text("chmod") + "\" refused: " +
              (given.mode.empty() ? where + " sets no mode" : where + " gives it mode " + given.mode + " only");
        return false;
    }
    return true;
}

bool refuse(std::string& why, const std::string& text) {
    why = text;
    return false;
}

}  // namespace

bool lookUpPeerUser(uid_t uid, PeerUser& out, std::string& why) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A failed lookup and a name entry too long for the 16384-byte buffer are both reported as "no
    // account".
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
        why = "user " + std::to_string(uid) + " has no account";
        return false;
    }
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.name = pw.pw_name;
    // The home folder as the components name it (under the file-system root).
    if (!pw.pw_dir || !fs::logicalPath(pw.pw_dir, out.home)) {
        why = "the home folder of user " + out.name + " lies outside the file-system root";
        return false;
    }
    while (out.home.size() > 1 && out.home.back() == '/') out.home.pop_back();
    if (!isWholePath(out.home) || out.home == "/") {
        why = "user " + out.name + " has no usable home folder";
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // If the first call fails, it is retried once with the count the first call left. If the retry
    // fails too, the list ends up empty.
    if (getgrouplist(out.name.c_str(), out.gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(out.name.c_str(), out.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(size_t(count));
    out.groups = groups;
    // Always at least one group: the primary group stands in when none were found.
    if (out.groups.empty()) out.groups.push_back(out.gid);
    return true;
}

std::string helperLogFolder(const PeerUser& user) { return user.home + "/Library/Logs/Telvo Server/InstallerHelper"; }
std::string trashFolder(const PeerUser& user) { return user.home + "/.Trash"; }

// "/Library/LaunchDaemons/" passes because one trailing slash is allowed. "/a//b" and "/a/./b"
// fail. "/a//" drops one slash, still ends in an empty piece, and fails.
bool isWholePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::string p = path;
    // One trailing slash names the folder itself, as the lists write folders.
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return true;
    for (const std::string& c : components(p))
        if (c.empty() || c == "." || c == "..") return false;
    return true;
}

bool isApplicationsCopyTarget(const std::string& path) {
    // A folder form with a trailing slash fails. So does a bare "/Applications", because it has
    // fewer than two parts.
    if (!isWholePath(path) || path.back() == '/') return false;
    std::vector<std::string> parts = components(path);
    if (parts.size() < 2 || parts.front() != "Applications") return false;
    // Never inside another application: its seal covers what lies in it.
    for (size_t i = 0; i + 1 < parts.size(); ++i)
        if (endsWith(parts[i], ".app")) return false;
    const std::string& name = parts.back();
    // The name must begin with "Telvo Server" and end in ".app". For example,
    // "/Applications/Tools/Telvo Server Beta.app" passes, but "/Applications/X.app/Telvo
    // Server.app" fails in the loop above.
    return name.rfind("Telvo Server", 0) == 0 && endsWith(name, ".app");
}

std::string outermostApplication(const std::string& path) {
    if (!isWholePath(path)) return "";
    std::string so_far;
    for (const std::string& c : components(path)) {
        if (c.empty()) break;
        so_far += "/" + c;
        // The bare name ".app" is not an application. For "/A/B.app/Contents/C.app" the result is
        // "/A/B.app".
        if (endsWith(c, ".app") && c.size() > 4) return so_far;
    }
    return "";
}

bool permits(const HelperCommand& c, const PeerUser& user, std::string& why) {
    const std::string name = c.command();
    const std::string file = c.text("file"), dest = c.text("dest");
    // "kill" names a process, not a path.
    if (name == "kill") {
        if (file == "TelvoServerDaemon") return true;
        return refuse(why, "\"kill\" of " + file + " is not an installation step");
    }
    for (const char* key : {"file", "dest"}) {
        if (c.has(key) && !isWholePath(c.text(key)))
            return refuse(why, std::string("\"") + key + "\" is not a whole absolute path: " + c.text(key));
    }
    if (name == "config" || name == "sleep" || name == "finish" || name == "trash" || name == "touch") {
        // These change no owner or mode.
        if (c.has("chown") || c.has("chmod")) return refuse(why, "\"" + name + "\" sets no owner or mode");
    }
    if (name == "sleep") {
        const Value& time = c.dictionary()["time"];
        // A missing or non-numeric time becomes -1 and is refused, as are NaN and infinity. A time
        // of 0 passes.
        const double seconds = time.isNumber() ? time.doubleValue() : -1;
        if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestSleep)
            return refuse(why, "\"sleep\" waits at most " + std::to_string(int(kLongestSleep)) + " seconds");
        return true;
    }
    if (name == "finish") return true;
    if (name == "config") {
        // The comparison is on the exact string, so the same folder written with a trailing slash
        // is refused.
        if (c.text("log") != helperLogFolder(user))
            return refuse(why, "\"config\" logs only into " + helperLogFolder(user));
        return true;
    }
    if (name == "system" || name == "move" || name == "quarantine")
        return refuse(why, "\"" + name + "\" is not run for callers");
    if (name == "copy") {
        if (outermostApplication(file).empty()) return refuse(why, "the source of a copy lies in no application: " + file);
        // The destination may be the application itself (then inside equals dest), but nothing
        // below it. For example, "/Applications/Telvo Server.app/Contents" is refused.
        if (const std::string inside = outermostApplication(dest); !inside.empty() && inside != dest)
            return refuse(why, "a copy never goes inside the application " + inside + ": " + dest);
        if (isApplicationsCopyTarget(dest)) {
            // Others run it too: the installed application is root's, never the caller's.
            if (outermostApplication(file) != file) return refuse(why, "only a whole application is copied to " + dest);
            if (c.has("chown") && c.text("chown") != "root")
                return refuse(why, "owner \"" + c.text("chown") + "\" refused: the application in /Applications is root's");
            if (c.has("chmod") && c.text("chmod") != "755")
                return refuse(why, "mode \"" + c.text("chmod") + "\" is not 755");
            return true;
        }
        // Any other destination must be one of the lists' own copies. The source may lie in any
        // application, as long as its last name matches.
        auto fixed = fixedSteps().copies.find({dest, lastOf(file)});
        if (fixed != fixedSteps().copies.end()) return sameOwnerAndMode(c, fixed->second, why);
        return refuse(why, "a copy of " + lastOf(file) + " to " + dest + " is not an installation step");
    }
    if (name == "trash") {
        if (!isApplicationsCopyTarget(file)) return refuse(why, "only an application in /Applications goes to the Trash: " + file);
        if (dest != trashFolder(user)) return refuse(why, "the Trash of this caller is " + trashFolder(user));
        return true;
    }
    // What remains (touch, remove, mkdir, unload-d, load-d, and any unknown name) must match a
    // list step by its command and exact file path.
    if (!c.has("file")) return refuse(why, "\"" + name + "\" without \"file\"");
    auto fixed = fixedSteps().paths.find({name, file});
    if (fixed != fixedSteps().paths.end()) return sameOwnerAndMode(c, fixed->second, why);
    // The lists touch the installed application after copying it.
    if (name == "touch" && isApplicationsCopyTarget(file)) return true;
    return refuse(why, "\"" + name + "\" of " + file + " is not an installation step");
}

// Runs permits first, so `why` holds permits' reason whenever permits refuses.
bool permitsUnasked(const HelperCommand& c, const PeerUser& user, std::string& why) {
    if (!permits(c, user, why)) return false;
    const std::string name = c.command();
    if (name == "trash" || name == "touch")
        return refuse(why, "\"" + name + "\" is no step of an update");
    if (name == "finish" && c.has("cleanup")) return refuse(why, "\"finish\" with \"cleanup\" is no step of an update");
    if (c.has("chown") && c.text("chown") != "root") return refuse(why, "an update gives nothing to anyone but root");
    if (name == "remove") {
        // Only what an older installation left that the new build replaces.
        for (const HelperCommand& step : legacyInstallList("/B"))
            if (step.command() == "remove" && step.text("file") == c.text("file")) return true;
        return refuse(why, "an update removes nothing but what it replaces: " + c.text("file"));
    }
    return true;
}

}  // namespace telvo::helper
