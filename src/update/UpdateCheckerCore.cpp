/*
 * Checks an update feed and downloads the chosen update for the running program. checkForUpdates
 * posts a form built from the bundle's version, the machine's DMI model, a stored identifier and
 * preferences to the feed on a serial queue; back on the main queue it parses the XML answer,
 * picks the supported entry with the highest build and reports to the delegate. downloadUpdate
 * streams the archive into a new private folder under the temporary directory, held with a shared
 * flock and marked with its owner, and removeLeftDownloads later sweeps such folders that no
 * running copy holds. A shared alive flag and a request counter keep queued callbacks from
 * reaching a destroyed or superseded checker.
 */
#include "update/UpdateCheckerCore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/KXRVersions.h"
#include "platform/bundle/MainBundle.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/Uuid.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/fs/FileTree.h"
#include "platform/fs/Root.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/time/Clock.h"
#include "platform/values/Format.h"
#include "platform/xml/XmlDocument.h"
#include "update/FileUnarchiver.h"
#include "update/HostFiles.h"
#include "update/HttpTransfer.h"
#include "update/RemoveTree.h"

namespace telvo::update {
namespace {

// Made by sharedUpdateChecker on its first call; only resetForTesting deletes it.
UpdateCheckerCore* gShared = nullptr;
// Set by setSubclassPresent; while true, sharedUpdateChecker returns null instead of the shared
// instance.
bool gSubclassPresent = false;

// Text after the last point; empty when there is none, when the point comes before the last slash,
// or when the whole name starts with it. Example: "a/b.app" gives "app", ".hidden" gives "".
std::string extensionOf(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0) return {};
    return name.substr(dot + 1);
}

// Drops the extension and its point: "Foo.app" gives "Foo"; a name without one comes back whole.
std::string withoutExtension(const std::string& name) {
    const std::string ext = extensionOf(name);
    return ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
}

// Trailing slashes are dropped first, so "/x/Foo.app/" gives "Foo.app".
std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Line feeds, returns, spaces and tabs go from the end, but only spaces and tabs from the start.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    size_t start = s.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : s.substr(start);
}

// A DMI text of the machine ("/sys/class/dmi/id/<name>"); empty when unreadable.
std::string dmiValue(const std::string& name) {
    std::string contents;
    // At most 4096 bytes are read; a failed read gives empty text, which model and serial pass on
    // as is.
    if (!fs::readFile(fs::resolve("/sys/class/dmi/id/" + name), contents, 4096)) return {};
    return trimmed(contents);
}

// Base 10; fails on empty text, on overflow (errno) and when no digit is read. Text after the
// digits is accepted, so "8beta" gives 8.
bool parseInteger(const std::string& text, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) return false;
    out = v;
    return true;
}

// Every point splits and empty parts are kept: "10.8" gives {"10","8"}, "11" gives {"11"}, "1..2"
// gives three parts.
std::vector<std::string> splitAtPoint(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// A missing or non-numeric attribute reads as 0, which isBuildSupported treats as no build and
// isUpdateTypeSupported as suiting every checker.
int64_t integerAttribute(const xml::XmlElement& e, const char* name) {
    return std::strtoll(e.attribute(name).c_str(), nullptr, 10);
}

// Each %XY with two hex digits becomes that byte; any other % stays. Example: "a%20b" gives "a b",
// while "%2" at the end is kept as is.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
            std::isxdigit((unsigned char)text[i + 2])) {
            out.push_back(char(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The file name an address ends in: the last component of its path, query and fragment left
// out, percent escapes decoded.
std::string fileNameOfURL(const std::string& address) {
    std::string rest = address;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
        size_t slash = rest.find('/');
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) rest = rest.substr(0, cut);
    size_t slash = rest.rfind('/');
    return percentDecoded(slash == std::string::npos ? rest : rest.substr(slash + 1));
}

// Retries on EINTR and loops over short writes; a zero-byte write or any other error fails with
// part of the data already written.
bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The mark of a download folder: the owner's name and a line feed, in a file of its own.
bool writeOwnerMark(const std::string& folder, const std::string& owner) {
    const std::string path = folder + "/" + UpdateCheckerCore::kOwnerMark;
    // O_EXCL and O_NOFOLLOW: the mark is only made new, never through a link or over an existing
    // file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, owner + "\n");
    // close runs whether or not the write worked; both must succeed.
    return close(fd) == 0 && written;
}

// Whether the opened folder is marked as `owner`'s.
bool markedAs(int folder, const std::string& owner) {
    // O_NONBLOCK keeps a FIFO under the mark's name from blocking the open; the fstat check below
    // then refuses anything but a regular file.
    const int fd = openat(folder, UpdateCheckerCore::kOwnerMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // One read of a small regular file gives all of it; one byte more tells a longer file.
    std::string text(owner.size() + 2, '\0');
    ssize_t n = -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do n = pread(fd, text.data(), text.size(), 0);
        while (n < 0 && errno == EINTR);
    }
    close(fd);
    // The text must equal owner plus a line feed exactly. Example: owner "ab" reads up to 4 bytes;
    // "ab\n" matches, while "abc\n" reads four and fails.
    return n >= 0 && text.substr(0, size_t(n)) == owner + "\n";
}

// Whether a name in the temporary folder is one a download folder of `appName` takes:
// "<appName> <version> Update" or "... Update <n>", the version digits and points.
bool isDownloadFolderName(const std::string& name, const std::string& appName) {
    // Example with appName "Foo": "Foo 1.20 Update" and "Foo 1.20 Update 3" match; "Foo Update",
    // "Foo x Update" and "Foo 1.2 Updated" don't.
    const std::string prefix = appName + " ";
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string rest = name.substr(prefix.size());
    const size_t update = rest.find(" Update");
    if (update == std::string::npos || update == 0) return false;
    // npos, when the version is all digits and points, is never below `update`.
    if (rest.find_first_not_of("0123456789.") < update) return false;
    // 7 is the length of " Update"; what follows must be nothing or a space and at least one
    // digit.
    const std::string tail = rest.substr(update + 7);
    return tail.empty() ||
           (tail[0] == ' ' && tail.size() >= 2 && tail.find_first_not_of("0123456789", 1) == std::string::npos);
}

// lstat, so a dangling link still counts as there.
bool existsNoFollow(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Depth-first, names sorted: the first entry whose extension is "app" or "pkg".
std::string findPayload(const std::string& folder, const std::string& relative, int depth) {
    // The depth limit ends the walk in very deep trees.
    if (depth > 32) return {};
    const std::string here = relative.empty() ? folder : folder + "/" + relative;
    DIR* dir = opendir(here.c_str());
    if (!dir) return {};
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string ext = extensionOf(name);
        // A name ending in .app or .pkg is returned whether it is a file or a folder, before
        // anything inside it is looked at.
        if (ext == "app" || ext == "pkg") return folder + "/" + rel;
        struct stat st;
        // lstat, so a link to a folder is never entered.
        if (lstat((folder + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string found = findPayload(folder, rel, depth + 1);
            if (!found.empty()) return found;
        }
    }
    return {};
}

}  // namespace

// Keeps letters, digits and - . _ ~ , and writes every other byte as %XX in upper-case hex; a
// space becomes %20, not +, and each byte of a multi-byte character is escaped on its own.
// Example: "a b/é" gives "a%20b%2F%C3%A9".
std::string encodeFormValue(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ',') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// alive_ is handed to queued callbacks as weak pointers; the destructor sets it false.
UpdateCheckerCore::UpdateCheckerCore() : alive_(std::make_shared<bool>(true)) {
    const Value& info = bundle::MainBundle::infoDictionary();
    currentVersion = float(info["CFBundleShortVersionString"].doubleValue());
    currentVersionBuild = info["CFBundleVersion"].intValue();
    appName = info["CFBundleName"].stringValue();
    if (appName.empty()) appName = bundle::MainBundle::processName();
    // installFiles holds the names payloadPath tries first: "<appName>.app" and ".pkg", then the
    // bundle folder's own name and its .pkg form when they differ. Example: appName "Foo" in
    // "/Applications/Foo Pro.app" adds "Foo Pro.app" and "Foo Pro.pkg".
    if (!appName.empty()) {
        installFiles.push_back(appName + ".app");
        installFiles.push_back(appName + ".pkg");
    }
    const std::string bundleName = lastComponent(bundle::MainBundle::path());
    if (bundleName.size() > 4 && bundleName.compare(bundleName.size() - 4, 4, ".app") == 0 &&
        std::find(installFiles.begin(), installFiles.end(), bundleName) == installFiles.end()) {
        installFiles.push_back(bundleName);
        installFiles.push_back(withoutExtension(bundleName) + ".pkg");
    }
    // perform blocks, so the feed request runs on this serial queue and not on the main one.
    feedQueue_ = dispatch::Queue::createSerial("UpdateCheckerCore feed");
}

UpdateCheckerCore::~UpdateCheckerCore() {
    *alive_ = false;
    if (downloader) {
        // A download cut short leaves nothing behind.
        downloader->cancel();
        if (streaming_) removeDownload();
    }
    // Closing the folder descriptor releases its shared flock, so a later sweep may take the
    // folder.
    if (downloadLock_ >= 0) close(downloadLock_);
}

// Returns null, with a log line, while a subclass is marked present; otherwise makes the instance
// on the first call and returns that same one afterwards.
UpdateCheckerCore* UpdateCheckerCore::sharedUpdateChecker() {
    if (gSubclassPresent) {
        SystemLog("Warning - Wrong updater class is being used");
        return nullptr;
    }
    if (!gShared) gShared = new UpdateCheckerCore();
    return gShared;
}

void UpdateCheckerCore::setSubclassPresent(bool present) { gSubclassPresent = present; }

// Deleting runs the destructor, which cancels any download; clearing the mark lets the next call
// build a fresh instance.
void UpdateCheckerCore::resetForTesting() {
    delete gShared;
    gShared = nullptr;
    gSubclassPresent = false;
}

// Fields go in a fixed order joined by &, text values escaped by encodeFormValue. Example: version
// 1.5 and build 42 start the body with "version=1.50&build=42&". language is the first entry of
// AppleLanguages, else "en"; skipped appears only when a positive skipped version is stored, and
// additionalComponents come last.
std::string UpdateCheckerCore::feedForm() {
    std::string body;
    body += format("version=%.2f&", double(currentVersion));
    body += format("build=%ld&", long(currentVersionBuild));
    body += "platform=" + encodeFormValue(systemVersion()) + "&";
    body += "model=" + encodeFormValue(model()) + "&";
    body += "uid=" + encodeFormValue(uid()) + "&";
    std::string language;
    const Value languages = defaults::UserDefaults::standard().objectForKey("AppleLanguages");
    if (languages.isArray() && languages.count() > 0) language = languages.at(0).stringValue();
    if (language.empty()) language = "en";
    body += "language=" + encodeFormValue(language) + "&";
    body += format("rand=%.0f&", platform::Clock::now());
    body += format("ui=%d", userInitiated ? 1 : 0);
    const float skipped = skippedVersion();
    if (skipped > 0) body += format("&skipped=%.2f", double(skipped));
    for (const auto& [key, value] : additionalComponents) body += "&" + encodeFormValue(key) + "=" + encodeFormValue(value);
    return body;
}

// Returns false, doing nothing, without a feed or while a check is active; otherwise true, with
// the result coming later on the main queue through the delegate.
bool UpdateCheckerCore::checkForUpdates() {
    if (feed.empty()) {
        SystemLog("No feed url has been set");
        return false;
    }
    if (active) {
        SystemLog("updating checker already active");
        return false;
    }
    // processURLResponse and connectionFailed clear active once the answer is handled.
    active = true;
    cancelled = false;
    HttpRequest request;
    request.url = feed;
    request.post = true;
    request.body = feedForm();
    request.maxBytes = kLargestFeedAnswer;
    // A feed that trickles ends like one that stalls, so the next check runs at its hour.
    request.totalSeconds = feedTotalSeconds();
    std::weak_ptr<bool> alive = alive_;
    // Each check takes a new number; only the answer to the newest one is handled.
    const uint64_t number = ++request_;
    feedQueue_->async([this, request, alive, number] {
        HttpResponse response = perform(request);
        dispatch::Queue::main()->async([this, response, alive, number] {
            auto living = alive.lock();
            // An expired or false flag means the checker was destroyed: return before touching
            // `this`.
            if (!living || !*living) return;
            // Cancelled, or a check sent after a cancel has taken its place.
            if (cancelled || number != request_) return;
            if (response.error) connectionFailed(response.error);
            else processURLResponse(response.data);
        });
    });
    return true;
}

// "major.minor", or "0.0" when the major number is not positive; isPlatformSupported compares feed
// entries against it.
std::string UpdateCheckerCore::systemVersion() {
    const KXRVersions& versions = KXRVersions::sharedVersions();
    if (versions.major() <= 0) return "0.0";
    return format("%d.%d", int(versions.major()), int(versions.minor()));
}

std::string UpdateCheckerCore::model() { return dmiValue("product_name"); }

// Empty text gives empty, not the digest of nothing, so uid can tell an unreadable serial and fall
// back to newUUID.
std::string UpdateCheckerCore::MD5(const std::string& text) {
    if (text.empty()) return {};
    return crypto::hexString(crypto::md5(text));
}

// A fresh UUID hashed into the same hex form as a hashed serial.
std::string UpdateCheckerCore::newUUID() { return MD5(crypto::newUUIDString()); }

std::string UpdateCheckerCore::serial() { return dmiValue("product_serial"); }

// Read from preferencesDomain when set, else from the standard defaults. The first call stores the
// MD5 of the machine serial, or of a new UUID when the serial can't be read; later calls return
// the stored text.
std::string UpdateCheckerCore::uid() {
    if (!preferencesDomain.empty()) {
        defaults::UserDefaults domain(preferencesDomain);
        const Value stored = domain.objectForKey(kIdentifierKey);
        if (stored.isString() && !stored.string().empty()) return stored.string();
        std::string identifier = MD5(serial());
        if (identifier.empty()) identifier = newUUID();
        domain.setObject(kIdentifierKey, identifier);
        domain.synchronize();
        return identifier;
    }
    auto& standard = defaults::UserDefaults::standard();
    const Value stored = standard.objectForKey(kIdentifierKey);
    if (stored.isString() && !stored.string().empty()) return stored.string();
    std::string identifier = MD5(serial());
    if (identifier.empty()) identifier = newUUID();
    standard.setObject(kIdentifierKey, identifier);
    standard.synchronize();
    return identifier;
}

void UpdateCheckerCore::processURLResponse(const std::string& data) {
    auto document = xml::XmlDocument::parse(data);
    // Text that does not parse reaches the delegate as a failure with no error object.
    if (!document) {
        updateFeedError();
        if (delegate) delegate->updateCheckerFailedWithError(this, nullptr);
        active = false;
        return;
    }
    // Every child of the root is a candidate; supported builds are above 0, so the first one is
    // always taken, and with >= a later entry of equal build replaces an earlier one. Example:
    // builds 40, 45 and 45 with current build 30 pick the second 45.
    xml::XmlElement best;
    int64_t bestBuild = 0;
    for (const auto& candidate : document->root().children()) {
        if (!isBuildSupported(candidate)) continue;
        const int64_t build = integerAttribute(candidate, "build");
        if (build >= bestBuild) {
            bestBuild = build;
            best = candidate;
        }
    }
    if (!best) {
        noUpdatesAvailable();
    } else {
        // releasenotes is stored as releaseNotes; a missing date reads as 0 seconds.
        newVersion = float(std::strtod(best.attribute("version").c_str(), nullptr));
        newVersionBuild = int32_t(integerAttribute(best, "build"));
        Value info{ValueDictionary{}};
        info.set("build", double(newVersionBuild));
        info.set("version", double(newVersion));
        info.set("currentVersion", double(currentVersion));
        info.set("versionBuild", double(newVersionBuild));
        info.set("currentVersionBuild", double(currentVersionBuild));
        if (best.hasAttribute("manual")) info.set("manual", true);
        for (const char* key : {"downloadButtonTitle", "laterButtonTitle", "url"})
            if (best.hasAttribute(key)) info.set(key, best.attribute(key));
        if (best.hasAttribute("releasenotes")) info.set("releaseNotes", best.attribute("releasenotes"));
        info.set("date", Value::dateFromSeconds(std::strtod(best.attribute("date").c_str(), nullptr)));
        updateInfo = info;
        // makeArchiveFile names the saved file after url; an entry without url leaves it empty,
        // and the save is then refused.
        url = best.attribute("url");
        updatesAvailable();
    }
    active = false;
}

// Needs a build above the current one that fits in 32 bits, a type of 0 or one in supportedModes,
// and a met platform; a skipped build is offered only on a user-initiated check.
bool UpdateCheckerCore::isBuildSupported(const xml::XmlElement& element) {
    const int64_t build = integerAttribute(element, "build");
    if (build == 0 || build <= currentVersionBuild) return false;
    // The offer keeps the build as a 32-bit integer: a larger one would be offered as another,
    // maybe older, build than the one compared here.
    if (build > std::numeric_limits<int32_t>::max()) return false;
    if (!isUpdateTypeSupported(integerAttribute(element, "type"))) return false;
    if (!isPlatformSupported(element.attribute("platform"))) return false;
    return userInitiated || build != skippedBuild();
}

bool UpdateCheckerCore::isUpdateTypeSupported(int64_t type) {
    // Type 0, which a missing attribute also reads as, suits every checker.
    if (type == 0) return true;
    return std::find(supportedModes.begin(), supportedModes.end(), type) != supportedModes.end();
}

bool UpdateCheckerCore::isPlatformSupported(const std::string& platform) {
    // A missing platform, or text on either side that isn't two integers joined by one point,
    // counts as supported. Numbers, not text, compare: system "10.8" against "10.10" gives 8 < 10,
    // so not supported.
    if (platform.empty()) return true;
    const auto system = splitAtPoint(systemVersion());
    const auto wanted = splitAtPoint(platform);
    if (system.size() != 2 || wanted.size() != 2) return true;
    long sysMajor = 0, sysMinor = 0, major = 0, minor = 0;
    if (!parseInteger(system[0], sysMajor) || !parseInteger(system[1], sysMinor) || !parseInteger(wanted[0], major) ||
        !parseInteger(wanted[1], minor))
        return true;
    // Ordered pairs: 11.2 is a later system than 10.8.
    return sysMajor > major || (sysMajor == major && sysMinor >= minor);
}

int64_t UpdateCheckerCore::skippedBuild() {
    // Read from the same place as uid: preferencesDomain when set, else the standard defaults.
    if (!preferencesDomain.empty()) return defaults::UserDefaults(preferencesDomain).objectForKey(kSkipBuildKey).intValue();
    return defaults::UserDefaults::standard().objectForKey(kSkipBuildKey).intValue();
}

float UpdateCheckerCore::skippedVersion() {
    if (!preferencesDomain.empty())
        return float(defaults::UserDefaults(preferencesDomain).objectForKey(kSkipVersionKey).doubleValue());
    return float(defaults::UserDefaults::standard().objectForKey(kSkipVersionKey).doubleValue());
}

// Removes both skip keys from the place skippedBuild and skippedVersion read.
void UpdateCheckerCore::clearSkip() {
    if (!preferencesDomain.empty()) {
        defaults::UserDefaults domain(preferencesDomain);
        domain.removeObject(kSkipBuildKey);
        domain.removeObject(kSkipVersionKey);
        domain.synchronize();
        return;
    }
    auto& standard = defaults::UserDefaults::standard();
    standard.removeObject(kSkipBuildKey);
    standard.removeObject(kSkipVersionKey);
    standard.synchronize();
}

// Transport failures, limits and cancels from perform reach the delegate with their error, then
// the check ends.
void UpdateCheckerCore::connectionFailed(ErrorPtr error) {
    if (delegate) delegate->updateCheckerFailedWithError(this, error);
    active = false;
}

// Does nothing here; processURLResponse calls it before telling the delegate of an unparsable
// feed.
void UpdateCheckerCore::updateFeedError() {}

void UpdateCheckerCore::noUpdatesAvailable() {
    if (delegate) delegate->updateCheckerNoUpdatesAvailable(this);
}

void UpdateCheckerCore::updatesAvailable() {
    // Nothing in this system sets an external updater; that branch of the offer stays out.
    if (delegate) delegate->updateCheckerUpdatesAvailable(this);
}

void UpdateCheckerCore::downloadUpdate() {
    // An earlier download is cancelled and its streamed folder removed before the new one starts.
    if (downloader) {
        downloader->cancel();
        if (streaming_) removeDownload();
    }
    downloader = FileDownloader::create();
    downloader->setDelegate(this);
    // The body goes to its file as it comes: memory stays small whatever the download's size.
    const int fd = makeArchiveFile();
    if (fd < 0) {
        // A download that cannot be kept failed as much as one that never came.
        streaming_ = false;
        // The failure is reported later on the main queue, like a transfer failure; it is dropped
        // if the checker is gone or a newer download has replaced this one.
        auto failed = downloader;
        std::weak_ptr<bool> alive = alive_;
        dispatch::Queue::main()->async([this, alive, failed] {
            auto living = alive.lock();
            if (living && *living && downloader == failed) fileDownloadFailed(failed.get());
        });
        return;
    }
    // streaming_ tells fileDownloadReadData that the body is already in the file.
    streaming_ = true;
    downloader->downloadURLToFile(updateInfo["url"].stringValue(), fd);
}

// $TMPDIR without trailing slashes, else a cache folder in the home folder; makeArchiveFile and
// removeLeftDownloads both look here.
std::string UpdateCheckerCore::temporaryDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) {
        std::string folder = tmp;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    }
    return fs::expandTilde("~/Library/Caches/TemporaryItems");
}

// Returns a descriptor for writing on a new file in a new folder, or -1 with no folder left
// behind.
int UpdateCheckerCore::makeArchiveFile() {
    // One download at a time: one downloaded before and not installed is replaced, not left.
    removeDownload();
    const std::string name = fileNameOfURL(url);
    // A decoded name with a slash, or "." or "..", would point outside the folder, so it is
    // refused.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        SystemLog("Refusing to save the update as \"%@\"", name);
        return -1;
    }
    const std::string temporary = temporaryDirectory();
    // A host path: $TMPDIR or the home folder, neither of them under the file-system root.
    if (!makeHostDirectories(temporary, 0700)) return -1;
    // Example: appName "Foo" and version 1.5 give "Foo 1.50 Update", then "Foo 1.50 Update 1" and
    // on: the names isDownloadFolderName matches.
    const std::string base = temporary + "/" + format("%@ %.2f Update", appName, double(newVersion));
    // mkdir itself tells whether a name is free, so no folder is ever reused.
    std::string folder = base;
    bool made = false;
    for (int n = 0; n <= 999999; ++n) {
        folder = n == 0 ? base : format("%@ %d", base, n);
        if (mkdir(folder.c_str(), 0700) == 0) {
            made = true;
            break;
        }
        // Any error other than a taken name ends the search at once.
        if (errno != EEXIST) break;
    }
    if (!made) {
        SystemLog("Could not make a folder for the update in %@", temporary);
        return -1;
    }
    downloadFolder_ = folder;
    // Held while the folder is in use, so that no sweep of left downloads takes it meanwhile
    // (the kernel lets it go when this process ends, however it ends).
    downloadLock_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A shared lock: a sweep asks for an exclusive one without waiting, which fails while this is
    // held. If locking fails, the descriptor is dropped and the folder stays unlocked.
    if (downloadLock_ >= 0 && flock(downloadLock_, LOCK_SH | LOCK_NB) != 0) {
        close(downloadLock_);
        downloadLock_ = -1;
    }
    // Without its mark the folder is only kept longer: the download itself serves.
    if (!downloadOwner.empty() && !writeOwnerMark(folder, downloadOwner))
        SystemLog("Could not mark %@ as %@'s: %s", folder, downloadOwner, std::strerror(errno));
    archivePath = folder + "/" + name;
    // O_EXCL and O_NOFOLLOW: the archive is made new, never opened through a link.
    const int fd = open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The whole folder goes, so a failed call leaves nothing.
    if (fd < 0) removeDownload();
    return fd;
}

// For a body held in memory: writes it whole to a new archive file; a short write or a failed
// close removes the folder.
bool UpdateCheckerCore::saveDataToFile(const std::string& data) {
    const int fd = makeArchiveFile();
    if (fd < 0) return false;
    const bool written = writeAll(fd, data);
    if (close(fd) == 0 && written) return true;
    removeDownload();
    return false;
}

// With no folder recorded, only the fields are cleared; the path is forgotten even when removal
// fails, and closing the lock lets a later sweep take what is left.
void UpdateCheckerCore::removeDownload() {
    if (!downloadFolder_.empty()) {
        std::string why;
        if (!removeTree(downloadFolder_, &why)) SystemLog("Could not remove %@: %@", downloadFolder_, why);
    }
    downloadFolder_.clear();
    archivePath.clear();
    if (downloadLock_ >= 0) close(downloadLock_);
    downloadLock_ = -1;
}

// Returns how many folders were removed; 0 without a name or owner, or when the temporary folder
// can't be opened.
int UpdateCheckerCore::removeLeftDownloads(const std::string& appName, const std::string& owner) {
    if (appName.empty() || owner.empty()) return 0;
    const std::string folder = temporaryDirectory();
    const int temporary = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (temporary < 0) return 0;
    std::vector<std::string> names;
    // closedir closes the descriptor fdopendir took, so a duplicate is listed and `temporary`
    // stays open for openat below.
    if (const int listing = fcntl(temporary, F_DUPFD_CLOEXEC, 0); listing >= 0) {
        if (DIR* dir = fdopendir(listing)) {
            while (dirent* entry = readdir(dir))
                if (isDownloadFolderName(entry->d_name, appName)) names.push_back(entry->d_name);
            closedir(dir);
        } else {
            // fdopendir failed, so the duplicate is still open and must be closed here.
            close(listing);
        }
    }
    int removed = 0;
    for (const auto& name : names) {
        // Only real folders of this user that this owner made and no running program holds: a
        // link, another user's folder, another program's download (the control application's,
        // waiting to be installed), or one a running copy is still using stays.
        const int fd = openat(temporary, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        struct stat there;
        // The exclusive flock fails while any running copy holds its shared lock, and stays held
        // through the removal until close(fd).
        const bool left = fstat(fd, &st) == 0 && st.st_uid == geteuid() && markedAs(fd, owner) &&
                          flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                          // Still the folder looked at, not one put in its place meanwhile.
                          fstatat(temporary, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                          there.st_dev == st.st_dev && there.st_ino == st.st_ino;
        if (left) {
            std::string why;
            // Removal goes by name relative to the opened temporary folder, not by path.
            if (!fs::removeTreeAt(temporary, name, why))
                SystemLog("Could not remove %@/%@: %@", folder, name, why);
            else
                ++removed;
        }
        close(fd);
    }
    close(temporary);
    return removed;
}

// After FileUnarchiver::unarchive succeeds, tries the installFiles names in order in the archive's
// folder, then walks it for the first .app or .pkg. Empty when nothing was saved, unarchiving
// fails or no payload is found.
std::string UpdateCheckerCore::payloadPath() {
    if (archivePath.empty()) return {};
    if (!FileUnarchiver::unarchive(archivePath)) return {};
    const size_t slash = archivePath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : archivePath.substr(0, slash);
    for (const auto& name : installFiles)
        if (existsNoFollow(folder + "/" + name)) return folder + "/" + name;
    return findPayload(folder, "", 0);
}

// The downloader, active and streaming_ are cleared and any folder removed before the delegate
// hears of it.
void UpdateCheckerCore::fileDownloadFailed(FileDownloader*) {
    downloader.reset();
    active = false;
    streaming_ = false;
    removeDownload();
    if (delegate) delegate->updateCheckerDownloadFailed(this);
}

// When streaming_ was set, the body is already in its file and `data` is not used; otherwise it is
// saved now. Returns false only when that save fails.
bool UpdateCheckerCore::fileDownloadReadData(FileDownloader*, const std::string& data) {
    active = false;
    const bool streamed = streaming_;
    streaming_ = false;
    if (!streamed && !saveDataToFile(data)) {
        // A download that cannot be kept failed as much as one that never came.
        if (delegate) delegate->updateCheckerDownloadFailed(this);
        return false;
    }
    if (delegate) delegate->updateCheckerDownloadComplete(this);
    return true;
}

// Progress is not passed on.
void UpdateCheckerCore::fileDownloadDownloadedBytes(FileDownloader*, double, double) {}

// Only the downloader is cleared; the saved archive stays for payloadPath.
void UpdateCheckerCore::fileDownloadFinished(FileDownloader*) { downloader.reset(); }

}  // namespace telvo::update
