#pragma once
// A signed bundle read as its seal describes it, for a copy that root keeps: the signature is
// read and verified from the signature file alone before anything else of the bundle is looked
// at, and then only what the code directory lists is read, each file verified against its
// sealed size before a byte of it is read and against its sealed digest as it is read. A file
// sealed without its size (an earlier signer's seal) is read no further than its size when
// opened and checked against its digest before any of it is staged; the files' total is held
// to the copy's limit as each is opened. Every
// file and folder is opened relative to an opened folder without following a link and without
// blocking, so a bundle swapped after the signature was read fails during the copy.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/CodeFile.h"
#include "platform/values/Value.h"

namespace telvo::codesign {

class SealedBundle {
public:
    // What a copy may hold: files of at most `largest` bytes together, at most `mostEntries`
    // files and folders, none more than `deepest` folders below "Contents".
    struct Limits {
        uint64_t largest = kLargestBundle;
        size_t mostEntries = kMostBundleEntries;
        int deepest = 64;
    };

    // The bundle in the opened folder `bundle` (the descriptor is taken over) with its
    // signature verified (readBundleSignature). nullptr, with the status and why, when the
    // bundle is unsigned or its signature is not valid; `info` is filled as far as it was read.
    static std::unique_ptr<SealedBundle> open(int bundle, Value& info, int32_t& status, std::string& detail);

    const CodeDirectory& directory() const { return directory_; }

    // Whether the seal lists only what a copy may hold: folders and regular files under
    // "Contents" (no link), with no permission bits beyond 0755, within the limits, each
    // entry's folder listed before it and the signature's folder among them.
    bool copyable(const Limits& limits, std::string& why) const;

    // Reads the sealed regular file `path` ("Contents/Info.plist") whole, verified against the
    // seal; false past `largest` bytes, for a file the seal does not list, or one that differs.
    bool readFile(const std::string& path, uint64_t largest, std::string& bytes, std::string& why) const;

    // Copies the bundle to the new entry `name` of the opened folder `folder`: the folders and
    // files the seal lists with their sealed modes, each file verified as it is copied, a source
    // folder holding anything the seal does not list refused, and the signature as it was
    // verified. On failure nothing of the copy is left. copiedBytes() counts the bytes written.
    bool copyTo(int folder, const std::string& name, const Limits& limits, std::string& why);
    uint64_t copiedBytes() const { return copied_; }

private:
    SealedBundle(CodeDescriptor bundle, CodeDirectory directory, std::string signature)
        : bundle_(std::move(bundle)), directory_(std::move(directory)), signature_(std::move(signature)) {}
    bool copyEntries(int made, const Limits& limits, std::string& why);

    CodeDescriptor bundle_;
    CodeDirectory directory_;
    std::string signature_;  // the verified DER bytes
    uint64_t copied_ = 0;
};

}  // namespace telvo::codesign
