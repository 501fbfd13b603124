// Validation of code objects: executables, bundles and running processes.
#include "platform/codesign/Code.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/codesign/AnchorStore.h"
#include "platform/codesign/Cms.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/CodeFile.h"
#include "platform/codesign/ElfSection.h"
#include "platform/codesign/FileMount.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/VerifiedExecutables.h"
#include "platform/crypto/Digest.h"
#include "platform/fs/Root.h"
#include "platform/host/ProcFile.h"
#include "platform/host/ProcRoot.h"
#include "platform/process/CleanStart.h"
#include "platform/process/Namespaces.h"
#include "platform/values/PropertyList.h"

namespace telvo::codesign {
namespace {

std::mutex& seamMutex() {
    static std::mutex m;
    return m;
}
std::function<void(pid_t)>& seam() {
    static std::function<void(pid_t)> s;
    return s;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

Value certificatesValue(const std::vector<std::string>& chain) {
    Value list = Value(ValueArray{});
    for (const auto& d : chain) list.append(Value::data(d));
    return list;
}

// The anchor store as one check loaded it.
struct Anchors {
    bool loaded = false;
    std::vector<std::string> ders;
    ErrorPtr error;
};

Anchors currentAnchors() {
    Anchors anchors;
    anchors.loaded = loadAnchors(anchors.ders, &anchors.error);
    return anchors;
}

// Verifies a signature's CMS bytes and parses its code directory; fills what it can, and
// *validUntil (when given) with the first expiry in a valid signature's chain.
int32_t verifySignature(const std::string& der, const Anchors& anchors, Value& info, CodeDirectory& cd,
                        std::string& detail, int64_t* validUntil = nullptr) {
    VerifiedContent verified;
    int32_t status = verifyContent(der, anchors.loaded ? anchors.ders : std::vector<std::string>{}, verified, detail);
    if (!verified.chain.empty()) info.set("certificates", certificatesValue(verified.chain));
    if (!anchors.loaded && status != kStatusNotVerifiable && status != kStatusSignatureFailed) {
        detail = anchors.error ? anchors.error->message : "no anchor store";
        return kStatusNoAnchors;
    }
    if (status != kStatusOK) return status;
    ErrorPtr error;
    if (!CodeDirectory::parse(verified.content, cd, &error)) {
        detail = error->message;
        return kStatusNotVerifiable;
    }
    info.set("identifier", cd.identifier);
    info.set("flags", int64_t(cd.flags));
    info.set("unique", Value(crypto::sha256(verified.content)));
    if (validUntil) *validUntil = verified.validUntil;
    return kStatusOK;
}

int32_t checkBundle(const std::string& host, Value& info, std::string& detail) {
    CodeDescriptor bundle(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!bundle) {
        info.set("format", "bundle");
        detail = "cannot open the bundle";
        return kStatusNoSuchCode;
    }
    CodeDirectory cd;
    std::string der, why;
    if (int32_t s = readBundleSignature(bundle.get(), info, cd, der, detail); s != kStatusOK) return s;
    uint64_t size = 0;
    info.set("main-executable", cd.executable);
    // No link on the way to the executable, nor the executable itself.
    CodeDescriptor exe = openCodeFile(bundle.get(), cd.executable, kLargestExecutable, size, why);
    std::string digest;
    if (!exe || !executableFileDigest(exe.get(), size, digest)) {
        detail = "the bundle's executable cannot be read: " + why;
        return kStatusResourcesInvalid;
    }
    if (digest != cd.executableHash) {
        detail = "the bundle's executable was modified";
        return kStatusSignatureFailed;
    }
    std::vector<SealedFile> files;
    ErrorPtr error;
    if (!sealBundleFiles(bundle.get(), files, &error)) {
        detail = error->message;
        return kStatusResourcesInvalid;
    }
    const bool covered = files.size() == cd.files.size() &&
                         std::equal(files.begin(), files.end(), cd.files.begin(),
                                    [](const SealedFile& found, const SealedFile& sealed) { return sealCovers(sealed, found); });
    if (!covered) {
        detail = "a file of the bundle was added, removed or modified";
        for (size_t i = 0; i < std::max(files.size(), cd.files.size()); ++i) {
            if (i >= files.size() || i >= cd.files.size() || !sealCovers(cd.files[i], files[i])) {
                detail += ": " + (i < files.size() ? files[i].path : cd.files[i].path);
                break;
            }
        }
        return kStatusResourcesInvalid;
    }
    return kStatusOK;
}

// Reads a small file below a process's /proc folder whole.
bool readAt(int folder, const char* name, std::string& out) {
    int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

bool readStartTime(int folder, uint64_t& start) {
    std::string stat;
    if (!readAt(folder, "stat", stat)) return false;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::string_view rest(stat);
    rest.remove_prefix(close + 1);
    // Fields after the command: state is field 3, starttime field 22.
    for (int field = 3; field < 22; ++field) {
        host::skipBlanks(rest);
        size_t sp = rest.find(' ');
        if (sp == std::string_view::npos) return false;
        rest.remove_prefix(sp);
    }
    return host::parseUnsigned(rest, start);
}

struct Identity {
    uint64_t start = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

bool lookAt(int folder, Identity& id) {
    struct stat st{};
    if (!readStartTime(folder, id.start)) return false;
    if (::fstatat(folder, "exe", &st, 0) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return true;
}

bool statusField(const std::string& status, const std::string& key, uint64_t& value) {
    size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return false;
    std::string_view rest(status);
    rest.remove_prefix(at + key.size() + 2);
    return host::parseUnsigned(rest, value);
}

// Whether the open file belongs to root and no one else can write it, as its file system
// records it: not as an idmapped mount shows it (a user's file may show as root's there), nor
// through a mount that cannot be asked.
bool rootsOwn(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    FileMount mount;
    return FileMount::look(fd, mount, false) && !mount.idmapped;
}

// A file of executable code is acceptable when root owns it and no one else can write it,
// or when it carries a valid signature of its own.
bool trustedCodeFile(int fd, const Identity& main, std::string& why) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return false;
    if (st.st_dev == main.dev && st.st_ino == main.ino) return true;
    if (rootsOwn(fd, st)) return true;
    Value info;
    std::string detail;
    if (checkExecutableFile(fd, info, detail) == kStatusOK) return true;
    why = "it is neither root's nor validly signed";
    return false;
}

int32_t checkMappings(int folder, const Identity& main, std::string& detail) {
    std::string maps;
    if (!readAt(folder, "maps", maps)) {
        detail = "cannot read the process's mappings";
        return kStatusGuestInvalid;
    }
    std::string_view text(maps), line;
    while (host::nextLine(text, line)) {
        // "start-end perms offset dev inode   path"
        size_t sp1 = line.find(' ');
        if (sp1 == std::string_view::npos || sp1 + 5 > line.size()) continue;
        std::string_view range = line.substr(0, sp1), perms = line.substr(sp1 + 1, 4);
        if (perms.size() < 3 || perms[2] != 'x') continue;
        std::string_view rest = line.substr(sp1 + 5);
        for (int skip = 0; skip < 3; ++skip) {
            host::skipBlanks(rest);
            size_t sp = rest.find(' ');
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
        }
        host::skipBlanks(rest);
        std::string path(rest);
        if (path == "[vdso]" || path == "[vsyscall]") continue;
        if (path.empty() || path[0] != '/') {
            detail = "the process runs code that is mapped from no file (" + std::string(range) + ")";
            return kStatusGuestInvalid;
        }
        // The mapped file itself, whatever has become of its name since.
        Fd fd(::openat(folder, ("map_files/" + std::string(range)).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0) {
            detail = "cannot open the mapped file " + path;
            return kStatusGuestInvalid;
        }
        std::string why;
        if (!trustedCodeFile(fd.fd, main, why)) {
            detail = "the process maps code from " + path + ": " + why;
            return kStatusGuestInvalid;
        }
    }
    return kStatusOK;
}

// Whether a TELVO_ROOT value names the checker's own file-system root (as text, trailing
// slashes aside: a path the caller chose is not looked up by root). Empty means "/".
bool sameRoot(std::string_view value) {
    std::string named(value);
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    if (named.empty()) named = "/";
    return named == fs::root();
}

int pidfdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }

// The signature read from an executable's section: present, valid, and a single program's.
int32_t verifyExecutableSignature(const std::string& der, const Anchors& anchors, Value& info, CodeDirectory& cd,
                                  std::string& detail, int64_t* validUntil = nullptr) {
    if (der.empty()) {
        detail = "the signature section is empty";
        return kStatusUnsigned;
    }
    if (int32_t s = verifySignature(der, anchors, info, cd, detail, validUntil); s != kStatusOK) return s;
    if (!cd.executable.empty() || !cd.files.empty()) {
        detail = "the signature is a bundle's";
        return kStatusSignatureFailed;
    }
    return kStatusOK;
}

std::atomic<uint64_t> executableVerifications{0};

// Verifies an opened regular file of `size` bytes in full: its signature section, the
// signature against `anchors`, and the digest of every byte.
int32_t verifyExecutableFile(int fd, uint64_t size, const Anchors& anchors, Value& info, std::string& detail,
                             int64_t& validUntil) {
    ++executableVerifications;
    SectionRange range;
    ErrorPtr error;
    if (!findSignatureSection(fd, size, range, &error)) {
        detail = error->message;
        return int32_t(error->code);
    }
    if (range.size > kSectionSize * 64) {
        detail = "the signature section is too large";
        return kStatusNotVerifiable;
    }
    std::string section(size_t(range.size), '\0'), der;
    if (::pread(fd, section.data(), section.size(), off_t(range.offset)) != ssize_t(section.size()) ||
        !readSignatureBlob(section, der)) {
        detail = "the signature section is damaged";
        return kStatusNotVerifiable;
    }
    CodeDirectory cd;
    if (int32_t s = verifyExecutableSignature(der, anchors, info, cd, detail, &validUntil); s != kStatusOK) return s;
    std::string digest;
    if (!digestCodeFile(fd, range.offset, range.size, digest)) {
        detail = "the executable cannot be read";
        return kStatusNoSuchCode;
    }
    if (digest != cd.executableHash) {
        detail = "the executable was modified";
        return kStatusSignatureFailed;
    }
    return kStatusOK;
}

// What an outcome, fresh or remembered, adds to the caller's information and detail.
int32_t answer(const VerifiedExecutables::Outcome& outcome, Value& info, std::string& detail) {
    for (const auto& [name, value] : outcome.info.dictionary()) info.set(name, value);
    if (!outcome.detail.empty()) detail = outcome.detail;
    return outcome.status;
}

}  // namespace

int32_t checkExecutableBytes(const std::string& bytes, Value& info, std::string& detail) {
    info.set("format", "ELF");
    SectionRange range;
    ErrorPtr error;
    if (!findSignatureSection(bytes, range, &error)) {
        detail = error->message;
        return int32_t(error->code);
    }
    std::string der;
    if (!readSignatureBlob(std::string_view(bytes).substr(range.offset, range.size), der)) {
        detail = "the signature section is damaged";
        return kStatusNotVerifiable;
    }
    CodeDirectory cd;
    if (int32_t s = verifyExecutableSignature(der, currentAnchors(), info, cd, detail); s != kStatusOK) return s;
    if (executableDigest(bytes, range) != cd.executableHash) {
        detail = "the executable was modified";
        return kStatusSignatureFailed;
    }
    return kStatusOK;
}

int32_t checkExecutableFile(int fd, Value& info, std::string& detail) {
    info.set("format", "ELF");
    VerifiedExecutables::File file;
    if (!VerifiedExecutables::look(fd, file) || !file.regular) {
        detail = "the executable is not a regular file";
        return kStatusNoSuchCode;
    }
    if (file.size > kLargestExecutable) {
        detail = "the executable is larger than " + std::to_string(kLargestExecutable >> 30) + " GiB";
        return kStatusBadObjectFormat;
    }
    const Anchors anchors = currentAnchors();
    VerifiedExecutables& memo = VerifiedExecutables::shared();
    const bool rememberable = file.rememberable && anchors.loaded;
    VerifiedExecutables::Outcome outcome;
    if (rememberable) {
        file.key.anchors = VerifiedExecutables::anchorsDigest(anchors.ders);
        if (memo.find(file.key, outcome)) return answer(outcome, info, detail);
    }
    // Kept only when no one could write the file without moving its change time while it was
    // read, and nothing of it changed meanwhile.
    const bool keep = rememberable && VerifiedExecutables::noOneWrites(fd);
    outcome.info = Value(ValueDictionary{});
    outcome.status = verifyExecutableFile(fd, file.size, anchors, outcome.info, outcome.detail, outcome.validUntil);
    if (keep && VerifiedExecutables::unchanged(fd, file.key)) memo.remember(file.key, outcome);
    return answer(outcome, info, detail);
}

uint64_t executableVerificationsForTesting() { return executableVerifications.load(); }

int32_t readBundleSignature(int bundleFolder, Value& info, CodeDirectory& cd, std::string& der, std::string& detail) {
    info.set("format", "bundle");
    struct stat st{};
    if (::fstatat(bundleFolder, kBundleSignaturePath, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        detail = "the bundle has no signature file";
        return kStatusUnsigned;
    }
    uint64_t size = 0;
    std::string why;
    CodeDescriptor signature = openCodeFile(bundleFolder, kBundleSignaturePath, kLargestSignature, size, why);
    if (!signature || !readCodeFile(signature.get(), kLargestSignature, der, why)) {
        detail = "the bundle's signature file cannot be read: " + why;
        return kStatusNotVerifiable;
    }
    if (int32_t s = verifySignature(der, currentAnchors(), info, cd, detail); s != kStatusOK) return s;
    if (cd.executable.rfind("Contents/", 0) != 0 || cd.executable.find("..") != std::string::npos) {
        detail = "the bundle's executable path is invalid";
        return kStatusNotVerifiable;
    }
    return kStatusOK;
}

int32_t checkRequirement(const Requirement& requirement, const Value& info, std::string& detail) {
    RequirementContext context;
    context.identifier = info["identifier"].string();
    for (const auto& d : info["certificates"].array()) context.chain.emplace_back(d.bytes().begin(), d.bytes().end());
    context.anchored = true;
    if (!requirement.evaluate(context)) {
        detail = "the code does not satisfy " + requirement.text();
        return kStatusRequirementFailed;
    }
    return kStatusOK;
}

CodePtr Code::createWithPath(const std::string& path, int32_t& status) {
    struct stat st{};
    if (path.empty() || stat(fs::resolve(path).c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        status = kStatusNoSuchCode;
        return nullptr;
    }
    status = kStatusOK;
    return CodePtr(new Code(Kind::Static, path, 0));
}

CodePtr Code::copyGuestWithPid(pid_t pid, int32_t& status) {
    struct stat st{};
    if (pid <= 0 || stat(host::ProcRoot::path("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0) {
        status = kStatusNoSuchCode;
        return nullptr;
    }
    status = kStatusOK;
    return CodePtr(new Code(Kind::Dynamic, std::string(), pid));
}

CodePtr Code::copySelf(int32_t& status) { return copyGuestWithPid(getpid(), status); }

std::string Code::path() const {
    if (kind_ == Kind::Static) return path_;
    char buf[4096];
    ssize_t n = readlink(host::ProcRoot::path("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0) return std::string();
    return std::string(buf, size_t(n));
}

void Code::setProcessCheckSeamForTesting(std::function<void(pid_t)> s) {
    std::lock_guard<std::mutex> lock(seamMutex());
    seam() = std::move(s);
}

int32_t Code::checkValidity(Value& info, std::string& detail) const {
    info = Value(ValueDictionary{});
    if (kind_ == Kind::Dynamic) return checkProcess(info, detail);
    const std::string host = fs::resolve(path_);
    struct stat st{};
    if (stat(host.c_str(), &st) != 0) {
        detail = "cannot find " + path_;
        return kStatusNoSuchCode;
    }
    info.set("main-executable", path_);
    if (S_ISDIR(st.st_mode)) return checkBundle(host, info, detail);
    // Opened without following a last link and without blocking, checked as regular, then
    // read through that descriptor only.
    uint64_t size = 0;
    std::string why;
    CodeDescriptor fd = openCodeFile(host, kLargestExecutable, size, why);
    if (!fd) {
        info.set("format", "ELF");
        detail = "cannot read " + path_ + ": " + why;
        return kStatusNoSuchCode;
    }
    return checkExecutableFile(fd.get(), info, detail);
}

int32_t Code::checkProcess(Value& info, std::string& detail) const {
    // The first look: the process (held by a pidfd), its /proc folder opened once and read
    // through from here on, its start time and its executable file. The folder is the pinned
    // process's own as long as that has not exited, which the last look checks.
    Fd pidfd(pidfdOpen(pid_));
    Fd folder(process::openProcessFolder(pid_));
    Identity first;
    Fd exe(folder.fd < 0 ? -1 : ::openat(folder.fd, "exe", O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (pidfd.fd < 0 || folder.fd < 0 || exe.fd < 0 || !readStartTime(folder.fd, first.start) ||
        fstat(exe.fd, &st) != 0) {
        detail = "the process is gone";
        return kStatusNoSuchCode;
    }
    first.dev = st.st_dev;
    first.ino = st.st_ino;
    info.set("main-executable", path());
    // A process in a user namespace of its owner's is that user's through and through: its
    // owner may trace it and speak for it there, whatever it runs.
    if (std::string why; !process::sharesOwnNamespaces(folder.fd, why)) {
        detail = why + " than the checker's";
        return kStatusGuestInvalid;
    }
    // Its code, read through its own descriptor.
    if (int32_t s = checkExecutableFile(exe.fd, info, detail); s != kStatusOK) return s;
    std::string status;
    uint64_t tracer = 1, uid = 1;
    if (!readAt(folder.fd, "status", status) || !statusField(status, "TracerPid", tracer) ||
        !statusField(status, "Uid", uid)) {
        detail = "cannot read the process's status";
        return kStatusGuestInvalid;
    }
    if (tracer != 0) {
        detail = "the process is traced by " + std::to_string(tracer);
        return kStatusGuestInvalid;
    }
    // A caller that is not root must have made itself non-dumpable, so that its owner cannot
    // attach to it after this check; the entries inside its /proc folder then belong to root.
    struct stat procStat{};
    if (uid != 0 && (fstatat(folder.fd, "mem", &procStat, 0) != 0 || procStat.st_uid != 0)) {
        detail = "the process is dumpable";
        return kStatusGuestInvalid;
    }
    // The environment it was started with: nothing that has a library or the loader load code
    // or configuration of its owner's choosing.
    std::string environ;
    if (!readAt(folder.fd, "environ", environ)) {
        detail = "cannot read the process's environment";
        return kStatusGuestInvalid;
    }
    std::string_view env(environ);
    while (!env.empty()) {
        size_t end = env.find('\0');
        std::string_view entry = env.substr(0, end);
        if (process::isLoaderVariable(entry)) {
            detail = "the process was started with " + std::string(entry.substr(0, entry.find('=')));
            return kStatusGuestInvalid;
        }
        // On a file-system root of its own, a program trusts the anchors and loads the plug-ins
        // found there: only the checker's own root is believed.
        if (entry.rfind("TELVO_ROOT=", 0) == 0 && !sameRoot(entry.substr(std::strlen("TELVO_ROOT=")))) {
            detail = "the process runs on another file-system root (" + std::string(entry) + ")";
            return kStatusGuestInvalid;
        }
        if (end == std::string_view::npos) break;
        env.remove_prefix(end + 1);
    }
    if (int32_t s = checkMappings(folder.fd, first, detail); s != kStatusOK) return s;
    {
        std::function<void(pid_t)> hook;
        {
            std::lock_guard<std::mutex> lock(seamMutex());
            hook = seam();
        }
        if (hook) hook(pid_);
    }
    // The last look: still the same process, still running the same file.
    pollfd p{pidfd.fd, POLLIN, 0};
    Identity last;
    if (poll(&p, 1, 0) != 0 || !lookAt(folder.fd, last) || last.start != first.start || last.dev != first.dev ||
        last.ino != first.ino) {
        detail = "the process changed while it was checked";
        return kStatusGuestInvalid;
    }
    return kStatusOK;
}

int32_t Code::checkValidity(const Requirement& requirement, Value& info, std::string& detail) const {
    int32_t s = checkValidity(info, detail);
    if (s != kStatusOK) return s;
    return checkRequirement(requirement, info, detail);
}

}  // namespace telvo::codesign
