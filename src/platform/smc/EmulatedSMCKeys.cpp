#include "platform/smc/EmulatedSMCKeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "platform/host/SysfsAttribute.h"

namespace telvo::smc {
namespace {

namespace stdfs = std::filesystem;
using host::readSysfsAttribute;

std::string hex(int n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%X", n);
    return buf;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool readable(const stdfs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The number after `prefix` in a name such as "hwmon3" or "thermal_zone12"; -1 when none.
long numberAfter(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) return -1;
    char* end = nullptr;
    long n = std::strtol(name.c_str() + prefix.size(), &end, 10);
    return end && *end == '\0' && n >= 0 ? n : -1;
}

std::string canonicalText(const stdfs::path& p) {
    std::error_code ec;
    stdfs::path c = stdfs::canonical(p, ec);
    return ec ? p.string() : c.string();
}

struct Input {
    std::string kind;  // "temp", "fan", "in", "power"
    long number = 0;
    std::string label;
    stdfs::path folder;
    std::string prefix;            // "" or "device/": where the file sits in the chip's folder
    std::string reading = "_input";  // a power may give only its "_average"

    stdfs::path file(const std::string& suffix) const { return folder / name(suffix); }
    std::string name(const std::string& suffix) const { return kind + std::to_string(number) + suffix; }
};

struct Chip {
    std::string name;
    std::string order;  // the device path
    long hwmon = 0;
    stdfs::path folder;  // the chip's own folder (the device's, not hwmon's class link)
    std::vector<Input> inputs;  // by kind, then number
    std::string identity;  // see chipIdentity
};

// What a chip folder holds, as a source is known by: its device's path (a virtual chip's
// "<its hwmon folder's parent>/~") and its name; `order` and `chipName` receive them. Empty
// when the folder names no chip.
std::string chipIdentity(const stdfs::path& folder, std::string* order = nullptr, std::string* chipName = nullptr) {
    const std::string name = readSysfsAttribute(folder / "name");
    if (name.empty()) return "";
    if (chipName) *chipName = name;
    std::error_code linkError;
    const bool hasDevice = stdfs::exists(folder / "device", linkError);
    // A chip's place is its device's; a chip without one (a virtual chip) sits where hwmon put
    // it, and among those the name decides.
    const std::string place = hasDevice ? canonicalText(folder / "device") : folder.parent_path().string() + "/~";
    if (order) *order = place;
    return "hwmon:" + place + "|" + name;
}

// What a zone folder holds, as a source is known by: its type and its device's path ("" for a
// zone without one); `type` receives the type.
std::string zoneIdentity(const stdfs::path& folder, std::string* type = nullptr) {
    const std::string kind = readSysfsAttribute(folder / "type");
    std::error_code linkError;
    const std::string device = stdfs::exists(folder / "device", linkError) ? canonicalText(folder / "device") : "";
    if (type) *type = kind;
    return "thermal:" + kind + "|" + device;
}

// The "<kind><n>_input" files of a chip folder (and a power's "_average" where it gives no
// "_input"), by kind and number.
std::vector<Input> inputsIn(const stdfs::path& folder, const std::string& prefix) {
    std::vector<Input> inputs;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        const size_t underscore = file.find('_');
        if (underscore == std::string::npos) continue;
        const std::string suffix = file.substr(underscore);
        if (suffix != "_input" && suffix != "_average") continue;
        const std::string head = file.substr(0, underscore);
        for (const char* kind : {"temp", "fan", "in", "power"}) {
            const long n = numberAfter(head, kind);
            if (n < 0) continue;
            if (suffix == "_average" && std::string(kind) != "power") break;
            Input input{kind, n, "", folder, prefix, suffix};
            input.label = readSysfsAttribute(input.file("_label"));
            inputs.push_back(std::move(input));
            break;
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.number != b.number) return a.number < b.number;
        return a.reading == "_input" && b.reading != "_input";
    });
    // One reading per input: "_input" before "_average".
    inputs.erase(std::unique(inputs.begin(), inputs.end(),
                             [](const Input& a, const Input& b) { return a.kind == b.kind && a.number == b.number; }),
                 inputs.end());
    return inputs;
}

std::vector<Chip> hwmonChips(const stdfs::path& root) {
    std::vector<Chip> chips;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(root / "class/hwmon", ec)) {
        const std::string dir = entry.path().filename().string();
        const long number = numberAfter(dir, "hwmon");
        if (number < 0) continue;
        Chip chip;
        chip.hwmon = number;
        // Readings are read through the chip's own folder, so that another chip given this
        // hwmon number while this one is away is never read in its place.
        chip.folder = canonicalText(entry.path());
        chip.identity = chipIdentity(chip.folder, &chip.order, &chip.name);
        if (chip.identity.empty()) continue;
        chip.inputs = inputsIn(chip.folder, "");
        // Older drivers keep their attributes in the device's folder.
        std::error_code linkError;
        if (chip.inputs.empty() && stdfs::exists(chip.folder / "device", linkError))
            chip.inputs = inputsIn(chip.folder / "device", "device/");
        if (chip.name.empty() || chip.inputs.empty()) continue;
        chips.push_back(std::move(chip));
    }
    std::sort(chips.begin(), chips.end(), [](const Chip& a, const Chip& b) {
        if (a.order != b.order) return a.order < b.order;
        if (a.name != b.name) return a.name < b.name;
        return a.hwmon < b.hwmon;
    });
    return chips;
}

struct Zone {
    std::string type;
    long number = 0;
    stdfs::path folder;  // the zone's own folder
    std::string identity;  // see zoneIdentity
};

std::vector<Zone> thermalZones(const stdfs::path& root) {
    std::vector<Zone> zones;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(root / "class/thermal", ec)) {
        const long number = numberAfter(entry.path().filename().string(), "thermal_zone");
        if (number < 0) continue;
        std::error_code e;
        if (!stdfs::exists(entry.path() / "temp", e)) continue;
        Zone zone;
        zone.number = number;
        zone.folder = canonicalText(entry.path());
        zone.identity = zoneIdentity(zone.folder, &zone.type);
        zones.push_back(std::move(zone));
    }
    // The kernel numbers zones as their drivers come; their types stay.
    std::sort(zones.begin(), zones.end(), [](const Zone& a, const Zone& b) {
        return a.type != b.type ? a.type < b.type : a.number < b.number;
    });
    return zones;
}

const std::map<std::string, std::string>& voltageKeys() {
    static const std::map<std::string, std::string> keys{
        {"vcore", "VC0C"}, {"+12v", "VV9S"}, {"+5v", "VV1S"}, {"+3.3v", "VV2S"},
        {"3vsb", "VV7S"},  {"5vsb", "VV8S"}, {"vbat", "VP0R"},
    };
    return keys;
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

class Planner {
public:
    // A chip's reading.
    void add(const std::string& key, EmulatedSMCKey::Kind kind, const Chip& chip, const Input& in);
    void add(EmulatedSMCKey key) {
        if (!used_.insert(key.key).second) return;  // one reading per key: the first keeps it
        keys_.push_back(std::move(key));
    }
    std::vector<EmulatedSMCKey> take() { return std::move(keys_); }

private:
    std::vector<EmulatedSMCKey> keys_;
    std::set<std::string> used_;
};

const Input* firstTemperature(const Chip& chip, const std::string& preferredLabel = "") {
    const Input* first = nullptr;
    for (const Input& in : chip.inputs) {
        if (in.kind != "temp") continue;
        if (!preferredLabel.empty() && lower(in.label) == preferredLabel) return &in;
        if (!first) first = &in;
    }
    return first;
}

const Input* labelled(const Chip& chip, const std::string& kind, const std::string& lowerLabel) {
    for (const Input& in : chip.inputs)
        if (in.kind == kind && lower(in.label) == lowerLabel) return &in;
    return nullptr;
}

const Input* firstOf(const Chip& chip, const std::string& kind) {
    for (const Input& in : chip.inputs)
        if (in.kind == kind) return &in;
    return nullptr;
}

// A chip's reading as a key.
EmulatedSMCKey reading(const std::string& key, EmulatedSMCKey::Kind kind, const Chip& chip, const Input& in,
                       const std::string& suffix) {
    EmulatedSMCKey k;
    k.key = key;
    k.kind = kind;
    k.file = in.prefix + in.name(suffix);
    k.path = (chip.folder / k.file).string();
    k.folder = chip.folder.string();
    k.identity = chip.identity;
    return k;
}

void Planner::add(const std::string& key, EmulatedSMCKey::Kind kind, const Chip& chip, const Input& in) {
    add(reading(key, kind, chip, in, in.reading));
}

void addProcessors(Planner& plan, const std::vector<Chip>& chips) {
    using K = EmulatedSMCKey::Kind;
    bool package = false;
    int cores = 0;
    int processors = 0;  // chips with a package or die temperature
    // Per-core readings: coretemp's "Core N", k10temp's per core complex "TccdN".
    auto isCore = [](const Input& in) {
        return in.kind == "temp" && (in.label.rfind("Core ", 0) == 0 || in.label.rfind("Tccd", 0) == 0);
    };
    for (const Chip& chip : chips) {
        if (!isOneOf(chip.name, {"coretemp", "k10temp", "zenpower"})) continue;
        // The package: coretemp's first "Package id", else the die's own (Tdie) before the
        // control temperature (Tctl), else an unlabelled first input.
        const Input* pkg = nullptr;
        for (const Input& in : chip.inputs)
            if (in.kind == "temp" && in.label.rfind("Package id", 0) == 0) {
                pkg = &in;
                break;
            }
        const Input* tdie = labelled(chip, "temp", "tdie");
        const Input* tctl = labelled(chip, "temp", "tctl");
        if (!pkg) pkg = tdie;
        if (!pkg) pkg = tctl;
        if (!pkg) {
            const Input* first = firstTemperature(chip);
            if (first && first->label.empty()) pkg = first;
        }
        const bool hasCores = std::any_of(chip.inputs.begin(), chip.inputs.end(), isCore);
        const int processor = pkg ? processors++ : -1;
        // A further processor's lone die temperature: the name table's die of that processor
        // ("TCBD", CPU 2), the first processor's being the first core key.
        if (pkg && package && !hasCores && processor == 1) plan.add("TCBD", K::temperature, chip, *pkg);
        if (pkg && !package) {
            package = true;
            if (hasCores) {
                plan.add("TCXC", K::temperature, chip, *pkg);
            } else {
                // One die temperature and nothing per core: it is the die's, the first core
                // key, which the default sensor is looked for among; a control temperature
                // beside it is the processor's own reading.
                plan.add("TC" + std::to_string(cores++) + "D", K::temperature, chip, *pkg);
                if (pkg == tdie && tctl) plan.add("TCXC", K::temperature, chip, *tctl);
            }
        }
        for (const Input& in : chip.inputs)
            if (cores < 8 && isCore(in)) plan.add("TC" + std::to_string(cores++) + "D", K::temperature, chip, in);
    }
}

}  // namespace

bool appleSMCPresent(const std::string& sysRoot) {
    std::error_code ec;
    return stdfs::exists(stdfs::path(sysRoot) / "devices/platform/applesmc.768/key_count", ec);
}

bool emulatedSMCSourceIs(const std::string& folder, const std::string& identity) {
    if (identity.rfind("hwmon:", 0) == 0) return chipIdentity(folder) == identity;
    if (identity.rfind("thermal:", 0) == 0) return zoneIdentity(folder) == identity;
    return false;
}

std::string emulatedSMCCompletedZoneIdentity(const std::string& folder, const std::string& identity) {
    if (identity.rfind("thermal:", 0) != 0 || identity.back() != '|') return "";
    // The same type ("thermal:<type>|" begins it), and a device after the bar.
    std::string now = zoneIdentity(folder);
    if (now.size() > identity.size() && now.compare(0, identity.size(), identity) == 0) return now;
    return "";
}

std::vector<EmulatedSMCSource> emulatedSMCSources(const std::string& sysRoot) {
    const stdfs::path root(sysRoot);
    std::vector<EmulatedSMCSource> sources;
    for (const Chip& chip : hwmonChips(root)) sources.push_back({chip.identity, chip.folder.string()});
    for (const Zone& zone : thermalZones(root)) sources.push_back({zone.identity, zone.folder.string()});
    return sources;
}

std::vector<EmulatedSMCKey> emulatedSMCKeys(const std::string& sysRoot) {
    using K = EmulatedSMCKey::Kind;
    const stdfs::path root(sysRoot);
    const std::vector<Chip> chips = hwmonChips(root);
    const std::vector<Zone> zones = thermalZones(root);
    std::set<std::string> zoneTypes;
    for (const Zone& z : zones) zoneTypes.insert(z.type);
    // A hwmon chip that mirrors a thermal zone (acpitz, x86_pkg_temp, ...) is read as the zone.
    std::vector<const Chip*> own;
    for (const Chip& chip : chips)
        if (!zoneTypes.count(chip.name)) own.push_back(&chip);

    Planner plan;
    addProcessors(plan, chips);
    for (const Chip* chip : own) {
        // The board's own sensors of a Super-I/O chip.
        if (const Input* in = labelled(*chip, "temp", "cputin")) plan.add("TC0P", K::temperature, *chip, *in);
        if (const Input* in = labelled(*chip, "temp", "systin")) plan.add("Tm0P", K::temperature, *chip, *in);
    }
    int disks = 0, gpus = 0, modules = 0;
    for (const Chip* chip : own) {
        if (isOneOf(chip->name, {"nvme", "drivetemp"}) && disks < 8) {
            // A drive's own temperature (NVMe's "Composite"); its further sensors have no key.
            if (const Input* in = firstTemperature(*chip)) plan.add("TH" + hex(disks++) + "P", K::temperature, *chip, *in);
        } else if (isOneOf(chip->name, {"amdgpu", "nouveau", "radeon"}) && gpus < 4) {
            const int gpu = gpus++;
            const std::string n = std::to_string(gpu);
            // The die ("edge"), the memory, the core's voltage and, for the first GPU, its
            // power; the junction (the die's hot spot) has no key of its own.
            if (const Input* in = firstTemperature(*chip, "edge")) plan.add("TG" + n + "D", K::temperature, *chip, *in);
            if (const Input* in = labelled(*chip, "temp", "mem")) plan.add("TG" + n + "M", K::temperature, *chip, *in);
            if (const Input* in = labelled(*chip, "in", "vddgfx")) plan.add("VC" + n + "G", K::voltage, *chip, *in);
            if (gpu == 0)
                if (const Input* in = firstOf(*chip, "power")) plan.add("PC0G", K::power, *chip, *in);
        } else if (isOneOf(chip->name, {"jc42", "spd5118"}) && modules < 8) {
            if (const Input* in = firstTemperature(*chip)) plan.add("TM" + hex(modules++) + "S", K::temperature, *chip, *in);
        }
    }
    for (size_t i = 0; i < zones.size() && i < 15; ++i) {
        EmulatedSMCKey k;
        k.key = "TZ" + hex(int(i)) + "C";
        k.path = (zones[i].folder / "temp").string();
        k.folder = zones[i].folder.string();
        k.identity = zones[i].identity;
        k.file = "temp";
        plan.add(std::move(k));
    }
    for (const Chip* chip : own)
        for (const Input& in : chip->inputs) {
            if (in.kind != "in") continue;
            auto key = voltageKeys().find(lower(in.label));
            if (key != voltageKeys().end()) plan.add(key->second, K::voltage, *chip, in);
        }

    // RAPL: the first package's domain and its core, uncore and DRAM subdomains.
    std::vector<EmulatedSMCKey> keys = plan.take();
    {
        struct Domain {
            long package;
            stdfs::path folder;
        };
        std::vector<Domain> packages;
        std::error_code ec;
        for (const auto& entry : stdfs::directory_iterator(root / "class/powercap", ec)) {
            const std::string dir = entry.path().filename().string();
            if (numberAfter(dir, "intel-rapl:") < 0) continue;
            const long package = numberAfter(readSysfsAttribute(entry.path() / "name"), "package-");
            if (package >= 0) packages.push_back({package, entry.path()});
        }
        std::sort(packages.begin(), packages.end(), [](const Domain& a, const Domain& b) { return a.package < b.package; });
        auto addEnergy = [&keys](const std::string& key, const stdfs::path& folder) {
            // The counter is root's alone: a key only where it can be read.
            if (!readable(folder / "energy_uj")) return;
            EmulatedSMCKey k;
            k.key = key;
            k.kind = K::energy;
            k.path = (folder / "energy_uj").string();
            k.energyRange = std::strtoull(readSysfsAttribute(folder / "max_energy_range_uj").c_str(), nullptr, 10);
            keys.push_back(std::move(k));
        };
        if (!packages.empty()) {
            const stdfs::path& top = packages.front().folder;
            addEnergy("PCPT", top);
            const std::string prefix = top.filename().string() + ":";
            std::map<std::string, stdfs::path> subzones;
            for (const auto& entry : stdfs::directory_iterator(top, ec)) {
                const std::string dir = entry.path().filename().string();
                if (dir.compare(0, prefix.size(), prefix) != 0) continue;
                subzones.emplace(dir, entry.path());
            }
            for (const char* sub : {"core", "uncore", "dram"})
                for (const auto& [dir, folder] : subzones)
                    if (readSysfsAttribute(folder / "name") == sub) {
                        const char* key = std::string(sub) == "core" ? "PCPC" : std::string(sub) == "uncore" ? "PCPG" : "PCPD";
                        addEnergy(key, folder);
                        break;
                    }
        }
    }

    // Fans, in chip order: identifier, speed and, when the chip gives both, the range.
    int fans = 0;
    for (const Chip* chip : own)
        for (const Input& in : chip->inputs) {
            if (in.kind != "fan" || fans >= kEmulatedMaximumFans) continue;
            const std::string f = "F" + hex(fans);
            std::string id;
            for (char c : in.label.empty() ? "Fan" + std::to_string(fans + 1) : in.label)
                if (static_cast<unsigned char>(c) > ' ') id += c;
            if (id.size() > 16) id.resize(16);
            EmulatedSMCKey text;
            text.key = f + "ID";
            text.kind = K::text;
            text.text = id;
            keys.push_back(std::move(text));
            keys.push_back(reading(f + "Ac", K::fanSpeed, *chip, in, "_input"));
            std::error_code e1, e2;
            if (stdfs::exists(in.file("_min"), e1) && stdfs::exists(in.file("_max"), e2)) {
                keys.push_back(reading(f + "Mn", K::fanSpeed, *chip, in, "_min"));
                keys.push_back(reading(f + "Mx", K::fanSpeed, *chip, in, "_max"));
            }
            ++fans;
        }
    return keys;
}

}  // namespace telvo::smc
