// The mount of an open file.
#include "platform/codesign/FileMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "platform/host/ProcRoot.h"

// statx: the mount's id (Linux 5.8) and its id never used again while the system runs (6.8).
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x1000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif
#ifndef MOUNT_ATTR_IDMAP
#define MOUNT_ATTR_IDMAP 0x00100000
#endif

namespace telvo::codesign {
namespace {

// statmount(2), Linux 6.8: the same number on every architecture.
constexpr long kStatmount = 457;
constexpr uint64_t kStatmountMountBasic = 0x2;  // STATMOUNT_MNT_BASIC: mnt_attr among others
constexpr uint64_t kStatmountMountOpts = 0x80;  // STATMOUNT_MNT_OPTS (6.11): the super block's options

struct MountIdRequest {  // struct mnt_id_req, its first version
    uint32_t size = sizeof(MountIdRequest);
    uint32_t spare = 0;
    uint64_t mountId = 0;
    uint64_t param = 0;
};
static_assert(sizeof(MountIdRequest) == 24);

struct Statmount {  // struct statmount, the fields up to mnt_attr
    uint32_t size;
    uint32_t mountOptions;  // offset of the options in `strings`
    uint64_t mask;
    uint32_t deviceMajor, deviceMinor;
    uint64_t magic;
    uint32_t superFlags;
    uint32_t fsType;
    uint64_t mountId, parentId;
    uint32_t mountIdOld, parentIdOld;
    uint64_t attributes;
    uint64_t rest[55];
    // char strings[] follows, at offset 512.
};
static_assert(sizeof(Statmount) == 512);

// Splits `text` at commas, each part kept as it is (escapes and all: no option of interest has one).
std::vector<std::string> splitOptions(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        parts.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return parts;
}

enum class Asked { known, optionsUnknown, unknown };

Asked askStatmount(uint64_t uniqueId, bool withOptions, FileMount& mount) {
    MountIdRequest request;
    request.mountId = uniqueId;
    request.param = kStatmountMountBasic | (withOptions ? kStatmountMountOpts : 0);
    std::vector<uint64_t> buffer;
    for (size_t bytes = size_t(16) << 10; bytes <= size_t(1) << 20; bytes *= 4) {
        buffer.assign(bytes / sizeof(uint64_t), 0);
        if (::syscall(kStatmount, &request, buffer.data(), bytes, 0) == 0) {
            Statmount head;
            std::memcpy(&head, buffer.data(), sizeof head);
            if (!(head.mask & kStatmountMountBasic)) return Asked::unknown;
            mount.idmapped = head.attributes & MOUNT_ATTR_IDMAP;
            if (!withOptions) return Asked::known;
            // No options written: a kernel that cannot tell them, or a file system that has none.
            if (!(head.mask & kStatmountMountOpts)) return Asked::optionsUnknown;
            const char* strings = reinterpret_cast<const char*>(buffer.data()) + sizeof head;
            const size_t room = std::min<size_t>(head.size, bytes) - std::min<size_t>(head.size, sizeof head);
            if (head.mountOptions >= room) return Asked::optionsUnknown;
            mount.options = splitOptions(std::string_view(strings + head.mountOptions,
                                                          strnlen(strings + head.mountOptions, room - head.mountOptions)));
            return Asked::known;
        }
        if (errno != EOVERFLOW) break;
    }
    return Asked::unknown;
}

// The line of /proc/self/mountinfo of the mount with id `id`: its mount's options and its file
// system's. False when no line has it.
bool askMountinfo(uint64_t id, FileMount& mount) {
    std::ifstream in(host::ProcRoot::path("/proc/self/mountinfo"));
    const std::string wanted = std::to_string(id) + " ";
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(wanted, 0) != 0) continue;
        // "id parent major:minor root point mount-options [optional fields] - type source super-options"
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) return false;
        const std::vector<std::string> mountOptions = splitOptions(fields[5]);
        mount.idmapped = std::find(mountOptions.begin(), mountOptions.end(), "idmapped") != mountOptions.end();
        mount.options = splitOptions(dash[3]);
        return true;
    }
    return false;
}

}  // namespace

bool FileMount::hasOption(std::string_view name) const {
    return std::find(options.begin(), options.end(), name) != options.end();
}

bool FileMount::look(int fd, FileMount& mount, bool withOptions) {
    mount = FileMount();
    struct statx st{};
    // The unique id where the kernel has it (it then answers that one alone).
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &st) != 0) return false;
    if (st.stx_mask & STATX_MNT_ID_UNIQUE) {
        const Asked asked = askStatmount(st.stx_mnt_id, withOptions, mount);
        if (asked == Asked::known) return true;
        if (asked == Asked::optionsUnknown) {
            // The options from the mount's line, the idmapping as statmount told it.
            const bool idmapped = mount.idmapped;
            struct statx old{};
            if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &old) != 0 || !(old.stx_mask & STATX_MNT_ID) ||
                !askMountinfo(old.stx_mnt_id, mount))
                return false;
            mount.idmapped = idmapped || mount.idmapped;
            return true;
        }
    }
    // The mount id used again once the mount is gone: it names this mount while the descriptor holds it.
    struct statx old{};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &old) != 0 || !(old.stx_mask & STATX_MNT_ID)) return false;
    return askMountinfo(old.stx_mnt_id, mount);
}

}  // namespace telvo::codesign
