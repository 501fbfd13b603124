/*
 * Stages the caller's application into a folder only root may use, checking its signature and
 * build before anything is copied and again once it is copied. stagedSource fixes the application
 * on its first call and maps that source and each later one into the copy. stage refuses a user
 * with too many recent failures and counts each new one. stageChecked runs the checks in a fixed
 * order: seal and requirement, copy limits, build, the list's own test, then a fresh folder, a
 * verified copy and a whole check of that copy.
 */
#include "helper/HelperStaging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>
#include "codesign/MOLCodesignChecker.h"
#include "platform/fs/FileTree.h"
#include "helper/HelperPolicy.h"
#include "helper/UserAttempts.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/CodeFile.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/SealedBundle.h"
#include "platform/codesign/Status.h"
#include "platform/values/PropertyList.h"

namespace telvo::helper {
using namespace fs;  // the descriptor-based file operations

namespace {

// The path's last component, or the whole path when it has no slash: "/Applications/X.app" gives
// "X.app".
std::string lastOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The build an Info list's text gives; -1 when none.
long buildIn(const std::string& text) {
    Value info = plist::parse(text);
    const Value& version = info["CFBundleVersion"];
    // A missing key or a value of any other type gives -1, which callers take as no build.
    if (!version.isString() && !version.isNumber()) return -1;
    return long(version.intValue());
}

// The build of an Info list read without following links; -1 when there is none.
long buildOf(const std::string& infoPath) {
    Descriptor parent;
    std::string leaf, why;
    if (!openParent(infoPath, parent, leaf, why)) return -1;
    // Only the leaf is opened here, relative to its parent's descriptor, with O_NOFOLLOW, so a
    // link at the leaf fails.
    Descriptor file(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // A failed stat, anything but a regular file, or more than 1 MiB gives -1; the stat's size
    // sizes the buffer.
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return -1;
    std::string text(size_t(st.st_size), '\0');
    // A short read, such as a file that shrank after fstat, gives -1 rather than a parse of part
    // of the list.
    if (::pread(file.get(), text.data(), text.size(), 0) != ssize_t(text.size())) return -1;
    return buildIn(text);
}

}  // namespace

// The staged copy never outlives this object.
HelperStaging::~HelperStaging() { remove(); }

long HelperStaging::installedBuild() { return buildOf(kInstalledAgentInfo); }

std::string HelperStaging::stagedApplication() const {
    // With application_ "/Users/a/X.app", the result is the staging folder followed by "/X.app".
    return folder_.empty() ? std::string() : folder_ + "/" + lastOf(application_);
}

void HelperStaging::remove() {
    // A second remove does nothing, since folder_ is cleared; errors from removeTree are dropped.
    if (folder_.empty()) return;
    std::string why;
    removeTree(folder_, why);
    folder_.clear();
}

bool HelperStaging::stagedSource(const std::string& source, std::string& staged, std::string& why) {
    const std::string application = outermostApplication(source);
    if (application.empty()) {
        why = source + " lies in no application";
        return false;
    }
    // Failure is kept: after the first staging failed, every later source gets the same reason,
    // and nothing is staged or counted again.
    if (failed_) {
        why = failure_;
        return false;
    }
    if (application_.empty()) {
        // Set before staging, so later sources are still compared with this application after a
        // failure.
        application_ = application;
        if (!stage(application, why)) {
            failed_ = true;
            failure_ = why;
            remove();
            return false;
        }
    } else if (application != application_) {
        why = source + " lies in another application than " + application_;
        return false;
    }
    // The source's part past the application is appended: "/A.app/Contents/X" becomes the staged
    // application plus "/Contents/X".
    staged = stagedApplication() + source.substr(application.size());
    return true;
}

bool HelperStaging::stage(const std::string& application, std::string& why) {
    // Reset first so that a staging refused at the gate reports no bytes left over from an earlier
    // one.
    stagedBytes_ = 0;
    // A user whose stagings keep failing is not heard until its failures age: refused so, the
    // attempt does not count again.
    UserAttempts& attempts = UserAttempts::stagings();
    long wait = 0;
    if (!attempts.allowed(uid_, wait)) {
        why = "the application " + application + " is not staged: user " + std::to_string(uid_) + " failed to stage an application " +
              std::to_string(attempts.most()) + " times within " + std::to_string(long(attempts.window())) +
              " seconds: nothing is staged for it for " + std::to_string(wait) + " more seconds";
        return false;
    }
    if (stageChecked(application, why)) return true;
    // Only failures of the checks and the copy are counted, not refusals at the gate above.
    countFailure(uid_, why);
    return false;
}

void HelperStaging::countFailure(uid_t uid, std::string& why) {
    UserAttempts& attempts = UserAttempts::stagings();
    const int count = attempts.failed(uid);
    why += " (staging failure " + std::to_string(count) + " of " + std::to_string(attempts.most()) + " allowed within " +
           std::to_string(long(attempts.window())) + " seconds)";
}

bool HelperStaging::stageChecked(const std::string& application, std::string& why) {
    // The caller's application, opened without following a link; nothing of it is read but its
    // signature until that is checked.
    Descriptor parent;
    std::string leaf;
    if (!openParent(application, parent, leaf, why)) {
        why = "the application " + application + " cannot be opened: " + why;
        return false;
    }
    // The seal is read from this descriptor rather than the path, so a link put at the path cannot
    // redirect the check.
    const int opened = ::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    Value info;
    int32_t status = 0;
    std::string detail;
    std::unique_ptr<codesign::SealedBundle> sealed = codesign::SealedBundle::open(opened, info, status, detail);
    if (!sealed) {
        why = "the application " + application + " has no valid signature: " + detail;
        return false;
    }
    codesign::RequirementPtr requirement = codesign::Requirement::parse(requirement_);
    // A requirement that does not parse refuses the application just as one it fails.
    if (!requirement || codesign::checkRequirement(*requirement, info, detail) != codesign::kStatusOK) {
        why = "the application " + application + " does not meet the application's requirement";
        return false;
    }
    // The same limits bound both this check and the copy below.
    const codesign::SealedBundle::Limits limits{codesign::kLargestBundle, codesign::kMostBundleEntries, kDeepestStaging};
    if (!sealed->copyable(limits, detail)) {
        why = "the application " + application + " cannot be staged: " + detail;
        return false;
    }
    // Its build, from the Info list as the seal has it, before anything is copied.
    std::string text;
    if (!sealed->readFile("Contents/Info.plist", 1 << 20, text, detail)) {
        why = "the application " + application + " does not match its signature: " + detail;
        return false;
    }
    const long build = buildIn(text);
    // With no agent installed this is -1 and any build passes; an equal build passes too: 500
    // against an installed 500 is staged, 499 is refused.
    const long installed = buildOf(kInstalledAgentInfo);
    if (build < 0) {
        why = "the application " + application + " has no build number";
        return false;
    }
    if (installed >= 0 && build < installed) {
        why = "the application " + application + " is build " + std::to_string(build) +
              ", older than the installed agent's " + std::to_string(installed);
        return false;
    }
    if (buildTest_) {
        std::string refused;
        if (!buildTest_(build, refused)) {
            why = "the application " + application + " is not staged: " + refused;
            return false;
        }
    }

    Descriptor base;
    if (!makeFolders(kStagingFolder, base, why)) return false;
    std::random_device random;
    std::string name;
    // Up to 100 random names are tried; only a clash retries, and any other mkdirat error stops
    // the loop so errno still tells it below.
    for (int attempt = 0; attempt < 100 && name.empty(); ++attempt) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "stage-%08x%08x", random(), random());
        if (::mkdirat(base.get(), buffer, 0700) == 0) name = buffer;
        else if (errno != EEXIST) break;
    }
    if (name.empty()) {
        why = std::string("no staging folder can be made in ") + kStagingFolder + ": " + std::strerror(errno);
        return false;
    }
    // Set before ownership and the copy, so a later failure's remove() in stagedSource deletes the
    // folder and whatever was copied into it.
    folder_ = std::string(kStagingFolder) + "/" + name;
    Descriptor folder(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Owner and mode are set through the opened descriptor, so the folder is root's and 0700
    // whatever owner or umask mkdirat left.
    if (!folder || ::fchown(folder.get(), 0, 0) != 0 || ::fchmod(folder.get(), 0700) != 0) {
        why = folder_ + " cannot be made root's";
        return false;
    }
    // Only what the seal lists, each file verified as it is copied.
    const bool copied = sealed->copyTo(folder.get(), lastOf(application), limits, detail);
    // Recorded whether or not the copy succeeded, so a failure's reason can tell how much was
    // staged.
    stagedBytes_ = sealed->copiedBytes();
    if (!copied) {
        why = "the application " + application + " does not match its signature as it is staged: " + detail + " (" +
              std::to_string(stagedBytes_) + " bytes were staged, and removed)";
        return false;
    }
    // The copy, root's alone now, checked whole as any bundle is.
    const std::string staged = stagedApplication();
    ErrorPtr error;
    // The second check reads the staged path, which only root can write now.
    MOLCodesignCheckerPtr checker = MOLCodesignChecker::initWithBinaryPath(staged, &error);
    if (!checker || error) {
        why = "the application " + application + " has no valid signature: " +
              (error ? error->description() : std::string("no code"));
        return false;
    }
    if (!checker->validateWithRequirement(requirement)) {
        why = "the application " + application + " does not meet the application's requirement";
        return false;
    }
    // The staged Info list must give the very build the seal gave before the copy.
    if (buildOf(staged + "/Contents/Info.plist") != build) {
        why = "the application " + application + " changed its build as it was staged";
        return false;
    }
    // Set only once every check has passed, so build() stays -1 after any failure.
    build_ = build;
    return true;
}

}  // namespace telvo::helper
