#include "platform/smc/EmulatedSMCBackend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/dispatch/Queue.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/time/Clock.h"

namespace telvo::smc {
namespace {

using Kind = EmulatedSMCKey::Kind;

uint32_t typeCode(const char* type) { return packKey(type, 4); }

std::vector<uint8_t> bigEndian16(long raw) { return {uint8_t((uint16_t(raw) >> 8) & 0xff), uint8_t(uint16_t(raw) & 0xff)}; }

std::vector<uint8_t> floatBytes(float value) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// Degrees Celsius as "sp78" (two's complement, 1/256 degree), saturated.
std::vector<uint8_t> sp78(double celsius) {
    const long raw = std::clamp(std::lround(celsius * 256.0), -32768L, 32767L);
    return bigEndian16(raw);
}

// Revolutions per minute as "fpe2" (unsigned, quarter turns), saturated. The decoder reads
// the bytes 0x80-0x84 followed by 0 as the marks -128 to -124, so such a speed is sent a
// quarter turn higher.
std::vector<uint8_t> fpe2(double rpm) {
    long raw = std::clamp(std::lround(rpm * 4.0), 0L, 65535L);
    if ((raw & 0xff) == 0 && (raw >> 8) >= 0x80 && (raw >> 8) <= 0x84) raw += 1;
    return bigEndian16(raw);
}

const char* typeOf(Kind kind) {
    switch (kind) {
    case Kind::temperature: return "sp78";
    case Kind::fanSpeed: return "fpe2";
    case Kind::voltage:
    case Kind::power:
    case Kind::energy: return "flt ";
    case Kind::text: return "ch8*";
    }
    return "ch8*";
}

std::vector<uint8_t> absent(Kind kind) {
    switch (kind) {
    case Kind::temperature: return sp78(-1);
    case Kind::fanSpeed: return fpe2(0);
    case Kind::voltage:
    case Kind::power:
    case Kind::energy: return floatBytes(-1);
    case Kind::text: return {};
    }
    return {};
}

bool sameDirectory(int fd, const std::string& path) {
    struct stat held {}, now {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

}  // namespace

// A source's identity as its keys know it. A zone's taken before its device link ("thermal:<type>|")
// is completed by the first check that finds the link in the folder planned, while that folder
// is still the directory it was planned on (held open, so that its inode number is never
// another's): a zone removed and another made at its path is not completed into.
class EmulatedSMCBackend::SourceIdentity {
public:
    SourceIdentity(std::string identity, const std::string& plannedFolder) : identity_(std::move(identity)) {
        if (identity_.rfind("thermal:", 0) != 0 || identity_.back() != '|') return;
        planned_ = plannedFolder;
        plannedFd_ = ::open(plannedFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~SourceIdentity() { release(); }
    SourceIdentity(const SourceIdentity&) = delete;
    SourceIdentity& operator=(const SourceIdentity&) = delete;

    std::string identity() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return identity_;
    }

    // Whether `folder` holds the source now.
    bool isIn(const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool planned = plannedFd_ >= 0 && folder == planned_;
        // The directory planned on went: nothing will complete the identity.
        if (planned && !sameDirectory(plannedFd_, planned_)) release();
        if (emulatedSMCSourceIs(folder, identity_)) return true;
        if (plannedFd_ < 0 || folder != planned_) return false;
        std::string completed = emulatedSMCCompletedZoneIdentity(folder, identity_);
        // Read there while that folder was still the zone planned on.
        if (completed.empty() || !sameDirectory(plannedFd_, planned_)) return false;
        identity_ = std::move(completed);
        release();
        return true;
    }

private:
    void release() {
        if (plannedFd_ >= 0) ::close(plannedFd_);
        plannedFd_ = -1;
    }

    mutable std::mutex mutex_;
    std::string identity_;
    std::string planned_;
    int plannedFd_ = -1;
};

KeptAttribute EmulatedSMCBackend::sourceAttribute(const std::string& folder, const std::string& file,
                                                  const std::shared_ptr<SourceIdentity>& identity) {
    return KeptAttribute(folder + "/" + file, [folder, identity] { return identity->isIn(folder); });
}

// The search for the keys' sources that device events start: one at a time on a queue of its
// own, and one more at most while one waits. Searches follow each event's after kFollowUpDelay
// seconds, doubling, kFollowUps from the latest event on: for a key's source still missing, and
// for a newcomer read under a key (given to it by a search, or at the key's own path) whose
// identity the kernel completes after its event (a zone's device link), which is then another
// source.
struct EmulatedSMCBackend::Follower {
    dispatch::QueuePtr queue = dispatch::Queue::createSerial("emulated-smc");
    std::atomic<bool> pending{false};
    std::weak_ptr<EmulatedSMCBackend> backend;
    // On the queue only.
    int followUps = 0;
    bool followUpQueued = false;

    static void request(const std::shared_ptr<Follower>& self) {
        if (self->pending.exchange(true)) return;
        self->queue->async([self] {
            self->pending = false;
            search(self, true);
        });
    }

    static void search(const std::shared_ptr<Follower>& self, bool forEvent) {
        auto backend = self->backend.lock();
        if (!backend) return;
        backend->followSources();
        if (forEvent) self->followUps = 0;
        if (self->followUpQueued || self->followUps >= kFollowUps) return;
        const double delay = kFollowUpDelay * double(1 << self->followUps);
        ++self->followUps;
        self->followUpQueued = true;
        self->queue->after(delay, [self] {
            self->followUpQueued = false;
            search(self, false);
        });
    }
};

EmulatedSMCBackend::EmulatedSMCBackend(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

EmulatedSMCBackend::~EmulatedSMCBackend() { stopWatching(); }

void EmulatedSMCBackend::watchDevices() {
    std::weak_ptr<EmulatedSMCBackend> self = weak_from_this();
    if (self.expired()) return;  // not shared: nothing would outlive a search
    auto follower = std::make_shared<Follower>();
    follower->backend = self;
    const auto token = diskarb::DeviceEventMonitor::shared().subscribe(
        [follower](const diskarb::Uevent* event) {
            // A device that comes (or lost events, after which anything may have come).
            if (event && event->action != "add" && event->action != "move") return;
            Follower::request(follower);
        },
        {"hwmon", "thermal", "powercap"});
    std::lock_guard<std::mutex> lock(watchMutex_);
    follower_ = std::move(follower);
    watch_ = token;
}

void EmulatedSMCBackend::stopWatching() {
    diskarb::DeviceEventMonitor::Token token = 0;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        std::swap(token, watch_);
        follower_.reset();
    }
    if (token) diskarb::DeviceEventMonitor::shared().unsubscribe(token);
}

void EmulatedSMCBackend::waitForSearchesForTesting() {
    std::shared_ptr<Follower> follower;
    {
        std::lock_guard<std::mutex> lock(watchMutex_);
        follower = follower_;
    }
    if (follower) follower->queue->sync([] {});
}

bool EmulatedSMCBackend::followSources() {
    std::string root;
    uint64_t plan = 0;
    std::vector<Source> sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return true;
        root = root_;
        plan = plan_;
        sources = sources_;
    }
    // The tree is read without the lock, so that the ticks' reads never wait on it.
    const std::vector<EmulatedSMCSource> present = emulatedSMCSources(root);
    std::set<std::string> taken;  // the folders keys hold
    std::vector<bool> holds(sources.size(), false);
    // A key whose folder still holds its source stays there.
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].identity->isIn(sources[i].folder) && taken.insert(sources[i].folder).second) holds[i] = true;
    }
    // One whose source went gets a source of its identity that no key holds, or stays absent.
    bool complete = true;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (holds[i]) continue;
        const std::string identity = sources[i].identity->identity();
        auto free = std::find_if(present.begin(), present.end(), [&](const EmulatedSMCSource& p) {
            return p.identity == identity && !taken.count(p.folder);
        });
        if (free == present.end()) {
            complete = false;
            continue;
        }
        taken.insert(free->folder);
        sources[i].folder = free->folder;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || plan != plan_) return true;  // planned again meanwhile: its own searches follow
    for (size_t i = 0; i < sources.size(); ++i) sources_[i].folder = sources[i].folder;
    for (Key& key : keys_) {
        if (key.source == kNoSource || holds[key.source]) continue;
        // Moved, or missing: opened afresh, so that the source is checked again before a reading
        // is served (a folder that now holds another, or a twin's identity completed since).
        const Source& source = sources_[key.source];
        key.attribute = sourceAttribute(source.folder, key.file, source.identity);
    }
    return complete;
}

void EmulatedSMCBackend::addFixed(const std::string& name, const char* type, std::vector<uint8_t> bytes) {
    Key key;
    key.name = name;
    key.type = typeCode(type);
    key.bytes = std::move(bytes);
    keys_.push_back(std::move(key));
}

SMCStatus EmulatedSMCBackend::open() {
    const std::string root = sysRoot_.empty() ? registry::sysfsRoot() : sysRoot_;
    std::vector<EmulatedSMCKey> plan = emulatedSMCKeys(root);
    stopWatching();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        keys_.clear();
        sources_.clear();
        indexOf_.clear();
        open_ = false;
        ++plan_;
        root_ = root;
        if (plan.empty()) return kSMCReturnNotFound;
        int fans = 0;
        for (const auto& k : plan)
            if (k.kind == Kind::text) ++fans;
        const uint32_t count = uint32_t(plan.size() + 2);
        addFixed("#KEY", "ui32", {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)});
        addFixed("FNum", "ui8 ", {uint8_t(fans)});
        for (auto& k : plan) {
            if (k.kind == Kind::text) {
                addFixed(k.key, typeOf(k.kind), std::vector<uint8_t>(k.text.begin(), k.text.end()));
                continue;
            }
            Key key;
            key.name = k.key;
            key.kind = k.kind;
            key.type = typeCode(typeOf(k.kind));
            key.bytes = absent(k.kind);
            if (k.identity.empty()) {
                key.attribute = KeptAttribute(k.path);
            } else {
                // Keys of one source share it (and move with it).
                auto same = std::find_if(sources_.begin(), sources_.end(), [&](const Source& s) {
                    return s.folder == k.folder && s.identity->identity() == k.identity;
                });
                key.source = size_t(same - sources_.begin());
                if (same == sources_.end())
                    sources_.push_back({std::make_shared<SourceIdentity>(k.identity, k.folder), k.folder});
                key.attribute = sourceAttribute(k.folder, k.file, sources_[key.source].identity);
            }
            key.file = k.file;
            key.range = k.energyRange;
            keys_.push_back(std::move(key));
        }
        for (size_t i = 0; i < keys_.size(); ++i) {
            indexOf_.emplace(packKey(keys_[i].name.c_str(), keys_[i].name.size()), i);
            // The counters' first readings: the start of the first interval.
            if (keys_[i].kind == Kind::energy) readEnergy(keys_[i]);
        }
        open_ = true;
    }
    watchDevices();
    return kSMCReturnSuccess;
}

void EmulatedSMCBackend::close() {
    stopWatching();
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    ++plan_;
    keys_.clear();
    sources_.clear();
    indexOf_.clear();
}

std::vector<std::string> EmulatedSMCBackend::keyNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const Key& k : keys_) names.push_back(k.name);
    return names;
}

void EmulatedSMCBackend::read(Key& key) {
    if (key.kind == Kind::text) return;
    if (key.kind == Kind::energy) {
        readEnergy(key);
        return;
    }
    int64_t raw = 0;
    if (!key.attribute.readInteger(raw)) {
        // No reading now: the sensor shows none rather than its last.
        key.bytes = absent(key.kind);
        return;
    }
    switch (key.kind) {
    case Kind::temperature: key.bytes = sp78(double(raw) / 1000.0); break;
    case Kind::fanSpeed: key.bytes = fpe2(double(raw)); break;
    case Kind::voltage: key.bytes = floatBytes(float(double(raw) / 1000.0)); break;
    case Kind::power: key.bytes = floatBytes(float(double(raw) / 1e6)); break;
    default: break;
    }
}

void EmulatedSMCBackend::readEnergy(Key& key) {
    int64_t raw = 0;
    if (!key.attribute.readInteger(raw) || raw < 0) {
        // No reading: none is shown, and the next one starts a new interval.
        key.bytes = absent(key.kind);
        key.haveEnergy = false;
        return;
    }
    const uint64_t energy = uint64_t(raw);
    const double now = platform::Clock::monotonic();
    if (!key.haveEnergy) {
        key.haveEnergy = true;
        key.lastEnergy = energy;
        key.lastTime = now;
        key.bytes = floatBytes(0);
        return;
    }
    const double elapsed = now - key.lastTime;
    if (elapsed < kMinimumInterval) return;
    uint64_t used;
    if (energy >= key.lastEnergy) used = energy - key.lastEnergy;
    else if (key.range > 0 && key.lastEnergy <= key.range) used = key.range - key.lastEnergy + energy;  // wrapped
    else used = energy;  // the counter started again
    key.power = float(double(used) / 1e6 / elapsed);
    key.bytes = floatBytes(key.power);
    key.lastEnergy = energy;
    key.lastTime = now;
}

SMCStatus EmulatedSMCBackend::call(const SMCParamStruct& in, SMCParamStruct& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = SMCParamStruct{};
    if (!open_) return kSMCReturnNotFound;
    out.key = in.key;
    out.data8 = in.data8;
    if (in.data8 == kSMCGetKeyFromIndex) {
        if (in.data32 >= keys_.size()) {
            out.result = kSMCKeyNotFound;
            return kSMCReturnSuccess;
        }
        const std::string& name = keys_[in.data32].name;
        out.key = packKey(name.c_str(), name.size());
        return kSMCReturnSuccess;
    }
    auto found = indexOf_.find(in.key);
    if (in.data8 != kSMCGetKeyInfo && in.data8 != kSMCReadKey) return kSMCReturnUnsupported;
    if (found == indexOf_.end()) {
        out.result = kSMCKeyNotFound;
        return kSMCReturnSuccess;
    }
    Key& key = keys_[found->second];
    if (in.data8 == kSMCGetKeyInfo) {
        out.keyInfo.dataSize = uint32_t(std::max(key.bytes.size(), absent(key.kind).size()));
        out.keyInfo.dataType = key.type;
        return kSMCReturnSuccess;
    }
    read(key);
    std::memcpy(out.bytes, key.bytes.data(), std::min(key.bytes.size(), sizeof out.bytes));
    return kSMCReturnSuccess;
}

}  // namespace telvo::smc
