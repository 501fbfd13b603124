#pragma once
// The SMC of a machine without applesmc: an emulation whose keys are the machine's
// hardware-monitoring readings (EmulatedSMCKeys), answering commands 9, 5 and 8 as an SMC does.
// Besides the readings it holds "#KEY" (the key count) and "FNum" (the fan count). Each
// reading's attribute is opened once and read again on each command 5; a read that fails
// answers the absent value (-1, a fan 0), as a failed SMC read does, and the attribute is
// opened again by its path at the next read, so a chip that comes back at the same place is
// read again; what is opened there is served only while the folder holds the key's own source
// (a zone's type and device, a chip's name and device path), never another chip or zone that
// the kernel gave the number meanwhile. A key whose folder still holds its source stays there,
// whatever comes or goes beside it; a key whose source went is given, by a search, a source of
// its identity that no key holds, and reads absent until there is one (twins are never shared).
// Searches run on a queue of the backend's own when the kernel announces a hwmon, thermal or
// powercap device (or after lost events or a change of the mount table), and again a few
// seconds later, for a source whose identity is completed after its event (a zone's device
// link made after the zone): until then it may be missing, or look like a twin of another
// key's source and be read under that key, which the searches that follow take from it.
// A zone planned before the kernel linked its device is known by its type alone until a check
// (a reopened attribute's, or a search's) finds the link in the folder it was planned in, still
// the folder planned and not one made anew at its path: that check records the device, so the
// key goes on serving its own zone, and from then on a zone linked to another device is not its.
// RAPL keys answer the power over the last interval of at least kMinimumInterval seconds of the
// process clock, the counter's wrap accounted for. Open answers kSMCReturnNotFound when the
// machine has no such readings. The keys themselves are planned once, at open.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/diskarb/DeviceEventMonitor.h"
#include "platform/smc/EmulatedSMCKeys.h"
#include "platform/smc/KeptAttribute.h"
#include "platform/smc/SMCBackend.h"

namespace telvo::smc {

class EmulatedSMCBackend : public SMCBackend, public std::enable_shared_from_this<EmulatedSMCBackend> {
public:
    // Shortest interval a power is measured over; reads closer together answer the last one.
    static constexpr double kMinimumInterval = 0.5;

    // The machine under `sysRoot` (the registry's sysfs root when empty).
    explicit EmulatedSMCBackend(std::string sysRoot = "");
    ~EmulatedSMCBackend() override;

    SMCStatus open() override;
    void close() override;
    SMCStatus call(const SMCParamStruct& in, SMCParamStruct& out) override;

    // The keys in index order (after open).
    std::vector<std::string> keyNames() const;
    // Looks for the keys' chips and zones where they are now (what a device event starts);
    // true when every key's source was found.
    bool followSources();
    // After an event's search, the searches that follow it, this many seconds apart (on the
    // process clock), each twice as long after the one before.
    static constexpr double kFollowUpDelay = 1.0;
    static constexpr int kFollowUps = 3;
    // Tests: returns once the searches that device events started have run.
    void waitForSearchesForTesting();

private:
    struct Key {
        std::string name;
        EmulatedSMCKey::Kind kind = EmulatedSMCKey::Kind::text;
        uint32_t type = 0;
        std::vector<uint8_t> bytes;  // fixed keys; the last answer of readings
        KeptAttribute attribute;
        size_t source = kNoSource;  // index in sources_
        std::string file;
        // Energy counters.
        uint64_t range = 0;
        uint64_t lastEnergy = 0;
        double lastTime = 0;
        bool haveEnergy = false;
        float power = 0;
    };
    // What a source is known by, shared by its keys' attribute checks and the searches.
    class SourceIdentity;
    // A chip or zone as the keys read it: its identity, and the folder its keys are read in
    // now (the one they were planned on, or the one a search gave them).
    struct Source {
        std::shared_ptr<SourceIdentity> identity;
        std::string folder;
    };
    // A reading's attribute in its source's folder, served only while the folder holds that
    // source: a zone's or chip's number given to another while it is away leaves its key absent.
    static KeptAttribute sourceAttribute(const std::string& folder, const std::string& file,
                                         const std::shared_ptr<SourceIdentity>& identity);
    static constexpr size_t kNoSource = size_t(-1);

    void addFixed(const std::string& name, const char* type, std::vector<uint8_t> bytes);
    void read(Key& key);
    void readEnergy(Key& key);

    struct Follower;
    void watchDevices();
    void stopWatching();

    std::string sysRoot_;
    std::mutex watchMutex_;
    std::shared_ptr<Follower> follower_;
    diskarb::DeviceEventMonitor::Token watch_ = 0;
    mutable std::mutex mutex_;
    std::string root_;  // the tree the keys were planned on
    bool open_ = false;
    std::vector<Key> keys_;
    std::vector<Source> sources_;
    uint64_t plan_ = 0;  // counts the plans made (open, close), so a search never applies to a later one
    std::map<uint32_t, size_t> indexOf_;
};

}  // namespace telvo::smc
