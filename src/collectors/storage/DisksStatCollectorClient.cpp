// DisksStatCollector: the boot volume and the client side's update of a volume from a
// received item.
#include "collectors/storage/DisksStatCollector.h"
#include "platform/diskarb/DiskDescription.h"

namespace telvo {

namespace {
// The five entities of XML attribute text, decoded once.
std::string decodedEntities(const std::string& text) {
    // Entities are matched only at an '&', and the output is never rescanned, so "&amp;lt;"
    // decodes to "&lt;", not "<".
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool decoded = false;
        if (text[i] == '&')
            for (const auto& [entity, c] : kEntities)
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out += c;
                    i += std::char_traits<char>::length(entity);
                    decoded = true;
                    break;
                }
        // An '&' that starts no known entity is copied unchanged.
        if (!decoded) out += text[i++];
    }
    return out;
}
}  // namespace

std::shared_ptr<DiskStatCollectorItem> DisksStatCollector::bootDisk() const {
    for (const auto& item : items()) {
        auto volume = std::dynamic_pointer_cast<DiskStatCollectorItem>(item);
        if (volume && volume->path == "/") return volume;
    }
    return nullptr;
}

void DisksStatCollector::xmlUpdateItem(DiskStatCollectorItem& item, const Value& attributes, int64_t index) const {
    // Only level 0 carries these attributes; other levels leave the item untouched.
    if (index != 0) return;
    // A present "n" wins over "name" even when it is empty, and an empty result then becomes
    // "Unknown Disk".
    std::string name = decodedEntities(attributes.has("n") ? attributes["n"].stringValue() : attributes["name"].stringValue());
    if (name.empty()) name = "Unknown Disk";
    item.name.swap(name);
    // "boot" sets the path before "mount" is read, so a boot volume ignores its mount attribute.
    // An existing path or label is never replaced.
    if (attributes.has("boot")) item.path = "/";
    if (attributes.has("mount") && item.path.empty()) item.path = attributes["mount"].stringValue();
    if (attributes.has("label") && item.label.empty()) item.label = attributes["label"].stringValue();
    // The sizes flag may arrive as a boolean or as the text "1". Without it hasSizes is cleared,
    // but the old category values stay.
    if (attributes["sizes"].boolValue() || attributes["sizes"].stringValue() == "1") {
        item.sizesApp = attributes["s-app"].doubleValue();
        item.sizesAudio = attributes["s-audio"].doubleValue();
        item.sizesMovies = attributes["s-movies"].doubleValue();
        item.sizesPhotos = attributes["s-photos"].doubleValue();
        item.sizesOther = attributes["s-other"].doubleValue();
        item.sizesBackups = attributes["s-backup"].doubleValue();
        item.hasSizes = true;
    } else {
        item.hasSizes = false;
    }
    // Type and BSD name change only when the attribute is present.
    if (attributes.has("type")) item.type = attributes["type"].intValue();
    if (attributes.has("bsd")) item.bsd = attributes["bsd"].stringValue();
}

}  // namespace telvo

namespace telvo {

// The tests run in order, so a virtual-interface disk on DVD or CD media counts as 3, not 4.
// Anything that is not a dictionary gives 5.
int DisksStatCollector::volumeTypeFromDAInfo(const Value& d) {
    namespace dk = diskarb::key;
    if (!d.isDictionary()) return 5;
    if (d[dk::kDeviceProtocol].stringValue() == "Virtual Interface") return 3;
    const std::string kind = d[dk::kMediaKind].stringValue();
    if (kind == "IODVDMedia" || kind == "IOCDMedia") return 4;
    if (d[dk::kVolumeKind].stringValue() == "zfs") return 1;
    return 0;
}

}  // namespace telvo
