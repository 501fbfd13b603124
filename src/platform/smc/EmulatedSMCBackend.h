#pragma once
// The SMC of a machine without applesmc: an emulation whose keys are the machine's
// hardware-monitoring readings (EmulatedSMCKeys), answering commands 9, 5 and 8 as an SMC does.
// Besides the readings it holds "#KEY" (the key count) and "FNum" (the fan count). Each
// reading's attribute is opened once and read again on each command 5; a reading that fails
// for now (EIO, ENODATA) answers the last good one, or the absent value (-1, a fan 0) before
// any. RAPL keys answer the power over the last interval of at least kMinimumInterval seconds
// of the process clock, the counter's wrap accounted for. Open answers kSMCReturnNotFound
// when the machine has no such readings.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/smc/EmulatedSMCKeys.h"
#include "platform/smc/KeptAttribute.h"
#include "platform/smc/SMCBackend.h"

namespace telvo::smc {

class EmulatedSMCBackend : public SMCBackend {
public:
    // Shortest interval a power is measured over; reads closer together answer the last one.
    static constexpr double kMinimumInterval = 0.5;

    // The machine under `sysRoot` (the registry's sysfs root when empty).
    explicit EmulatedSMCBackend(std::string sysRoot = "");

    SMCStatus open() override;
    void close() override;
    SMCStatus call(const SMCParamStruct& in, SMCParamStruct& out) override;

    // The keys in index order (after open).
    std::vector<std::string> keyNames() const;

private:
    struct Key {
        std::string name;
        EmulatedSMCKey::Kind kind = EmulatedSMCKey::Kind::text;
        uint32_t type = 0;
        std::vector<uint8_t> bytes;  // fixed keys; the last good answer of readings
        KeptAttribute attribute;
        // Energy counters.
        uint64_t range = 0;
        uint64_t lastEnergy = 0;
        double lastTime = 0;
        bool haveEnergy = false;
        float power = 0;
    };
    void addFixed(const std::string& name, const char* type, std::vector<uint8_t> bytes);
    void read(Key& key);
    void readEnergy(Key& key);

    std::string sysRoot_;
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<Key> keys_;
    std::map<uint32_t, size_t> indexOf_;
};

}  // namespace telvo::smc
