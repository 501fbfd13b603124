// Reading the anchor store.
#include "platform/codesign/AnchorStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/codesign/Status.h"
#include "platform/fs/Root.h"

namespace telvo::codesign {

namespace {

std::mutex& folderMutex() {
    static std::mutex m;
    return m;
}
std::string& folderOverride() {
    static std::string f;
    return f;
}

}  // namespace

void setAnchorFolder(const std::string& hostFolder) {
    std::lock_guard<std::mutex> lock(folderMutex());
    folderOverride() = hostFolder;
}

ErrorPtr checkTrustedDescriptor(int fd, const std::string& host, bool folder) {
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return makeError("CodesignErrorDomain", kStatusNoAnchors, "cannot inspect " + host + ": " + std::strerror(errno));
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return makeError("CodesignErrorDomain", kStatusNoAnchors, "not a " + std::string(folder ? "folder" : "file") + ": " + host);
    if (st.st_uid != 0)
        return makeError("CodesignErrorDomain", kStatusNoAnchors,
                         "anchors are trusted only from root's files, and " + host + " belongs to user " +
                             std::to_string(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return makeError("CodesignErrorDomain", kStatusNoAnchors, "writable by others than root: " + host);
    return nullptr;
}

namespace {

// Opens a folder or file of the store without following a symbolic link at its name.
ErrorPtr openTrusted(int at, const std::string& name, const std::string& host, bool folder, int& fd) {
    fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (fd < 0) {
        const int error = errno;
        // Only to say why (O_DIRECTORY answers ENOTDIR for a link, O_NOFOLLOW ELOOP).
        struct stat st{};
        if ((error == ELOOP || error == ENOTDIR) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return makeError("CodesignErrorDomain", kStatusNoAnchors, "a symbolic link: " + host);
        if (error == ENOTDIR) return makeError("CodesignErrorDomain", kStatusNoAnchors, "not a folder: " + host);
        return makeError("CodesignErrorDomain", kStatusNoAnchors, "cannot open " + host + ": " + std::strerror(error));
    }
    if (ErrorPtr e = checkTrustedDescriptor(fd, host, folder)) {
        ::close(fd);
        fd = -1;
        return e;
    }
    return nullptr;
}

// The DER bytes of every certificate block ("CERTIFICATE", or the older "X509 CERTIFICATE") of
// one open PEM file, up to a block with headers (an encrypted one); false when it cannot be
// read. Takes the descriptor. The bytes are not decoded here: OpenSSL decodes a certificate's
// public key at some 0.1 ms, at every check, while only a verification needs it, and that skips
// a block that is no certificate, which then anchors nothing.
bool readCertificates(int fd, std::vector<std::string>& found) {
    FILE* f = ::fdopen(fd, "re");
    if (!f) {
        ::close(fd);
        return false;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    while (PEM_read(f, &name, &header, &data, &length) == 1) {
        const std::string_view kind(name);
        const bool certificate = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD;
        const bool plain = header[0] == '\0';
        if (certificate && plain && length > 0) found.emplace_back(reinterpret_cast<char*>(data), size_t(length));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (certificate && !plain) break;
    }
    ERR_clear_error();
    ::fclose(f);
    return true;
}

}  // namespace

bool loadAnchors(std::vector<std::string>& ders, ErrorPtr* error) {
    std::string host;
    {
        std::lock_guard<std::mutex> lock(folderMutex());
        host = folderOverride().empty() ? fs::resolve(kAnchorFolder) : folderOverride();
    }
    auto fail = [&](ErrorPtr e) {
        if (error) *error = std::move(e);
        return false;
    };
    // The folder checked and read through one descriptor, each file through its own: what is
    // read is what was checked, whatever becomes of the names meanwhile.
    int folder = -1;
    if (ErrorPtr e = openTrusted(AT_FDCWD, host, host, true, folder)) return fail(e);
    const int listing = ::dup(folder);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) ::close(listing);
        ::close(folder);
        return fail(makeError("CodesignErrorDomain", kStatusNoAnchors, "cannot read " + host));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pem") == 0) names.push_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::string> found;
    for (const auto& name : names) {
        int file = -1;
        if (ErrorPtr e = openTrusted(folder, name, host + "/" + name, false, file)) {
            ::close(folder);
            return fail(e);
        }
        if (!readCertificates(file, found)) {
            ::close(folder);
            return fail(makeError("CodesignErrorDomain", kStatusNoAnchors, "cannot read " + host + "/" + name));
        }
    }
    ::close(folder);
    ders = std::move(found);
    return true;
}

}  // namespace telvo::codesign
