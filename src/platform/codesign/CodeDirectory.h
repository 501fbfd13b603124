#pragma once
// The code directory: what a signature seals. The signing identifier, flags, the SHA-256 of
// the executable (its signature section read as zeros) and, for a bundle, everything under
// "Contents/" but the signature file: every folder by its path and mode (so that no file or
// folder can be added, and none opened to others), every regular file by its path, mode, size
// and SHA-256 (seals of the earlier signer carry no size: such a file is held to its digest
// alone), every symbolic link by its path and target text. A link whose target could leave
// "Contents/" is refused. It is stored as an XML property list, the content of the CMS
// signature.
#include <cstdint>
#include <string>
#include <vector>
#include "platform/Error.h"

namespace telvo::codesign {

struct SealedFile {
    std::string path;    // relative to the bundle, e.g. "Contents/Info.plist"
    uint32_t mode = 0;   // permission bits and file type (S_IFREG, S_IFDIR, S_IFLNK)
    std::string sha256;  // raw digest of a regular file's bytes
    std::string link;    // target text of a symbolic link
    uint64_t size = 0;   // a regular file's length in bytes (known before a byte of it is read)
    bool sized = true;   // whether the seal gives `size` (an earlier signer's seal does not)
    bool operator==(const SealedFile&) const = default;
};

// Whether the file `found` on disk is what `sealed` seals: the same path, type, mode, digest
// and link target, and the same size where the seal gives one.
bool sealCovers(const SealedFile& sealed, const SealedFile& found);

struct CodeDirectory {
    std::string identifier;
    uint32_t flags = 0;
    std::string executable;      // relative path in a bundle; empty for a lone executable
    std::string executableHash;  // raw SHA-256
    std::vector<SealedFile> files;  // sorted by path; empty for a lone executable
    bool operator==(const CodeDirectory&) const = default;

    std::string serialize() const;
    // Parses a serialized directory; false (and *error) for anything malformed.
    static bool parse(const std::string& text, CodeDirectory& out, ErrorPtr* error = nullptr);
};

// The folder a bundle keeps its signature in, and the file.
constexpr const char* kBundleSignaturePath = "Contents/_CodeSignature/CodeSignature";

// Seals "Contents" and everything under it except the signature file, sorted by path, walking
// the opened bundle folder without following a link; files are opened without blocking and
// digested by streaming. false (and *error) when a file cannot be read, is of another type
// (device, socket, FIFO), a link could leave "Contents/", or the files hold more than 4 GiB.
bool sealBundleFiles(int bundleFolder, std::vector<SealedFile>& files, ErrorPtr* error = nullptr);
bool sealBundleFiles(const std::string& bundleHostPath, std::vector<SealedFile>& files, ErrorPtr* error = nullptr);

// Whether a link at `linkPath` ("Contents/...") with that target text stays inside
// "Contents/" whatever the links it passes: a relative target whose ".." all come first and do
// not climb above "Contents".
bool linkStaysInBundle(const std::string& linkPath, const std::string& target);

}  // namespace telvo::codesign
