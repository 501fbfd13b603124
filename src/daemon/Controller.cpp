/*
 * Runs the daemon's start-up and its process-list loop. `sharedController` lazily creates the one
 * instance. `prepare` upgrades and verifies the passcode. `start` then opens, cleans and verifies
 * the history files, prepares, loads and starts each collector, and queues `startBlock` on the
 * main queue. `startBlock` starts listening, registers the served collectors and begins `update`,
 * which re-arms itself about once a second. `processRequest` sets mask bits and request times,
 * which `update` expires after `kProcessListLifetime`. `finalizeDatabase` flushes storage at the
 * stop. A generation counter, bumped by `resetForTesting`, makes blocks still queued from an
 * earlier instance return without acting.
 */
#include "daemon/Controller.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "foundation/ControlChannel.h"
#include "foundation/ServerLog.h"
#include "daemon/ReplyCache.h"
#include "daemon/ServerManager.h"
#include "daemon/TVSKeychain.h"
#include "daemon/TVSPreferences.h"
#include "daemon/portmapping/PortMappingManager.h"
#include "history/FMDatabase.h"
#include "history/HistoryDatabaseController.h"
#include "platform/dispatch/Queue.h"
#include "platform/fs/Root.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/time/Clock.h"

namespace telvo {

namespace {

// Guards both the lazy creation in `sharedController` and the teardown in `resetForTesting`.
std::mutex gInstanceMutex;
// The single controller, created on first use and destroyed only by `resetForTesting`.
std::unique_ptr<Controller> gInstance;
// Delayed update passes of a controller that was reset do nothing.
std::atomic<uint64_t> gGeneration{0};

// `absent` covers a null item, a null database handle and a missing table alike; only `failed`
// stops the drop loop in `start`.
enum class Drop { absent, dropped, failed };

// A failed drop is logged with the database's reason.
Drop dropTableIfPresent(const HistoryDatabaseItemPtr& item, const char* table) {
    // Stays `absent` unless the block finds the table and tries the drop.
    Drop outcome = Drop::absent;
    if (!item) return outcome;
    item->queryDatabase([&](const FMDatabasePtr& db) {
        if (!db || !db->tableExists(table)) return;
        // The table name is concatenated into the SQL unquoted; the only callers pass fixed
        // literals.
        if (db->executeUpdate(std::string("DROP TABLE ") + table)) {
            outcome = Drop::dropped;
            return;
        }
        outcome = Drop::failed;
        DLog("Unable to drop the obsolete table %@ of %@: %@ (%i)", std::string(table), item->path(),
             db->lastErrorMessage(), db->lastErrorCode());
    });
    return outcome;
}

// False when the item, the handle or the database's own validity check is missing or fails.
// `start` then deletes the file and creates it anew.
bool isValid(const std::string& path) {
    HistoryDatabaseItemPtr item = databaseItemWithPath(path);
    bool valid = false;
    if (item) item->queryDatabase([&](const FMDatabasePtr& db) { valid = db && db->isDatabaseValid(); });
    return valid;
}

}  // namespace

// The constructor is private, so the instance is made with `new` here; `make_unique` could not
// reach it.
Controller& Controller::sharedController() {
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance) gInstance.reset(new Controller());
    return *gInstance;
}

// The generation is bumped before the instance goes, so every `start` and `update` block already
// queued compares unequal and does nothing.
void Controller::resetForTesting() {
    std::lock_guard lock(gInstanceMutex);
    ++gGeneration;
    gInstance.reset();
}

// The flag stops `start` from replacing these collectors with the build's own.
void Controller::setCollectorsForTesting(DaemonCollectors collectors) {
    collectors_ = std::move(collectors);
    collectorsGiven_ = true;
}

void Controller::prepare() {
    DLog("Telvo Server Daemon version %.2f (%i)", 3.03, 270);
    TVSKeychain::sharedKeychain();
    TVSPreferences& preferences = TVSPreferences::sharedPreferences();
    // A null value means the upgrade never ran in this preferences store; setting the key
    // afterwards makes it run once only.
    if (preferences.objectForKey("Upgrade-2.3").isNull()) {
        preferences.upgradePasscode();
        preferences.setObject(Value(true), "Upgrade-2.3");
    }
    // Unlike the upgrade, verification runs on every `prepare`.
    preferences.verifyPasscode();
}

void Controller::start() {
    // A reference, so the collectors made below are stored in `collectors_` and seen by
    // `startBlock` and `update`.
    DaemonCollectors& c = collectors_;
    // 1. The network collector comes first of all, then the server manager.
    if (!collectorsGiven_) c = makeDaemonCollectors();
    ServerManager::sharedServerManager();

    // 2. History files.
    DLog("loading databases");
    // The installation makes this folder; a fresh root has none yet.
    fs::createDirectories("/Library/Application Support/Telvo Server/databases", 0755);
    HistoryDatabaseController& files = HistoryDatabaseController::sharedHistoryDatabaseController();
    // Opens `local.db` (creating it when absent); the long-term item fetched next is the one the
    // drops run on.
    databaseWithPath(std::string(kLocalDatabasePath));
    HistoryDatabaseItemPtr longTerm = databaseItemWithPath(std::string(kLongTermDatabasePath));

    // 3. Obsolete long-term sensor tables.
    // A drop that fails ends the step: no further drop and no VACUUM; the schema changed only
    // when a table is gone.
    bool schemaChanged = false;
    bool failed = false;
    // The older table name is dropped first. If it fails, the second table is left in place.
    for (const char* table : {"sensoridhistory", "sensorhistory"}) {
        const Drop outcome = dropTableIfPresent(longTerm, table);
        if (outcome == Drop::dropped) schemaChanged = true;
        if (outcome == Drop::failed) {
            failed = true;
            break;
        }
    }
    // Example: the first table dropped and the second failed leaves `schemaChanged` true but skips
    // VACUUM. The flag still reaches every collector and forces the reopen in step 6.
    if (schemaChanged && !failed) {
        // `longTerm` is non-null here, because `dropped` is only returned for an existing item.
        longTerm->queryDatabase([](const FMDatabasePtr& db) {
            if (db) db->executeUpdate("VACUUM");
        });
    }

    // 4. Integrity.
    DLog("verifying main database");
    if (!isValid(kLocalDatabasePath)) {
        DLog("main database is invalid");
        // The invalid file is deleted, and reopening the path gives an empty history in its place.
        files.deleteDatabase(kLocalDatabasePath);
        databaseWithPath(std::string(kLocalDatabasePath));
    }
    DLog("verifying long database");
    if (!isValid(kLongTermDatabasePath)) {
        DLog("long term database is invalid");
        files.deleteDatabase(kLongTermDatabasePath);
        databaseWithPath(std::string(kLongTermDatabasePath));
    }

    // 5. History tables of each collector.
    DLog("loading stat modules");
    // The schema flag is threaded through every collector: each receives the value so far and
    // returns the new one, so one change anywhere triggers the reopen. A null collector is logged
    // but skips `before` and `after` as well.
    auto prepare = [&](const char* line, const StatCollectorPtr& collector, bool longTermToo,
                       const std::function<void()>& before = nullptr, const std::function<void()>& after = nullptr) {
        DLog("%@", line);
        if (!collector) return;
        collector->setDbpath(kLocalDatabasePath);
        if (longTermToo) collector->setDbpathLong(kLongTermDatabasePath);
        if (before) before();
        schemaChanged = collector->prepareDatabase(schemaChanged);
        if (after) after();
    };
    prepare("preparing cpu", c.cpu, true);
    prepare("preparing load", c.load, true);
    prepare("preparing memory", c.memory, true);
    // Sensors get no long-term path, only `local.db`.
    prepare("preparing sensors", c.sensors, false);
    prepare(
        "preparing network", c.network, true,
        [&] {
            // These hooks run after the collector's paths are set and before its tables are
            // prepared; `after` runs once they exist.
            if (c.setBandwidthDatabasePath) c.setBandwidthDatabasePath(kBandwidthDatabasePath);
            if (c.setBandwidthMonitoringEnabled) c.setBandwidthMonitoringEnabled(true);
        },
        [&] {
            if (c.prepareBandwidthDatabase) c.prepareBandwidthDatabase();
            if (c.prepareBandwidthMonitoring) c.prepareBandwidthMonitoring();
        });
    prepare("preparing disk activity", c.diskActivity, true);
    prepare("preparing disks", c.disks, true);
    prepare("preparing battery", c.battery, true);
    prepare("preparing uptime", c.uptime, true);

    // 6. Reopen after a schema change.
    reopenedDatabases_ = schemaChanged;
    // `reopenedDatabases_` records the decision for tests, whether or not a reopen happens.
    if (schemaChanged) {
        DLog("schema changed. reloading databases");
        files.closeDatabase(kLocalDatabasePath);
        files.closeDatabase(kLongTermDatabasePath);
        databaseWithPath(std::string(kLocalDatabasePath));
        databaseWithPath(std::string(kLongTermDatabasePath));
    }

    // 7. Stored history.
    DLog("finished preparing");
    // Unlike `prepare`, `before` runs even for a null collector, so the sensors hook checks
    // `c.sensors` itself.
    auto load = [&](const char* line, const StatCollectorPtr& collector, const std::function<void()>& before = nullptr) {
        DLog("%@", line);
        if (before) before();
        if (!collector) return;
        collector->loadPreviousSamples();
        collector->fillGaps();
    };
    load("loading cpu", c.cpu);
    load("loading load avg", c.load);
    load("loading memory", c.memory);
    load("loading sensors", c.sensors, [&] {
        if (c.sensors && c.loadSensors) c.loadSensors();
    });
    load("loading network", c.network);
    load("loading disk activity", c.diskActivity);
    load("loading disks", c.disks);
    load("loading battery", c.battery);
    DLog("loading uptime");
    // Uptime skips `loadPreviousSamples` and `fillGaps`; only its own hook runs.
    if (c.loadUptime) c.loadUptime();

    // 8. The remaining collectors exist once makeDaemonCollectors made them.
    DLog("loading raid");
    DLog("loading core storage");
    DLog("loading SoftRAID");
    DLog("loading SMART");
    if (c.loadSMARTDisks) c.loadSMARTDisks();
    DLog("loading server info");

    // 9. Ticks.
    DLog("starting logging");
    // Only these collectors tick; uptime, processes, disk info and core storage are never given
    // `startLogging` here.
    for (const StatCollectorPtr& collector : {c.cpu, c.load, c.memory, c.sensors, c.network, c.diskActivity, c.disks,
                                              c.smart, c.battery, c.raid, c.softRaid})
        if (collector) collector->startLogging();

    // 10. Process lists: shared on request only.
    if (c.processes) {
        if (c.setProcessSharingCounts) c.setProcessSharingCounts(20, 20, 20, 20, 0);
        // Process lists stay off until a client asks for one through `processRequest` or a stat
        // request.
        c.processes->setEnabled(false);
    }
    DLog("finished loading stat modules");

    // 12. The start block is the main queue's first work item.
    uint64_t generation = gGeneration;
    // The generation is captured now: after a reset, the new controller does not receive this old
    // start block.
    dispatch::Queue::main()->async([generation] {
        if (generation == gGeneration) Controller::sharedController().startBlock();
    });
    // 13. There is no window server connection to cut here.
}

void Controller::startBlock() {
    DaemonCollectors& c = collectors_;
    DLog("run databases queues");
    // Only these seven collectors have their database queues run.
    for (const StatCollectorPtr& collector : {c.cpu, c.load, c.memory, c.sensors, c.network, c.diskActivity, c.disks})
        if (collector) collector->runDatabaseQueue();

    DLog("loading disk info");
    if (c.listenForDiskChanges) c.listenForDiskChanges();
    if (c.fetchDiskInfo) c.fetchDiskInfo();

    DLog("opening socket");
    ServerManager& server = ServerManager::sharedServerManager();
    server.startListening();

    // Collectors are appended to the server's list in this order, null ones skipped. The order is
    // the order in which `sendStatResponse` builds reply nodes.
    auto& served = server.statCollectors();
    for (const StatCollectorPtr& collector :
         {c.cpu, c.load, c.memory, c.network, c.disks, c.sensors, c.diskActivity, c.uptime, c.smart, c.diskInfo, c.raid,
          c.coreStorage, c.processes, c.softRaid, c.battery})
        if (collector) served.push_back(collector);

    DLog("starting port mapping");
    PortMappingManager::sharedPortMappingManager().map();

    // The first call arms the loop; every later pass comes from the timer that `update` sets for
    // itself.
    update();
    notify::DistributedNotificationCenter::defaultCenter().postNotification(channel::kBackendReady);
}

void Controller::update() {
    // 1. The next pass first, on the whole second where the collectors tick (at least half a
    // second from now): the process lists then change in the same turn of the main queue as
    // every other sample, and the replies that clients share are made again once a second
    // rather than once after the ticks and once more after this pass.
    uint64_t generation = gGeneration;
    const double now = platform::Clock::now();
    // Example: `now` 100.3 gives `next` 101 (gap 0.7). `now` 100.7 gives 101, but the gap of 0.3
    // is under half a second, so the pass moves to 102 (delay 1.3). `now` exactly 100.0 gives 101.
    double next = std::ceil(now);
    if (next - now < 0.5) next += 1;
    // Armed before the early return, so the loop keeps running even when no process list is
    // wanted.
    dispatch::Queue::main()->after(next - now, [generation] {
        if (generation == gGeneration) Controller::sharedController().update();
    });
    const DaemonCollectors& c = collectors_;
    // Bits 1, 2, 4 and 8 are the cpu, memory, disks and network lists set by `processRequest`.
    uint64_t mask = c.processUpdateMask ? c.processUpdateMask() : 0;
    if (!c.processes || (!c.processes->enabled() && mask == 0)) {
        // Nothing sampled or changed: replies shared by the clients stay as they are.
        ReplyCache::shared().blockChangesNothing();
        return;
    }
    // Keeps the local mask and the collector's mask equal, so the later tests see every bit
    // already removed.
    auto setMask = [&](uint64_t m) {
        mask = m;
        if (c.setProcessUpdateMask) c.setProcessUpdateMask(m);
    };
    if (c.processes->enabled()) {
        struct List {
            uint64_t bit;
            double last;
            const char* line;
        } lists[] = {{1, lastCPUProcessRequest_, "removing cpu"},
                     {2, lastMemoryProcessRequest_, "removing mem"},
                     {4, lastDiskProcessRequest_, "removing disk"},
                     {8, lastNetworkProcessRequest_, "removing net"}};
        for (const auto& list : lists) {
            // Example: a cpu request at 100 with a lifetime of 15 keeps bit 1 until the first pass
            // after 115.
            if ((mask & list.bit) && now > list.last + kProcessListLifetime) {
                setMask(mask & ~list.bit);
                DLog("%@", list.line);
            }
        }
        // When every list has expired, the process collector is switched off until the next
        // request.
        if (mask == 0) {
            DLog("disabling processes");
            c.processes->setEnabled(false);
            setMask(0);
        }
    }
    if (mask > 0) {
        uint64_t remembered = mask;
        // Example: a mask of 16 becomes 17 for the `updateProcesses` call and returns to 16
        // afterwards. The cpu bit is only borrowed while bit 16 is set without it.
        if ((mask & 16) && !(mask & 1)) setMask(remembered + 1);
        if (c.updateProcesses) c.updateProcesses();
        setMask(remembered);
    }
}

// Idempotent: the mask is written and logged only when the bit was missing.
void Controller::addProcessMask(uint64_t bit) {
    const DaemonCollectors& c = collectors_;
    uint64_t mask = c.processUpdateMask ? c.processUpdateMask() : 0;
    if (!(mask & bit)) {
        if (c.setProcessUpdateMask) c.setProcessUpdateMask(mask | bit);
        DLog("adding process mask %li", long(bit));
    }
}

// Names are compared exactly, without trimming, and unknown names are ignored. Example:
// "cpu,disks" sets bits 1 and 4 and stamps both times with the same `now`.
void Controller::processRequest(const std::string& lists) {
    double now = platform::Clock::now();
    size_t start = 0;
    // `<=` lets a trailing comma yield one last empty piece. Example: "cpu," reads "cpu", then ""
    // at index 4, which matches nothing.
    while (start <= lists.size()) {
        size_t comma = lists.find(',', start);
        std::string piece = lists.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (piece == "cpu") {
            addProcessMask(1);
            lastCPUProcessRequest_ = now;
        } else if (piece == "memory") {
            addProcessMask(2);
            lastMemoryProcessRequest_ = now;
        } else if (piece == "disks") {
            addProcessMask(4);
            lastDiskProcessRequest_ = now;
        } else if (piece == "network") {
            addProcessMask(8);
            lastNetworkProcessRequest_ = now;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    const StatCollectorPtr& processes = collectors_.processes;
    // An empty string changes no mask and does not enable the collector.
    if (!lists.empty() && processes && !processes->enabled()) {
        processes->setEnabled(true);
        DLog("starting processes");
    }
}

void Controller::finalizeDatabase() {
    // Every open history file is committed, not local.db alone: the long-term rows queued
    // since the last commit would otherwise be lost at every stop.
    HistoryDatabaseController& files = HistoryDatabaseController::sharedHistoryDatabaseController();
    // Commits every open history file synchronously. On failure, each path's still-queued writes
    // are counted so the loss is logged.
    if (!files.commitAllSync()) {
        // A file that still cannot be written (a full disk) loses what waited: say so.
        for (const std::string& path : files.openPaths()) {
            HistoryDatabaseItemPtr item = databaseItemWithPath(path);
            size_t lost = item ? item->queries().size() : 0;
            if (lost > 0) DLog("%@ cannot be written at the stop; %ld writes are lost", path, long(lost));
        }
    }
    // Bandwidth totals are saved after the history commit, whether or not it succeeded.
    if (collectors_.saveBandwidth) collectors_.saveBandwidth();
    // Settings and passwords whose last write failed get their last chance.
    if (!TVSPreferences::sharedPreferences().flush())
        DLog("Preferences file %@ cannot be written at the stop; the last changes are lost", TVSPreferences::kPath);
    if (!TVSKeychain::sharedKeychain().flushPendingWrites())
        DLog("Keychain %@ cannot be written at the stop; the values kept in memory are lost", TVSKeychain::kKeychainPath);
}

}  // namespace telvo
