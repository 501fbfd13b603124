// DiskInfoStatCollector: the disk look-ups and views no served reply uses.
#include "collectors/storage/DiskInfoStatCollector.h"

namespace telvo {

Value DiskInfoStatCollector::serialForBSD(const std::string& bsd) const { return infoForBSD(bsd)["serial"]; }

bool DiskInfoStatCollector::hasSSD() const {
    for (const Value& r : records())
        if (r["type"].stringValue() == "Solid State") return true;
    return false;
}

ValueArray DiskInfoStatCollector::arrayRepresentation() const {
    ValueArray disks;
    for (const auto& item : items()) {
        auto disk = std::dynamic_pointer_cast<DiskInfoStatCollectorItem>(item);
        if (!disk) continue;
        Value d;
        d.set("key", Value(disk->key()));
        if (!disk->info().isNull()) d.set("info", disk->info());
        if (!disk->name().empty()) d.set("name", Value(disk->name()));
        disks.push_back(std::move(d));
    }
    return disks;
}

void DiskInfoStatCollectorItem::createName() {
    auto text = [&](const char* key) { return info_[key].isString() ? info_[key].string() : std::string(); };
    const std::string name = text("name"), maker = text("manufacturer"), model = text("model");
    if (!name.empty()) name_ = name;
    else if (!maker.empty() && !model.empty()) name_ = maker + " " + model;
    else if (!model.empty()) name_ = model;
    else if (!maker.empty()) name_ = maker;
    else name_ = key();
}

}  // namespace telvo
