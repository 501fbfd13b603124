// A signed bundle read and copied only as its seal lists it.
#include "platform/codesign/SealedBundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/codesign/Code.h"
#include "platform/codesign/Status.h"
#include "platform/fs/FileTree.h"

namespace telvo::codesign {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr const char* kSignatureFolder = "Contents/_CodeSignature";
constexpr const char* kSignatureName = "CodeSignature";

std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) return parts;
        at = slash + 1;
    }
}

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const SealedFile* findSealed(const CodeDirectory& cd, const std::string& path) {
    auto at = std::lower_bound(cd.files.begin(), cd.files.end(), path,
                               [](const SealedFile& f, const std::string& p) { return f.path < p; });
    return at != cd.files.end() && at->path == path ? &*at : nullptr;
}

// Streams the opened file `from` (sealed as `sealed`, `length` bytes long: its sealed size, or
// for a seal without sizes its size when it was opened) into `to` (or nowhere when -1),
// digesting as it goes: false as soon as it holds more than `length` bytes, or at its end when
// it holds fewer or another digest.
bool streamVerified(int from, int to, const SealedFile& sealed, uint64_t length, uint64_t& written, std::string* bytes,
                    std::string& why) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) {
        why = "no digest context";
        return false;
    }
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    uint64_t at = 0;
    bool ok = true;
    for (;;) {
        // One byte past the length is asked for, so that a file that grew is seen.
        const size_t want = size_t(std::min<uint64_t>(buffer.size(), length - std::min(at, length) + 1));
        ssize_t n = ::pread(from, buffer.data(), want, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + sealed.path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (at + uint64_t(n) > length) {
            why = sealed.path + " grew past " + (sealed.sized ? "its sealed " : "the ") + std::to_string(length) +
                  (sealed.sized ? " bytes" : " bytes it held when it was opened");
            ok = false;
            break;
        }
        EVP_DigestUpdate(ctx, buffer.data(), size_t(n));
        if (bytes) bytes->append(buffer.data(), size_t(n));
        for (ssize_t done = 0; to >= 0 && done < n;) {
            ssize_t w = ::write(to, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = "cannot write the copy of " + sealed.path + ": " + std::strerror(errno);
                ok = false;
                break;
            }
            done += w;
            written += uint64_t(w);
        }
        if (!ok) break;
        at += uint64_t(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    if (at != length) {
        why = sealed.path + " holds " + std::to_string(at) + " bytes where " +
              (sealed.sized ? "its seal says " : "it held when it was opened ") + std::to_string(length);
        return false;
    }
    if (std::string(reinterpret_cast<char*>(digest), size) != sealed.sha256) {
        why = sealed.path + " differs from its seal";
        return false;
    }
    return true;
}

// Opens the sealed regular file `sealed` in the opened folder `folder` (its leaf name): a
// regular file of its sealed size, or nothing. `length` is that size; where the seal gives
// none, the file's size now, which bounds what is read of it.
CodeDescriptor openSealedFile(int folder, const SealedFile& sealed, uint64_t& length, std::string& why) {
    CodeDescriptor file(::openat(folder, leafOf(sealed.path).c_str(), kFileFlags));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0) {
        why = errno == ELOOP ? sealed.path + " is a symbolic link" : "cannot open " + sealed.path + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        why = sealed.path + " is not a regular file";
        return {};
    }
    if (sealed.sized && uint64_t(st.st_size) != sealed.size) {
        why = sealed.path + " holds " + std::to_string(st.st_size) + " bytes where its seal says " + std::to_string(sealed.size);
        return {};
    }
    length = uint64_t(st.st_size);
    return file;
}

// Opens the folder `path` ("Contents/A/B") below the opened bundle folder, one component at a
// time, never through a link.
CodeDescriptor openFolderBelow(int bundle, const std::string& path, std::string& why) {
    CodeDescriptor at;
    int current = bundle;
    for (const std::string& part : componentsOf(path)) {
        CodeDescriptor next(::openat(current, part.c_str(), kFolderFlags));
        if (!next) {
            why = "cannot open the folder " + path + ": " + std::strerror(errno == ENOTDIR ? ELOOP : errno);
            return {};
        }
        at = std::move(next);
        current = at.get();
    }
    return at;
}

// Whether the opened source folder holds only names the seal lists in it: reading stops at the
// first other one, so no more names are read than the seal lists.
bool holdsOnlySealed(int folder, const std::string& path, const std::set<std::string>& sealed, std::string& why) {
    int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) ::close(listed);
        why = "cannot read the folder " + path;
        return false;
    }
    bool only = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (sealed.count(e->d_name) || (path == kSignatureFolder && std::strcmp(e->d_name, kSignatureName) == 0)) continue;
        why = "it holds " + path + "/" + e->d_name + ", which its seal does not list";
        only = false;
        break;
    }
    closedir(dir);
    return only;
}

}  // namespace

std::unique_ptr<SealedBundle> SealedBundle::open(int bundle, Value& info, int32_t& status, std::string& detail) {
    CodeDescriptor owned(bundle);
    info = Value(ValueDictionary{});
    if (!owned) {
        status = kStatusNoSuchCode;
        detail = "cannot open the bundle";
        return nullptr;
    }
    CodeDirectory directory;
    std::string signature;
    status = readBundleSignature(owned.get(), info, directory, signature, detail);
    if (status != kStatusOK) return nullptr;
    info.set("main-executable", directory.executable);
    return std::unique_ptr<SealedBundle>(new SealedBundle(std::move(owned), std::move(directory), std::move(signature)));
}

bool SealedBundle::copyable(const Limits& limits, std::string& why) const {
    const std::vector<SealedFile>& files = directory_.files;
    if (files.size() > limits.mostEntries) {
        why = "its seal lists more than " + std::to_string(limits.mostEntries) + " files and folders";
        return false;
    }
    if (files.empty() || files.front().path != "Contents" || !S_ISDIR(files.front().mode)) {
        why = "its seal lists no Contents folder";
        return false;
    }
    std::set<std::string> folders;
    uint64_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const SealedFile& f = files[i];
        if (i > 0 && !(files[i - 1].path < f.path)) {
            why = "its seal is not in order";
            return false;
        }
        const std::vector<std::string> parts = componentsOf(f.path);
        for (const std::string& part : parts) {
            if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
                why = "its seal lists an invalid path, " + f.path;
                return false;
            }
        }
        if (parts.front() != "Contents" || (i > 0 && !folders.count(folderOf(f.path)))) {
            why = "its seal lists " + f.path + " outside a folder it lists";
            return false;
        }
        if (int(parts.size()) - 1 > limits.deepest) {
            why = f.path + " lies deeper than " + std::to_string(limits.deepest) + " folders";
            return false;
        }
        if (S_ISLNK(f.mode)) {
            why = "its seal lists the symbolic link " + f.path + "; only regular files and folders are copied";
            return false;
        }
        if (!S_ISDIR(f.mode) && !S_ISREG(f.mode)) {
            why = "its seal lists " + f.path + " of an unknown type";
            return false;
        }
        if ((f.mode & 07777) & ~mode_t(0755)) {
            why = "its seal gives " + f.path + " a mode beyond 0755";
            return false;
        }
        if (f.path == kBundleSignaturePath) {
            why = "its seal lists the signature file";
            return false;
        }
        if (S_ISDIR(f.mode)) {
            folders.insert(f.path);
            continue;
        }
        // A file sealed without its size is held to the bound as it is copied.
        total += f.sized ? f.size : 0;
        if (f.size > limits.largest || total > limits.largest) {
            why = "its files hold more than " + std::to_string(limits.largest) + " bytes together";
            return false;
        }
    }
    if (!folders.count(kSignatureFolder)) {
        why = "its seal lists no signature folder";
        return false;
    }
    return true;
}

bool SealedBundle::readFile(const std::string& path, uint64_t largest, std::string& bytes, std::string& why) const {
    const SealedFile* sealed = findSealed(directory_, path);
    if (!sealed || !S_ISREG(sealed->mode)) {
        why = "its seal lists no file " + path;
        return false;
    }
    if (sealed->sized && sealed->size > largest) {
        why = path + " is larger than " + std::to_string(largest) + " bytes";
        return false;
    }
    CodeDescriptor folder = openFolderBelow(bundle_.get(), folderOf(path), why);
    if (!folder) return false;
    uint64_t length = 0;
    CodeDescriptor file = openSealedFile(folder.get(), *sealed, length, why);
    if (!file) return false;
    if (length > largest) {
        why = path + " is larger than " + std::to_string(largest) + " bytes";
        return false;
    }
    bytes.clear();
    uint64_t none = 0;
    return streamVerified(file.get(), -1, *sealed, length, none, &bytes, why);
}

bool SealedBundle::copyTo(int folder, const std::string& name, const Limits& limits, std::string& why) {
    copied_ = 0;
    if (!copyable(limits, why)) return false;
    if (::mkdirat(folder, name.c_str(), 0700) != 0) {
        why = "cannot make the copy " + name + ": " + std::strerror(errno);
        return false;
    }
    CodeDescriptor made(::openat(folder, name.c_str(), kFolderFlags));
    bool ok = made && copyEntries(made.get(), limits, why);
    if (!made) why = "cannot open the copy " + name + ": " + std::strerror(errno);
    if (ok && ::fchmod(made.get(), 0755) != 0) {
        why = "cannot set the mode of the copy " + name + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok) return true;
    std::string ignored;
    fs::removeTreeAt(folder, name, ignored);
    return false;
}

bool SealedBundle::copyEntries(int made, const Limits& limits, std::string& why) {
    // Each folder's names, to hold its source folder to them.
    std::map<std::string, std::set<std::string>> children;
    for (const SealedFile& f : directory_.files)
        if (f.path != "Contents") children[folderOf(f.path)].insert(leafOf(f.path));
    // Folder by folder (by components, so that a folder's entries follow it with no other
    // between), each entry opened in its opened source folder and made in its copy.
    std::vector<std::pair<std::vector<std::string>, const SealedFile*>> order;
    for (const SealedFile& f : directory_.files) order.emplace_back(componentsOf(f.path), &f);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    struct Open {
        std::string path;
        CodeDescriptor source, copy;
    };
    std::vector<Open> open;
    // The files' bytes so far, held to the limit as each is opened: a seal without sizes was
    // not summed beforehand.
    uint64_t total = 0;
    for (const auto& [components, f] : order) {
        const std::string parent = folderOf(f->path);
        while (!open.empty() && open.back().path != parent) open.pop_back();
        const int source = open.empty() ? bundle_.get() : open.back().source.get();
        const int copy = open.empty() ? made : open.back().copy.get();
        if (!parent.empty() && open.empty()) {
            why = "its seal lists " + f->path + " outside a folder it lists";
            return false;
        }
        const std::string leaf = leafOf(f->path);
        const mode_t mode = mode_t(f->mode & 0755);
        if (S_ISDIR(f->mode)) {
            Open next{f->path, CodeDescriptor(::openat(source, leaf.c_str(), kFolderFlags)), {}};
            if (!next.source) {
                why = "cannot open the folder " + f->path + ": " + std::strerror(errno == ENOTDIR ? ELOOP : errno);
                return false;
            }
            if (!holdsOnlySealed(next.source.get(), f->path, children[f->path], why)) return false;
            if (::mkdirat(copy, leaf.c_str(), 0700) != 0) {
                why = "cannot make the copy of " + f->path + ": " + std::strerror(errno);
                return false;
            }
            next.copy = CodeDescriptor(::openat(copy, leaf.c_str(), kFolderFlags));
            if (!next.copy || ::fchmod(next.copy.get(), mode) != 0) {
                why = "cannot make the copy of " + f->path + ": " + std::strerror(errno);
                return false;
            }
            open.push_back(std::move(next));
            continue;
        }
        uint64_t length = 0;
        CodeDescriptor from = openSealedFile(source, *f, length, why);
        if (!from) return false;
        total += length;
        if (length > limits.largest || total > limits.largest) {
            why = "its files hold more than " + std::to_string(limits.largest) + " bytes together";
            return false;
        }
        // A file sealed without its size is read and checked whole before a byte of it is
        // staged, so that no more is staged than its sealed bytes: its length now bounds the
        // copy, which is checked again as it is made.
        uint64_t none = 0;
        if (!f->sized && !streamVerified(from.get(), -1, *f, length, none, nullptr, why)) return false;
        CodeDescriptor to(::openat(copy, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!to) {
            why = "cannot make the copy of " + f->path + ": " + std::strerror(errno);
            return false;
        }
        if (!streamVerified(from.get(), to.get(), *f, length, copied_, nullptr, why)) return false;
        if (::fchmod(to.get(), mode) != 0) {
            why = "cannot set the mode of the copy of " + f->path + ": " + std::strerror(errno);
            return false;
        }
    }
    // The signature that was verified, not what the source holds now.
    open.clear();
    CodeDescriptor folder = openFolderBelow(made, kSignatureFolder, why);
    if (!folder) return false;
    CodeDescriptor out(::openat(folder.get(), kSignatureName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    for (size_t done = 0; out && done < signature_.size();) {
        ssize_t w = ::write(out.get(), signature_.data() + done, signature_.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            out = CodeDescriptor();
            break;
        }
        done += size_t(w);
    }
    if (!out || ::fchmod(out.get(), 0644) != 0) {
        why = std::string("cannot write the copy's signature: ") + std::strerror(errno);
        return false;
    }
    copied_ += signature_.size();
    return true;
}

}  // namespace telvo::codesign
