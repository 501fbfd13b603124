#pragma once
// A code object: a program or bundle on disk (static code) or a running process (dynamic
// code), and the validation of its signature. Validation answers a status and fills the
// signing information whatever the outcome:
//   "identifier", "flags", "format" ("ELF" or "bundle"), "unique" (SHA-256 of the code
//   directory), "main-executable" and "certificates" (DER data, leaf first), the last only
//   when the code carries a signature.
// A running process is checked through its /proc folder, opened once, and its own descriptor
// (/proc/<pid>/exe). It must stay the same process from the first look to the last, live in
// the checker's own user and pid namespaces, be untraced, be started without any variable that
// has a library load code or configuration (process::isLoaderVariable: LD_*, OPENSSL_*,
// QT_PLUGIN_PATH, ...) or a TELVO_ROOT other than the checker's file-system root, and map
// executable code only from root-owned files no one else may write (as their file system
// records the owner: not through an idmapped mount, nor one whose attributes cannot be
// learned), from files with a valid signature, or from the vDSO.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Error.h"
#include "platform/codesign/CodeDirectory.h"
#include "platform/codesign/Requirement.h"
#include "platform/values/Value.h"

namespace telvo::codesign {

class Code;
using CodePtr = std::shared_ptr<const Code>;

class Code {
public:
    enum class Kind { Static, Dynamic };

    // A file or bundle folder (path under the file-system root); nullptr and kStatusNoSuchCode
    // when nothing is there.
    static CodePtr createWithPath(const std::string& path, int32_t& status);
    // A running process; nullptr and kStatusNoSuchCode when there is no such process.
    static CodePtr copyGuestWithPid(pid_t pid, int32_t& status);
    // This process.
    static CodePtr copySelf(int32_t& status);

    Kind kind() const { return kind_; }
    pid_t pid() const { return pid_; }
    // The path of the code: the path given, or the process's executable; empty when unknown.
    std::string path() const;

    // Validates the signature (and, for a process, the process). `info` is filled as far as
    // the signature could be read. Answers kStatusOK or why not, with a detail text.
    int32_t checkValidity(Value& info, std::string& detail) const;
    // checkValidity, then the requirement (kStatusRequirementFailed when not satisfied).
    int32_t checkValidity(const Requirement& requirement, Value& info, std::string& detail) const;

    // Test seam: called between the first look at a process and the comparison that ends its
    // check (a test execs another program there). Empty to remove.
    static void setProcessCheckSeamForTesting(std::function<void(pid_t)> seam);

private:
    Code(Kind kind, std::string path, pid_t pid) : kind_(kind), path_(std::move(path)), pid_(pid) {}
    int32_t checkProcess(Value& info, std::string& detail) const;

    Kind kind_;
    std::string path_;
    pid_t pid_ = 0;
};

// Validates the bytes of an ELF executable with its embedded signature.
int32_t checkExecutableBytes(const std::string& bytes, Value& info, std::string& detail);
// The same for an opened file: a regular file of at most 1 GiB, its headers and signature
// section read with pread and its digest streamed. An unchanged file checked before against
// the same anchors is answered as it was then (VerifiedExecutables).
int32_t checkExecutableFile(int fd, Value& info, std::string& detail);
// Test seam: how many files checkExecutableFile has verified in full in this process.
uint64_t executableVerificationsForTesting();

// A bundle's signature read from its signature file alone, through the opened bundle folder
// (the file and every folder on the way opened without following a link, the file read up to
// its cap): verified against the anchor store and its code directory parsed. `info` is filled
// as checkValidity fills it, `der` gets the signature's bytes. Nothing else of the bundle is
// read: a caller that goes on verifies what the directory seals as it reads it.
int32_t readBundleSignature(int bundleFolder, Value& info, CodeDirectory& cd, std::string& der, std::string& detail);
// Whether the signing information `info` (of a valid signature) satisfies the requirement:
// kStatusOK or kStatusRequirementFailed with a detail text.
int32_t checkRequirement(const Requirement& requirement, const Value& info, std::string& detail);

}  // namespace telvo::codesign
