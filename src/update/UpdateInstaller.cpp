/*
 * Replaces an application bundle at a destination with a new copy, in one of two ways. copyPath
 * works with the user's rights: it moves the old bundle aside in the same folder, copies with cp,
 * runs the optional check and recycles the old copy only after that. Rename and copy failures, and
 * a destination that is missing or not writable, go to authenticatedCopy. That path gets an
 * authorization reference, lets root stage the payload through kStageScript in a hidden folder
 * beside the destination, checks it, swaps it in with mv, restores ownership and checks again,
 * then either trashes the old copy or puts it back.
 */
#include "update/UpdateInstaller.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/authorization/Authorization.h"
#include "platform/crypto/Uuid.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/values/Format.h"
#include "platform/values/PropertyList.h"
#include "platform/workspace/Workspace.h"
#include "update/ToolRun.h"

namespace telvo::update {
namespace {

namespace auth = telvo::authorization;

// lstat, so a link counts as existing even when it dangles; the name-finding loops below therefore
// never pick a path taken by a broken link.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Trailing slashes go first, so "/Applications/X.app/" gives "/Applications"; a bare name gives
// "." and a child of the root gives "/".
std::string folderOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// "/a/b.app/" gives "b.app"; a path with no slash comes back unchanged.
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Splits at the last dot: "Telvo Server 3.04.zip" gives stem "Telvo Server 3.04" and extension
// "zip". A name with no dot, or whose only dot is the first character such as ".Trash", has no
// extension.
void splitName(const std::string& name, std::string& stem, std::string& ext) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        stem = name;
        ext.clear();
    } else {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
}

// No second slash is added when the folder already ends with one, as with the trash + "/" that
// authenticatedCopy passes.
std::string joined(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Success needs both the authorization call to succeed and the tool to exit with 0. The status
// stays -1 when the call never reports one. Any failure logs the whole command line with the
// status text.
bool runAsRoot(auth::AuthorizationRef ref, const std::string& tool, const std::vector<std::string>& args) {
    int status = -1;
    auth::OSStatus rc = auth::AuthorizationExecuteWithPrivilegesAndWait(ref, tool, args, &status);
    if (rc != auth::errAuthorizationSuccess || status != 0) {
        std::string line = tool;
        for (const auto& a : args) line += " " + a;
        SystemLog("Installation error - %@ failed (%@, status %d)", line, auth::statusMessage(rc), status);
        return false;
    }
    return true;
}

// "~/.Trash" made by the user, mode 0700, a real folder of this user.
bool userTrash(std::string& trash) {
    trash = fs::expandTilde("~/.Trash");
    // An existing folder passes mkdir through EEXIST, so the lstat afterwards is what requires a
    // real directory, not a link, owned by the effective user.
    if (mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    return lstat(trash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// Run as root: the payload is read with the user's rights (tar as that user, so root reads
// nothing the user could not), unpacked by root into the staging folder with its modes but no
// set-id bits and root as owner, and must be a real folder there. The staging folder stays
// closed (0700) until then.
constexpr const char* kStageScript =
    "set -e\n"
    "source=$1; stage=$2; uid=$3; gid=$4\n"
    "folder=$(/usr/bin/dirname -- \"$source\"); name=$(/usr/bin/basename -- \"$source\")\n"
    "/usr/bin/setpriv --reuid=\"$uid\" --regid=\"$gid\" --clear-groups /bin/tar -C \"$folder\" -cf - -- \"$name\" "
    "> \"$stage/payload.tar\"\n"
    "/bin/mkdir -m 0700 -- \"$stage/tree\"\n"
    "/bin/tar -C \"$stage/tree\" -xpf \"$stage/payload.tar\" --no-same-owner\n"
    "/bin/rm -f -- \"$stage/payload.tar\"\n"
    "test -d \"$stage/tree/$name\" && test ! -L \"$stage/tree/$name\"\n"
    "/bin/chmod -R u-s,g-s -- \"$stage/tree/$name\"\n"
    "/bin/chmod 0755 -- \"$stage\" \"$stage/tree\"\n";

}  // namespace

std::string UpdateInstaller::escapeString(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '&') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string UpdateInstaller::uniquePathForFile(const std::string& file, const std::string& directory) {
    const std::string name = lastComponent(file);
    std::string path = joined(directory, name);
    std::string stem, ext;
    splitName(name, stem, ext);
    // Numbering starts at 2, so a clash on "X.app" gives "X (2).app", then "X (3).app"; the search
    // ends at n = 999999.
    for (int n = 2; exists(path) && n <= 999999; ++n) path = joined(directory, format("%@ (%d).%@", stem, n, ext));
    return path;
}

std::string UpdateInstaller::newLocationForFile(const std::string& file, const std::string& directory) {
    std::string tag = "old";
    struct stat st;
    // Only a directory (a bundle) has its CFBundleVersion read; stat follows a link here, unlike
    // exists.
    if (stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string version = plist::readFile(file + "/Contents/Info.plist")["CFBundleVersion"].stringValue();
        auto keep = [](char c) {
            return std::isalnum((unsigned char)c) || c == '.' || c == '-' || c == '(' || c == ')';
        };
        // Trims characters other than letters, digits, '.', '-', '(' and ')' from both ends only,
        // so " 270\n" gives "270". A missing version, or one made only of other characters, leaves
        // the tag "old".
        size_t start = 0, end = version.size();
        while (start < end && !keep(version[start])) ++start;
        while (end > start && !keep(version[end - 1])) --end;
        if (end > start) tag = version.substr(start, end - start);
    }
    std::string stem, ext;
    splitName(lastComponent(file), stem, ext);
    // "Telvo Server.app" with version 270 gives "Telvo Server (270).app".
    const std::string name = format("%@ (%@).%@", stem, tag, ext);
    std::string path = joined(directory, name);
    std::string nameStem, nameExt;
    splitName(name, nameStem, nameExt);
    // The new name is split again so the counter goes before the extension: "Telvo Server
    // (270)-1.app", then "-2", and so on.
    for (int n = 1; exists(path) && n < 2147483646; ++n) path = joined(directory, format("%@-%d.%@", nameStem, n, nameExt));
    return path;
}

// Only bit 1 of options is read; it selects lremovexattr, which acts on a link itself. The name
// goes through fs::systemAttributeName before use.
int UpdateInstaller::removeXAttr(const char* name, const std::string& path, int options) {
    if (path.empty() || !name) return -1;
    const std::string attribute = fs::systemAttributeName(name);
    return (options & 1) ? lremovexattr(path.c_str(), attribute.c_str()) : removexattr(path.c_str(), attribute.c_str());
}

// The link form is used, so a link at the path is not followed. The result is ignored, so a bundle
// without the attribute is no error.
void UpdateInstaller::releaseFromQuarantine(const std::string& path) { removeXAttr("com.apple.quarantine", path, 1); }

bool UpdateInstaller::copyPath(const std::string& source, const std::string& destination, const Check& check) {
    const std::string folder = folderOf(destination);
    const bool present = exists(destination);
    // A missing destination, or one the user cannot write, or one in a folder the user cannot
    // write, goes straight to the administrator path.
    if (!present || access(destination.c_str(), W_OK) != 0 || access(folder.c_str(), W_OK) != 0)
        return authenticatedCopy(source, destination, check);

    std::string problem;
    // The old copy is renamed within its own folder, so rename stays on one file system and the
    // old copy can be renamed back.
    const std::string aside = newLocationForFile(destination, folder);
    if (rename(destination.c_str(), aside.c_str()) != 0) {
        problem = format("could not move %@ aside: %@", destination, std::strerror(errno));
    } else if (runTool({"/bin/cp", "-R", "-P", "-p", "--", source, destination}) != 0) {
        problem = format("could not copy %@ to %@", source, destination);
        // Put the old copy back; the half-made new one goes first.
        runTool({"/bin/rm", "-rf", "--", destination});
        if (rename(aside.c_str(), destination.c_str()) != 0)
            SystemLog("Installation error - the old copy stays at %@", aside);
    } else if (check && !check(destination)) {
        // The copy is not what may be installed: out with it, the old copy back.
        SystemLog("Installation error - the copy at %@ did not pass its check", destination);
        runTool({"/bin/rm", "-rf", "--", destination});
        if (rename(aside.c_str(), destination.c_str()) != 0)
            SystemLog("Installation error - the old copy stays at %@", aside);
        // A copy refused by the check is not retried with administrator rights: the answer is
        // false at once.
        return false;
    } else {
        // The old copy is recycled only after the new one passed. If recycling fails, the old copy
        // stays under its aside name and the install still counts as done.
        ErrorPtr error;
        if (!workspace::recycle(aside, nullptr, &error))
            SystemLog("Installation error - %@ (the old copy stays at %@)", error ? error->message : "", aside);
    }
    // Only a failed rename or copy reaches here, with the old copy back or never moved. The
    // administrator path then retries the whole install.
    if (!problem.empty()) {
        SystemLog("Installation error - %@", problem);
        return authenticatedCopy(source, destination, check);
    }
    releaseFromQuarantine(destination);
    // -h touches the bundle entry itself, not the target of a link.
    runTool({"/usr/bin/touch", "-h", "--", destination});
    return true;
}

bool UpdateInstaller::authenticatedCopy(const std::string& source, const std::string& destination, const Check& check) {
    std::string trash;
    if (!userTrash(trash)) {
        SystemLog("Installation error - no Trash folder of this user at %@", trash);
        return false;
    }
    // The Trash place is chosen before anything changes, with "(n)" numbering against what is
    // already in the Trash.
    const std::string trashPlace = uniquePathForFile(destination, trash + "/");
    struct stat st;
    const bool present = lstat(destination.c_str(), &st) == 0;
    // The ownership to restore later: that of the existing destination, else the caller's real
    // user and group.
    const uid_t owner = present ? st.st_uid : getuid();
    const gid_t group = present ? st.st_gid : getgid();

    auth::AuthorizationRef ref = nullptr;
    auth::OSStatus rc = auth::errAuthorizationDenied;
    // Creation is tried up to kAuthorizationAttempts times, but only while the answer is "denied";
    // any other status ends the loop at once.
    for (int i = 0; i < kAuthorizationAttempts && rc == auth::errAuthorizationDenied; ++i)
        rc = auth::AuthorizationCreate(nullptr, auth::kAuthorizationFlagDefaults, &ref);
    if (rc != auth::errAuthorizationSuccess || !ref) return false;
    // Asks the user for the execute right. On refusal the reference is freed and nothing on disk
    // has changed.
    rc = auth::AuthorizationCopyRights(ref, {auth::kAuthorizationRightExecute}, auth::kAuthorizationFlagsAskUser);
    if (rc != auth::errAuthorizationSuccess) {
        auth::AuthorizationFree(ref, auth::kAuthorizationFlagDefaults);
        return false;
    }
    bool ok = true;
    const std::string folder = folderOf(destination);
    // A missing destination folder is made by root with mode 0755 and any missing parents.
    if (!exists(folder)) ok = runAsRoot(ref, "/bin/mkdir", {"-p", "-m", "0755", "--", folder});
    // Beside the destination, so that the last step is a rename on one file system; a name
    // nobody can guess, made by root (mkdir refuses one that stands already).
    std::string tag = crypto::newUUIDString();
    // The dashes are stripped from the UUID, giving ".<destination name>.staging-<hex>": a hidden
    // name in the destination folder.
    tag.erase(std::remove(tag.begin(), tag.end(), '-'), tag.end());
    const std::string stage = joined(folder, "." + lastComponent(destination) + ".staging-" + tag);
    // staging is true only when root's mkdir made the folder, so the final cleanup removes only a
    // folder this call created.
    const bool staging = ok && (ok = runAsRoot(ref, "/bin/mkdir", {"-m", "0700", "--", stage}));
    // Where kStageScript leaves the unpacked copy: "tree/" plus the source's last component.
    const std::string staged = joined(stage, "tree/" + lastComponent(source));
    const std::string old = joined(stage, "old");
    if (ok)
        ok = runAsRoot(ref, "/bin/sh", {"-c", kStageScript, "stage", source, stage, std::to_string(getuid()),
                                        std::to_string(getgid())});
    // The check runs on the root-owned staged copy, before anything at the destination moves.
    if (ok && check && !check(staged)) {
        SystemLog("Installation error - the copy of %@ did not pass its check", source);
        ok = false;
    }
    bool movedAside = false;
    // -T treats the target as a plain name, so the old bundle becomes "<stage>/old" and is not
    // moved into an existing folder. movedAside records that there is an old copy to restore.
    if (ok && present) ok = movedAside = runAsRoot(ref, "/bin/mv", {"-f", "-T", "--", destination, old});
    if (ok) {
        ok = runAsRoot(ref, "/bin/mv", {"-f", "-T", "--", staged, destination});
        // Never leave no application at all: the old copy comes back.
        if (!ok && movedAside) runAsRoot(ref, "/bin/mv", {"-f", "-T", "--", old, destination});
    }
    // inPlace records that the new copy reached the destination. From then on, a failed chown or
    // check must take it out again.
    bool inPlace = ok;
    if (ok) {
        releaseFromQuarantine(destination);
        // -h with -R gives the whole tree to the former owner without following any link in it.
        ok = runAsRoot(ref, "/bin/chown", {"-R", "-h", format("%d:%d", int(owner), int(group)), "--", destination});
    }
    // The second check runs on the copy in place, after the change of ownership.
    if (inPlace && ok && check && !check(destination)) {
        SystemLog("Installation error - the copy at %@ did not pass its check", destination);
        ok = false;
    }
    if (inPlace && !ok) {
        // Taken out again; the old copy, which only root could reach meanwhile, goes back.
        runAsRoot(ref, "/bin/mv", {"-f", "-T", "--", destination, joined(stage, "refused")});
        if (movedAside) runAsRoot(ref, "/bin/mv", {"-f", "-T", "--", old, destination});
    } else if (ok && movedAside) {
        // On success the old copy moves to the user's Trash; a failure there is only logged and
        // does not change the answer.
        runAsRoot(ref, "/bin/mv", {"-f", "-T", "--", old, trashPlace});
    }
    // The staging folder is removed in every outcome where this call made it; the authorization is
    // freed last.
    if (staging) runAsRoot(ref, "/bin/rm", {"-rf", "--", stage});
    auth::AuthorizationFree(ref, auth::kAuthorizationFlagDefaults);
    return ok;
}

}  // namespace telvo::update
