// DisksStatCollector: the volume-icon cache and the look-up by BSD name.
#include <cctype>

#include "collectors/storage/DisksStatCollector.h"
#include "platform/fs/Root.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace telvo {

namespace {
// A key names one file in the cache folder: none that could lead out of it.
bool usableKey(const std::string& key) {
    // Refuses empty keys, '/', NUL, "." and "..", so iconCachePath always names one file directly
    // inside the cache folder.
    return !key.empty() && key.find('/') == std::string::npos && key.find('\0') == std::string::npos && key != "." &&
           key != "..";
}
}  // namespace

// Temporary volumes are passed over, and the first match in item order wins.
std::shared_ptr<DiskStatCollectorItem> DisksStatCollector::itemWithBSD(const std::string& bsd) const {
    for (const auto& item : items()) {
        auto volume = std::dynamic_pointer_cast<DiskStatCollectorItem>(item);
        if (volume && !volume->temporary() && volume->bsd == bsd) return volume;
    }
    return nullptr;
}

std::string DisksStatCollector::iconCachePath(const std::string& key) {
    // Key "K" gives the file "disk_K.tiff" in the cache folder.
    return std::string(kIconCacheFolder) + "/disk_" + key + ".tiff";
}

void DisksStatCollector::agentAvailable(const Value&) { requestIcons(); }

void DisksStatCollector::requestIcons() {
    ValueArray icons;
    for (const auto& item : items()) {
        auto volume = std::dynamic_pointer_cast<DiskStatCollectorItem>(item);
        // Volumes without a mount path, with keys unusable as file names, or already cached are
        // left out. The request is still posted when the list is empty.
        if (!volume || volume->path.empty() || !usableKey(volume->key())) continue;
        if (fs::exists(iconCachePath(volume->key()))) continue;
        Value icon;
        icon.set("path", Value(volume->path));
        icon.set("key", Value(volume->key()));
        icons.push_back(std::move(icon));
    }
    Value userInfo;
    userInfo.set("icons", Value(std::move(icons)));
    notify::DistributedNotificationCenter::defaultCenter().postNotification(kIconRequestNotification, userInfo);
}

void DisksStatCollector::iconResponse(const Value& userInfo) {
    if (!userInfo.isDictionary()) return;
    // The folder is created before any write, because each image goes straight into it.
    if (!fs::isDirectory(kIconCacheFolder)) fs::createDirectories(kIconCacheFolder);
    for (const auto& [key, image] : userInfo.dictionary()) {
        // Entries with bad keys or non-data values are skipped; the others overwrite any cached
        // file of that key.
        if (!usableKey(key) || !image.isData()) continue;
        const Bytes& bytes = image.bytes();
        fs::writeFileAtomically(iconCachePath(key), std::string(bytes.begin(), bytes.end()));
    }
}

// The size is ignored, since the cache holds one image per key. A missing or unreadable file gives
// a null value.
Value DisksStatCollector::iconForDisk(const std::string& key, double) {
    std::string contents;
    if (!usableKey(key) || !fs::readFile(iconCachePath(key), contents)) return Value();
    return Value::data(contents);
}

int DiskStatCollectorItem::sort(const StatCollectorItem& other) const {
    const auto* o = dynamic_cast<const DiskStatCollectorItem*>(&other);
    // An item of another class makes this one sort first.
    if (!o) return -1;
    if (type != o->type) return type < o->type ? -1 : 1;
    if (type != 0) {
        // Compares up to the shorter name; a common prefix then puts the shorter name first, so
        // "data" comes before "Data2".
        for (size_t i = 0; i < name.size() && i < o->name.size(); ++i) {
            int a = std::tolower(static_cast<unsigned char>(name[i])), b = std::tolower(static_cast<unsigned char>(o->name[i]));
            if (a != b) return a < b ? -1 : 1;
        }
        return name.size() == o->name.size() ? 0 : name.size() < o->name.size() ? -1 : 1;
    }
    // Type-0 volumes ignore names and order by unit number, then by partition number.
    if (unitID != o->unitID) return unitID < o->unitID ? -1 : 1;
    if (partitionID != o->partitionID) return partitionID < o->partitionID ? -1 : 1;
    return 0;
}

}  // namespace telvo
