#pragma once
// The privileged helper's own copy of the application a caller installs from. Before a byte
// of it is copied, its signature is read through descriptors and checked (the maker's, meeting
// the application's requirement) and its sealed Info list gives a build no older than the
// installed agent's; then only what its seal lists is copied, without following links, into a
// new folder of root's (0700) under kStagingFolder, each file verified against the seal as it
// is copied, and the copy is checked whole once more. An unsigned or foreign tree is refused
// with nothing staged; a tree changed after the check fails during the copy, and the partial
// copy is removed. A list's own test of that build (an update's: newer than the installed one,
// not below root's record) is made there too, before the copy. Each failure counts against the
// caller's user (UserAttempts::stagings()). Every copy of the list reads from the staged copy, so the
// caller cannot change what root copies after the check. Removed as soon as the list has ended.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace telvo::helper {

class HelperStaging {
public:
    static constexpr const char* kStagingFolder = "/var/db/telvo/installerhelper";
    // The deepest entry of a staged application, in folders below it (its entries are bounded
    // by the code signature's limit, 100,000).
    static constexpr int kDeepestStaging = 64;
    static constexpr const char* kInstalledAgentInfo =
        "/Library/Application Support/Telvo Server/TelvoServerAgent.app/Contents/Info.plist";

    // Stages for the user `uid`, whose failures are counted.
    HelperStaging(std::string requirement, uid_t uid) : requirement_(std::move(requirement)), uid_(uid) {}
    ~HelperStaging();
    HelperStaging(const HelperStaging&) = delete;
    HelperStaging& operator=(const HelperStaging&) = delete;

    // The source of a copy in the staged application: stages `application` (the outermost
    // ".app" of `source`) on first use. False with `why` when it cannot be staged or checked,
    // or when `source` lies in another application than the one staged.
    bool stagedSource(const std::string& source, std::string& staged, std::string& why);
    bool staged() const { return !folder_.empty(); }
    // What the list asks of the build its sealed Info list gives, tested before a byte is
    // staged: true, or false with why the list is refused.
    using BuildTest = std::function<bool(long build, std::string& why)>;
    void setBuildTest(BuildTest test) { buildTest_ = std::move(test); }
    // The staged application's logical path (empty before).
    std::string stagedApplication() const;
    // The staged application's build once it was checked; -1 before.
    long build() const { return build_; }
    // The build of the installed agent; -1 when none is installed.
    static long installedBuild();
    void remove();
    // A staging of `uid` failed for `why`: counted against the user, and the count added to `why`.
    static void countFailure(uid_t uid, std::string& why);

private:
    bool stage(const std::string& application, std::string& why);
    bool stageChecked(const std::string& application, std::string& why);

    std::string requirement_;
    uid_t uid_;
    uint64_t stagedBytes_ = 0;  // written by the last staging, a failed one's told in its reason
    std::string application_;  // the caller's
    std::string folder_;       // the staging folder, logical
    bool failed_ = false;
    long build_ = -1;
    std::string failure_;
    BuildTest buildTest_;
};

}  // namespace telvo::helper
