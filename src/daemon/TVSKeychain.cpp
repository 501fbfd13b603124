/*
 * Keeps the daemon's keychain file: it opens and unlocks the file, sets an unreadable one aside
 * and makes a new one, reads and writes generic passwords keyed by service and account, and
 * supplies the TLS identity. A write that fails is held in memory under pendingMutex_: passwords
 * in pending_, a new identity in pendingIdentity_ with its archive. Reads consult that memory
 * first, so the failed value stays in effect. Each later store, and flushPendingWrites, retries
 * the held values before doing its own write. Identity usability checks are remembered in checked_
 * under their own mutex.
 */
#include "daemon/TVSKeychain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/ServerLog.h"
#include "platform/fs/Root.h"
#include "platform/keychain/SelfSignedIdentity.h"
#include "platform/systemlog/SystemLog.h"
#include "platform/xpc/CDXPC.h"

namespace telvo {

namespace {

// The first constant is the keychain file's own password, used to create and unlock it. The second
// protects the PKCS#12 archive of a new identity between making it and importing it.
constexpr const char* kKeychainPassword = "brimcolantu";
constexpr const char* kIdentityPassphrase = "quillbox";
// Indexes into the two name tables at the end of the file; they are used only for the diagnostic
// lines of createNewIdentity.
constexpr int kFormatPKCS12 = 12;
constexpr int kItemTypeAggregate = 5;

std::mutex gInstanceMutex;
std::unique_ptr<TVSKeychain> gInstance;

// An empty account, password or service is refused in the same way as an absent one.
bool missing(const std::optional<std::string>& s) { return !s || s->empty(); }

// The error's code is the OSStatus itself; writePasswordLocked relies on this when it turns a
// lookup error's code back into a status.
ErrorPtr statusError(keychain::OSStatus status) {
    return makeError(TVSKeychain::kErrorDomain, status, keychain::statusMessage(status));
}

// Well-formed UTF-8 only: a surrogate's bytes (a lone "&#xD800;" in a request) or an overlong
// form would make every reply that carries the password ill-formed.
bool isValidUTF8(const std::string& s) { return xpc::isValidUTF8(s); }

// Diagnostic lines of the system log, not the daemon log.
void NSLog(const std::string& line) { systemlog::write(line); }

}  // namespace

TVSKeychain& TVSKeychain::sharedKeychain() {
    // The constructor opens the file while this lock is held, so callers arriving at the same time
    // wait for it and share one instance.
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance) gInstance.reset(new TVSKeychain());
    return *gInstance;
}

void TVSKeychain::resetForTesting() {
    std::lock_guard lock(gInstanceMutex);
    // The next sharedKeychain call builds a new instance and opens the file again.
    gInstance.reset();
}

TVSKeychain::TVSKeychain() {
    keychain::OSStatus status = openFile();
    // A file that is there but cannot be unlocked or read (noise, a truncated copy, another
    // password) would leave the daemon without passcode and TLS identity for good: no client
    // could ever connect. It is kept aside for whoever wants to look at it and replaced.
    if (status != keychain::errSecSuccess && status != keychain::errSecNoSuchKeychain) replaceUnreadableFile(status);
    keychain::Keychain::setUserInteractionAllowed(false);
}

keychain::OSStatus TVSKeychain::openFile() {
    // The result of create is not checked. A failure shows up in the status of the open and unlock
    // that follow, and the constructor does not replace the file for errSecNoSuchKeychain.
    if (!fs::exists(kKeychainPath)) keychain::Keychain::create(kKeychainPath, kKeychainPassword, nullptr);
    keychain_ = keychain::Keychain::open(kKeychainPath);
    keychain::OSStatus status = keychain_->unlock(kKeychainPassword);
    // Reading the items tells a file whose records are damaged behind a good header.
    if (status == keychain::errSecSuccess) status = keychain_->copyIdentities(nullptr);
    return status;
}

void TVSKeychain::replaceUnreadableFile(keychain::OSStatus status) {
    // The reason is captured first, because status is overwritten by the reopen below.
    const std::string reason = format("%@ (%d)", keychain::statusMessage(status), int(status));
    // If the rename fails, the unreadable file stays in place and keychain_ still refers to it; no
    // new file or identity is made.
    if (std::rename(fs::resolve(kKeychainPath).c_str(), fs::resolve(kInvalidKeychainPath).c_str()) != 0) {
        DLog("Keychain %@ cannot be read: %@; it cannot be kept aside as %@ either (%s), so the daemon has no "
             "passcode and no TLS identity",
             kKeychainPath, reason, kInvalidKeychainPath, std::strerror(errno));
        return;
    }
    // The path is free now, so openFile creates an empty file. A new identity is made only when
    // that file opened and read back cleanly.
    status = openFile();
    if (status == keychain::errSecSuccess) createNewIdentity();
    DLog("Keychain %@ cannot be read: %@; kept as %@, a new keychain %@ with a new TLS identity and a new "
         "passcode",
         kKeychainPath, reason, kInvalidKeychainPath,
         status == keychain::errSecSuccess ? std::string("was made")
                                           : format("could not be made (%@)", keychain::statusMessage(status)));
}

void TVSKeychain::unlock() { keychain_->unlock(kKeychainPassword); }

// There are three outcomes. An item is returned with the error reset. An empty reference with the
// error reset means the item was not found. An empty reference with the error set means a missing
// argument or another status. Callers tell "not found" from failure by whether the error is set.
keychain::ItemRef TVSKeychain::getKeychainItemReferenceForUsername(const std::optional<std::string>& account,
                                                                   const std::optional<std::string>& service,
                                                                   ErrorPtr* error) {
    if (missing(account) || missing(service)) {
        if (error) *error = makeError(kErrorDomain, kMissingArgument, "Missing account or service name");
        return {};
    }
    if (error) error->reset();
    keychain::ItemRef item;
    keychain::OSStatus status = keychain_->findGenericPassword(*service, *account, &item);
    if (status == keychain::errSecItemNotFound) return {};
    if (status != keychain::errSecSuccess) {
        if (error) *error = statusError(status);
        return {};
    }
    return item;
}

std::optional<std::string> TVSKeychain::getPasswordForUsername(const std::optional<std::string>& account,
                                                               const std::optional<std::string>& service,
                                                               ErrorPtr* error) {
    // The unlock's status is ignored. A file that stays locked shows up as the status of the
    // lookup or read.
    unlock();
    if (missing(account) || missing(service)) {
        if (error) *error = makeError(kErrorDomain, kMissingArgument, "Missing account or service name");
        return std::nullopt;
    }
    {
        // A password whose write failed is the one in effect.
        std::lock_guard lock(pendingMutex_);
        auto it = pending_.find({*service, *account});
        if (it != pending_.end()) {
            if (error) error->reset();
            // A held value is returned as it was given, without the length, zero-byte and UTF-8
            // checks that values read from the file go through.
            return it->second;
        }
    }
    ErrorPtr lookupError;
    keychain::ItemRef item = getKeychainItemReferenceForUsername(account, service, &lookupError);
    // The lookup error is passed on even when an item was found, and it is then reset.
    if (error) *error = lookupError;
    if (!item) return std::nullopt;
    std::string data;
    keychain::OSStatus status = keychain_->copyPasswordData(item, &data);
    if (status != keychain::errSecSuccess) {
        if (error) *error = statusError(status);
        return std::nullopt;
    }
    // The value is first cut to kMaximumPasswordBytes and then at its first zero byte, so "ab\0cd"
    // reads back as "ab". Text that is not valid UTF-8 after this gives nullopt with no error set,
    // which looks the same as an item that is not there.
    if (data.size() > kMaximumPasswordBytes) data.resize(kMaximumPasswordBytes);
    if (auto zero = data.find('\0'); zero != std::string::npos) data.resize(zero);
    if (!isValidUTF8(data)) return std::nullopt;
    return data;
}

// The caller holds pendingMutex_. An existing item is modified, otherwise a new one is added.
keychain::OSStatus TVSKeychain::writePasswordLocked(const std::string& service, const std::string& account,
                                                    const std::string& password, ErrorPtr* error) {
    ErrorPtr lookupError;
    keychain::ItemRef item = getKeychainItemReferenceForUsername(account, service, &lookupError);
    // Only a lookup that failed with an error stops here. The error's code, which is the OSStatus
    // or kMissingArgument, is returned as the status.
    if (lookupError && lookupError->code != 0) {
        if (error) *error = lookupError;
        return keychain::OSStatus(lookupError->code);
    }
    if (error) error->reset();
    keychain::OSStatus status = item ? keychain_->modifyPasswordData(item, password)
                                     : keychain_->addGenericPassword(service, account, password);
    if (status != keychain::errSecSuccess && error) *error = statusError(status);
    return status;
}

// The identity is written before the passwords, and the passwords follow pending_'s key order. An
// import that finds the identity already there counts as stored. The first failure stops the flush
// and leaves that value and the ones after it held. Example: one identity and two passwords give
// waited 3, and the recovery line reports 3 only once all three are stored.
bool TVSKeychain::flushPendingLocked() {
    size_t waited = pending_.size() + (pendingIdentity_ ? 1 : 0);
    if (waited == 0) return true;
    if (pendingIdentity_) {
        keychain::OSStatus status = keychain_->importPKCS12(pendingArchive_, kIdentityPassphrase, nullptr);
        if (status != keychain::errSecSuccess && status != keychain::errSecDuplicateItem) return false;
        pendingIdentity_.reset();
        pendingArchive_.clear();
    }
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (writePasswordLocked(it->first.first, it->first.second, it->second, nullptr) != keychain::errSecSuccess)
            return false;
        // Each entry is erased only after its own write succeeds, so a failure part-way leaves
        // exactly the unwritten ones.
        it = pending_.erase(it);
    }
    if (writeFailing_) {
        writeFailing_ = false;
        DLog("Keychain %@ is written again; %ld value(s) kept in memory were stored", kKeychainPath, long(waited));
    }
    return true;
}

bool TVSKeychain::flushPendingWrites() {
    unlock();
    std::lock_guard lock(pendingMutex_);
    // Returns true when nothing was held or everything held was stored.
    return flushPendingLocked();
}

bool TVSKeychain::hasPendingWrites() const {
    std::lock_guard lock(pendingMutex_);
    return !pending_.empty() || pendingIdentity_;
}

bool TVSKeychain::storeUsername(const std::optional<std::string>& account, const std::optional<std::string>& password,
                                const std::optional<std::string>& service, bool /*updateExisting*/, ErrorPtr* error) {
    // An existing item is always updated, whatever the flag says.
    unlock();
    if (missing(account) || missing(password) || missing(service)) {
        if (error) *error = makeError(kErrorDomain, kMissingArgument, "Missing account, password or service name");
        return false;
    }
    std::lock_guard lock(pendingMutex_);
    // This one replaces any value of the same item still waiting; the others go first.
    pending_.erase({*service, *account});
    // The flush result is ignored; this value is written even if older ones still wait.
    flushPendingLocked();
    ErrorPtr writeError;
    keychain::OSStatus status = writePasswordLocked(*service, *account, *password, &writeError);
    if (error) *error = writeError;
    if (status == keychain::errSecSuccess) return true;
    // The value stays in effect, held in memory until a write succeeds.
    pending_[{*service, *account}] = *password;
    // writeFailing_ limits the log to one line per run of failures; a complete flush clears it.
    if (!writeFailing_) {
        writeFailing_ = true;
        DLog("Unable to write the keychain %@: %@ (%d); the value is kept in memory and written again at the next "
             "change and at the stop",
             kKeychainPath, keychain::statusMessage(status), int(status));
    }
    return false;
}

// Unlike storeUsername, a failed write keeps nothing in memory and returns false. A value of the
// same item already held stays in effect, and is dropped only once this value is in the file.
bool TVSKeychain::storeUsernameDurably(const std::optional<std::string>& account,
                                       const std::optional<std::string>& password,
                                       const std::optional<std::string>& service, ErrorPtr* error) {
    unlock();
    if (missing(account) || missing(password) || missing(service)) {
        if (error) *error = makeError(kErrorDomain, kMissingArgument, "Missing account, password or service name");
        return false;
    }
    std::lock_guard lock(pendingMutex_);
    // A value of the same item still waiting stays in effect until this one is in the file.
    flushPendingLocked();
    ErrorPtr writeError;
    keychain::OSStatus status = writePasswordLocked(*service, *account, *password, &writeError);
    if (error) *error = writeError;
    if (status != keychain::errSecSuccess) return false;
    pending_.erase({*service, *account});
    return true;
}

// Applies the same three checks, in the same order, that getPasswordForUsername applies on
// reading. Empty means the password reads back unchanged. Example: a password one byte over
// kMaximumPasswordBytes gives the length reason.
std::string TVSKeychain::whyPasswordWouldNotReadBack(const std::string& password) {
    if (password.size() > kMaximumPasswordBytes)
        return format("it is %ld bytes long, and at most %ld are kept", long(password.size()),
                      long(kMaximumPasswordBytes));
    if (password.find('\0') != std::string::npos) return "it holds a zero byte";
    if (!isValidUTF8(password)) return "it is not UTF-8 text";
    return {};
}

bool TVSKeychain::deleteItemForUsername(const std::optional<std::string>& account,
                                        const std::optional<std::string>& service, ErrorPtr* error) {
    unlock();
    ErrorPtr lookupError;
    keychain::ItemRef item = getKeychainItemReferenceForUsername(account, service, &lookupError);
    if (error) *error = lookupError;
    // A missing account or service, or a failed lookup, returns false. An item that is not there
    // counts as deleted.
    if (lookupError) return false;
    if (!item) return true;
    keychain::OSStatus status = keychain_->deleteItem(item);
    if (status != keychain::errSecSuccess) {
        if (error) *error = statusError(status);
        return false;
    }
    return true;
}

std::vector<keychain::Identity> TVSKeychain::SSLIdentityAndCertificates() {
    std::vector<keychain::Identity> result;
    unlock();
    std::vector<keychain::Identity> identities;
    // A failed read does not stop here while an identity is held in memory, because that one is
    // appended after the file's identities.
    keychain::OSStatus status = keychain_->copyIdentities(&identities);
    {
        std::lock_guard lock(pendingMutex_);
        if (pendingIdentity_) identities.push_back(*pendingIdentity_);
    }
    if (status != keychain::errSecSuccess && identities.empty()) return result;
    bool passedOver = false;
    for (const auto& identity : identities) {
        // rfind with position 0 tests whether the label starts with the prefix. After one usable
        // identity is found, the rest are skipped without checking, so the result holds at most
        // one.
        if (identity.label.rfind(kIdentityLabelPrefix, 0) != 0 || !result.empty()) continue;
        // Presenting an identity whose key does not open its certificate fails every handshake.
        if (isUsable(identity))
            result.push_back(identity);
        else
            passedOver = true;
    }
    if (passedOver && result.empty()) {
        // pendingMutex_ also guards unusableIdentityLogged_, so the line is written once for each
        // instance.
        std::lock_guard lock(pendingMutex_);
        if (!unusableIdentityLogged_)
            DLog("Keychain %@ holds no usable TLS identity (its key or certificate cannot be read); a new one is made",
                 kKeychainPath);
        unusableIdentityLogged_ = true;
    }
    return result;
}

bool TVSKeychain::isUsable(const keychain::Identity& identity) {
    {
        std::lock_guard lock(checkedMutex_);
        // Found by equality in a short list. The lock is released during the real check, so two
        // threads may both check one identity and both append it; a lookup returns the first
        // match.
        for (const auto& [known, usable] : checked_)
            if (known == identity) return usable;
    }
    const bool usable = keychain::isUsable(identity);
    std::lock_guard lock(checkedMutex_);
    // Once kCheckedKept results are held, the list is emptied all at once instead of dropping the
    // oldest.
    if (checked_.size() >= kCheckedKept) checked_.clear();
    checked_.emplace_back(identity, usable);
    return usable;
}

void TVSKeychain::createNewIdentity() {
    unlock();
    ErrorPtr error;
    std::string archive = keychain::makeSelfSignedPKCS12("Telvo Server", std::string(kIdentityLabelPrefix) + " Server Identity",
                                                         kIdentityPassphrase, &error);
    std::vector<keychain::Identity> imported;
    keychain::OSStatus status =
        archive.empty() ? keychain::errSecAllocate : keychain_->importPKCS12(archive, kIdentityPassphrase, &imported);
    NSLog("OSStatus: " + std::to_string(status));
    NSLog("SecExternalFormat: " + stringForSecExternalFormat(kFormatPKCS12));
    // The aggregate name is logged only when the import succeeded; otherwise index 0 is logged.
    NSLog("SecExternalItemType: " + stringForSecExternalItemType(status == keychain::errSecSuccess ? kItemTypeAggregate : 0));
    std::string items = "(";
    for (const auto& identity : imported) items += "\n    <SecIdentity \"" + identity.label + "\">";
    // The labels are listed one per line inside parentheses, or "()" when nothing was imported.
    items += imported.empty() ? ")" : "\n)";
    NSLog("outItems: " + items);
    if (status == keychain::errSecSuccess) return;
    // An identity made but not stored (a full or read-only disk) still serves this run, and
    // is stored at the next change or at the stop.
    keychain::Identity identity;
    // The identity is read from the archive itself, so it can be used even when the file refused
    // it.
    if (!archive.empty() && keychain::Keychain::readPKCS12(archive, kIdentityPassphrase, &identity) == keychain::errSecSuccess) {
        std::lock_guard lock(pendingMutex_);
        pendingIdentity_ = identity;
        pendingArchive_ = archive;
        if (!writeFailing_) {
            writeFailing_ = true;
            DLog("Unable to write the keychain %@: %@ (%d); the new TLS identity is kept in memory and written again "
                 "at the next change and at the stop",
                 kKeychainPath, keychain::statusMessage(status), int(status));
        }
    } else {
        DLog("Unable to make a TLS identity for the keychain %@: %@", kKeychainPath,
             error ? error->description() : std::string(keychain::statusMessage(status)));
    }
}

std::string TVSKeychain::stringForSecExternalFormat(int format) {
    static const char* names[] = {"kSecFormatUnknown",
                                  "kSecFormatOpenSSL",
                                  "kSecFormatSSH - Not Supported",
                                  "kSecFormatBSAFE",
                                  "kSecFormatRawKey",
                                  "kSecFormatWrappedPKCS8",
                                  "kSecFormatWrappedOpenSSL",
                                  "kSecFormatWrappedSSH - Not Supported",
                                  "kSecFormatWrappedLSH - Not Supported",
                                  "kSecFormatX509Cert",
                                  "kSecFormatPEMSequence",
                                  "kSecFormatPKCS7",
                                  "kSecFormatPKCS12",
                                  "kSecFormatNetscapeCertSequence"};
    // The bounds match the table's fourteen entries; any other value gives "Unknown".
    return format >= 0 && format <= 13 ? names[format] : "Unknown";
}

std::string TVSKeychain::stringForSecExternalItemType(int type) {
    static const char* names[] = {"kSecItemTypeUnknown",    "kSecItemTypePrivateKey",  "kSecItemTypePublicKey",
                                  "kSecItemTypeSessionKey", "kSecItemTypeCertificate", "kSecItemTypeAggregate"};
    // The six entries cover indexes 0 to 5; a value outside them gives "Unknown".
    return type >= 0 && type <= 5 ? names[type] : "Unknown";
}

}  // namespace telvo
