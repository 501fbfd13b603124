// Verifying and loading the plug-in module from one sealed copy of it.
#include "setup/SetupBundleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include "platform/bundle/Bundle.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/Requirement.h"
#include "platform/codesign/Status.h"
#include "platform/fs/Root.h"

namespace telvo::setup {

namespace {

// No signed module is larger.
constexpr size_t kLargestModule = size_t(256) << 20;

// Every refusal shares the domain "SetupBundle" and code 1, so callers tell the cases apart only
// by the message.
ErrorPtr refusal(const std::string& why) { return makeError("SetupBundle", 1, why); }

// The one requirement used for both the bundle and the module; it names kSetupBundleIdentifier, so
// a module signed under another identifier fails meets() below. A null result, when the text does
// not parse, becomes a refusal in loadSetupBundle.
codesign::RequirementPtr makerRequirement() {
    return codesign::Requirement::parse(std::string("anchor apple generic and identifier \"") + kSetupBundleIdentifier + "\"");
}

// Evaluates the requirement against the signing facts that checkExecutableFile reported for the
// memory copy: the "identifier" string, and each "certificates" entry copied as raw bytes into the
// chain in the order given.
bool meets(const Value& info, const codesign::Requirement& requirement) {
    codesign::RequirementContext context;
    context.identifier = info["identifier"].string();
    for (const auto& d : info["certificates"].array()) context.chain.emplace_back(d.bytes().begin(), d.bytes().end());
    context.anchored = true;
    return requirement.evaluate(context);
}

// Whether the address lies in a mapping of the file open as `fd` (its device and inode, as
// /proc/self/maps tells them).
bool mappedFrom(const void* address, int fd) {
    // The device and inode of the open copy are what a maps line must match; if fstat fails the
    // answer is false, and the load is refused.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool found = false, same = false;
    char line[4096];
    // Stops at the first line whose range holds the address; `same` then tells whether that
    // mapping is the file's. Lines not in the five-field form are skipped.
    while (!found && std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, end = 0, inode = 0;
        unsigned major = 0, minor = 0;
        // Device numbers appear in hex as major:minor, hence %x; the permission and offset fields
        // are read past without being stored.
        if (std::sscanf(line, "%llx-%llx %*s %*s %x:%x %llu", &start, &end, &major, &minor, &inode) != 5) continue;
        // A range's end is exclusive: an address equal to `end` belongs to the next mapping.
        if (at < start || at >= end) continue;
        found = true;
        same = major == ::major(st.st_dev) && minor == ::minor(st.st_dev) && inode == st.st_ino;
    }
    std::fclose(maps);
    return same;
}

}  // namespace

// Steps run in a fixed order, and each failure returns at once: bundle read, requirement parsed,
// whole bundle checked, module read and sealed, module checked, loaded, entry found and its
// mapping checked, table version checked. On success `error` is reset; on failure it holds a
// refusal and the result is null.
SetupBundlePlugin loadSetupBundle(const std::string& application, ErrorPtr* error) {
    // Every failure path sets the error and returns an empty pointer, so callers need only test
    // the result.
    auto fail = [&](const std::string& why) {
        if (error) *error = refusal(why);
        return SetupBundlePlugin();
    };
    const std::string bundlePath = application + "/Contents/Resources/SetupBundle.bundle";
    ErrorPtr readError;
    bundle::Bundle plugin = bundle::Bundle::withPath(bundlePath, &readError);
    if (readError) return fail(readError->message);
    const std::string module = plugin.executablePath();
    if (module.empty()) return fail(bundlePath + " names no executable");
    codesign::RequirementPtr requirement = makerRequirement();
    if (!requirement) return fail("the maker's requirement does not parse");

    // The bundle: its seal covers every file in it.
    int32_t status = 0;
    // The status passed in here is overwritten by checkValidity before it is read.
    codesign::CodePtr code = codesign::Code::createWithPath(bundlePath, status);
    if (!code) return fail(bundlePath + " is not there");
    Value info;
    std::string detail;
    status = code->checkValidity(*requirement, info, detail);
    if (status != codesign::kStatusOK) return fail(bundlePath + " is not the maker's signed plug-in: " + detail);

    // The module: read once into a sealed copy of this process's own, which is checked and
    // loaded. The file's owner can neither swap it nor write into it between the two.
    int file = ::open(fs::resolve(module).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) return fail("cannot open " + module + ": " + std::strerror(errno));
    std::string bytes;
    struct stat st {};
    // fstat rules out devices, pipes and folders, which O_NONBLOCK lets open without blocking; the
    // read is bounded by kLargestModule, so an oversized file fails instead of filling memory.
    const bool read = ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && fs::readDescriptor(file, bytes, kLargestModule);
    ::close(file);
    if (!read) return fail("cannot read " + module + " (a regular file of at most 256 MiB)");
    // MFD_ALLOW_SEALING is what lets F_ADD_SEALS below succeed.
    int fd = ::memfd_create("SetupBundle", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return fail(std::string("cannot hold the module: ") + std::strerror(errno));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A write interrupted by a signal is retried; a write of zero bytes ends the loop, and the
        // size check below catches it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // The seals forbid writing, resizing and changing the seals, so the bytes checked next are the
    // bytes the loader maps; the offset is rewound so a reader of the descriptor starts at the
    // first byte.
    if (done != bytes.size() || ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return fail(std::string("cannot hold the module: ") + std::strerror(errno));
    }
    Value moduleInfo;
    status = codesign::checkExecutableFile(fd, moduleInfo, detail);
    // A valid signature is not enough: the module must also meet the bundle's requirement, so a
    // validly signed object of another identifier is refused, with that identifier in the message.
    if (status != codesign::kStatusOK || !meets(moduleInfo, *requirement)) {
        ::close(fd);
        return fail(module + " is not the maker's signed module: " +
                    (status != codesign::kStatusOK ? detail : "signed as \"" + moduleInfo["identifier"].string() + "\""));
    }
    // The dynamic loader answers an object it holds under the same name instead of loading
    // another: the copy's descriptor stays open for the life of the process (as the module
    // stays loaded), so no later copy gets its number and with it this name.
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    // RTLD_NOLOAD only asks whether an object of this name is loaded already; if one is, dlopen
    // would hand it back in place of the verified copy, so the load is refused and the probe's
    // extra reference dropped.
    if (void* earlier = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        ::dlclose(earlier);
        ::close(fd);
        return fail("cannot load " + module + ": another module is loaded as " + through);
    }
    // RTLD_NOW resolves every symbol here, so a missing one fails now rather than at the first
    // call; RTLD_LOCAL keeps the module's symbols out of later lookups.
    void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        ::close(fd);
        return fail("cannot load " + module + ": " + (why ? why : "?"));
    }
    // Never unloaded: its queues and threads live as long as the process.
    auto entry = reinterpret_cast<TelvoSetupBundleEntry>(::dlsym(handle, TELVO_SETUP_BUNDLE_SYMBOL));
    // From here on, failures leave fd and handle open, as the module stays loaded.
    if (!entry) return fail(module + " exports no " TELVO_SETUP_BUNDLE_SYMBOL);
    // What runs is the copy just verified: its entry lies in a mapping of that very file.
    if (!mappedFrom(reinterpret_cast<const void*>(entry), fd))
        return fail("cannot load " + module + ": the object loaded is not the copy that was verified");
    // The entry is given the version this side expects; the table is taken only if it reports that
    // version and is at least as large as this side's struct, so every field read later lies
    // inside it.
    const TelvoSetupBundleTable* table = entry(TELVO_SETUP_BUNDLE_TABLE_VERSION);
    if (!table || table->version != TELVO_SETUP_BUNDLE_TABLE_VERSION || table->size < sizeof(TelvoSetupBundleTable))
        return fail(module + " offers no table of version " + std::to_string(TELVO_SETUP_BUNDLE_TABLE_VERSION));
    // The table belongs to the loaded module, which is never unloaded, so the pointer stays valid
    // for as long as the returned object.
    auto loaded = std::make_shared<LoadedSetupBundle>();
    loaded->bundlePath = bundlePath;
    loaded->table = table;
    if (error) error->reset();
    return loaded;
}

// A null plugin or table leaves object_ null; every method below then does nothing, returns empty
// or false, or replies -1 at once.
SetupBundleClient::SetupBundleClient(SetupBundlePlugin plugin) : plugin_(std::move(plugin)) {
    if (plugin_ && plugin_->table) object_ = plugin_->table->create();
}

SetupBundleClient::~SetupBundleClient() {
    // The destructor asks the plug-in to release the object only after the reply, since the
    // plug-in's callback reaches back into this client through deliver.
    if (object_) plugin_->table->release(object_);
}

void SetupBundleClient::setCurrentLocation(const std::string& path) {
    if (object_) plugin_->table->setCurrentLocation(object_, path.c_str());
}

void SetupBundleClient::setExcludeAgent(bool exclude) {
    if (object_) plugin_->table->setExcludeAgent(object_, exclude ? 1 : 0);
}

bool SetupBundleClient::isHelperInstalled(const std::string& application) {
    return object_ && plugin_->table->isHelperInstalled(object_, application.c_str()) != 0;
}

// The callback handed to the plug-in, with this client as its context; it forwards the value to
// the stored reply.
void SetupBundleClient::deliver(void* context, long value) {
    auto* self = static_cast<SetupBundleClient*>(context);
    if (self->reply_) self->reply_(value);
}

// The reply is stored before the plug-in is called, since the plug-in may reply on this thread
// before returning; a second call replaces a reply that has not yet run.
void SetupBundleClient::xpcInstallFromPath(const std::string& application, Reply reply) {
    if (!object_) {
        if (reply) reply(-1);
        return;
    }
    reply_ = std::move(reply);
    plugin_->table->installFromPath(object_, application.c_str(), &SetupBundleClient::deliver, this);
}

void SetupBundleClient::xpcUninstallWithBundle(const std::string& application, Reply reply) {
    if (!object_) {
        if (reply) reply(-1);
        return;
    }
    reply_ = std::move(reply);
    plugin_->table->uninstallWithBundle(object_, application.c_str(), &SetupBundleClient::deliver, this);
}

std::string SetupBundleClient::installLocation() const {
    if (!object_) return {};
    // Two calls: the first, with no buffer, returns the length; the second fills a buffer one byte
    // longer. The string takes exactly `length` bytes, so a 12-character path gives a 13-byte
    // buffer and a 12-character string.
    size_t length = plugin_->table->copyInstallLocation(object_, nullptr, 0);
    std::vector<char> buffer(length + 1);
    plugin_->table->copyInstallLocation(object_, buffer.data(), buffer.size());
    return std::string(buffer.data(), length);
}

// Calls the table's destroy entry; object_ is not cleared, so the destructor still calls release
// afterwards.
void SetupBundleClient::destroy() {
    if (object_) plugin_->table->destroy(object_);
}

}  // namespace telvo::setup
