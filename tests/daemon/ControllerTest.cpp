// The controller's update loop and process-list requests on the virtual clock, the server
// manager's registry, the passcode throttle, and the shutdown flush.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DaemonFixture.h"
#include "FakeCollector.h"
#include "collectors/framework/HistoryAccess.h"
#include "daemon/Controller.h"
#include "daemon/ServerManager.h"
#include "daemon/TVSPreferences.h"
#include "history/HistoryDatabaseController.h"
#include "platform/dispatch/MainLoop.h"
#include "platform/fs/Root.h"
#include "platform/time/Clock.h"
#include "support/CommandOutput.h"

using namespace telvo;
using telvo::testing::FakeCollector;

namespace {

class ControllerTest : public telvo::testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        // The virtual clock starts at this second for every test here, and TearDown goes back to
        // the real clock once the base fixture has torn down.
        platform::Clock::useVirtual(1'800'000'000);
        DaemonCollectors c;
        c.processes = processes_ = std::make_shared<FakeCollector>("processes");
        // The process mask lives in mask_, so tests can set it and read it directly while the
        // controller reads and writes it through these two functions.
        c.processUpdateMask = [this] { return mask_; };
        c.setProcessUpdateMask = [this](uint64_t m) { mask_ = m; };
        c.updateProcesses = [this] {
            // A pass is recorded only while the fake collector is enabled, and it records the mask
            // at that moment. So samples_.size() counts the passes that took a list, and each
            // entry shows which lists were taken.
            if (processes_->enabled()) samples_.push_back(mask_);
        };
        Controller::sharedController().setCollectorsForTesting(c);
        // The collector starts disabled, so only a request can enable it.
        processes_->setEnabled(false);
    }
    void TearDown() override {
        DaemonFixture::TearDown();
        platform::Clock::useReal();
    }
    std::shared_ptr<FakeCollector> processes_;
    uint64_t mask_ = 0;
    std::vector<uint64_t> samples_;
};

using ServerManagerTest = telvo::testing::DaemonFixture;

// The first line sqlite3 prints for `sql` on the file, or "" when it printed nothing.
std::string sqliteLine(const std::string& file, const std::string& sql) {
    // The SQL goes inside double quotes, so it must contain none. Because stderr is merged, a
    // failing statement yields its error as the first line rather than "".
    const std::string command = "sqlite3 -cmd '.timeout 30000' '" + file + "' \"" + sql + "\" 2>&1";
    std::string out = telvo::testing::commandOutput(command);
    // When there is no newline, find gives npos and substr keeps the whole text. Empty output
    // stays "".
    out = out.substr(0, out.find('\n'));
    return out;
}

}  // namespace

TEST_F(ControllerTest, AProcessListLivesFifteenSecondsAfterItsLastRequest) {
    Controller& controller = Controller::sharedController();
    controller.processRequest("cpu");
    EXPECT_TRUE(processes_->enabled());
    EXPECT_TRUE(logged("starting processes"));
    controller.update();  // the first pass arms the next ones
    // At 14.5 s after the request, the CPU list (mask bit 1) is still wanted and about one pass
    // per second has run. At 16.5 s it has been dropped, the mask is 0 and the collector is
    // disabled.
    dispatch::MainLoop::runFor(14.5);
    EXPECT_GE(samples_.size(), 14u);
    EXPECT_EQ(mask_, 1u);
    dispatch::MainLoop::runFor(2);
    EXPECT_EQ(mask_, 0u);
    EXPECT_FALSE(processes_->enabled());
    EXPECT_TRUE(logged("removing cpu"));
    EXPECT_TRUE(logged("disabling processes"));
    // This is the count at the moment of disabling. Five more seconds must add nothing.
    size_t taken = samples_.size();
    dispatch::MainLoop::runFor(5);
    EXPECT_EQ(samples_.size(), taken);  // nothing sampled once no list is wanted
}

TEST_F(ControllerTest, RequestPiecesAreComparedExactly) {
    Controller& controller = Controller::sharedController();
    controller.processRequest("cpu,network");
    // Each piece sets its own bit: "cpu" sets 1 and "network" sets 8. Both pieces of one request
    // are stamped with the same time.
    EXPECT_EQ(mask_, 1u | 8u);
    EXPECT_EQ(controller.lastCPUProcessRequest(), controller.lastNetworkProcessRequest());
    mask_ = 0;
    processes_->setEnabled(false);
    // The pieces are compared exactly, so uppercase "CPU" and " memory" (with its leading space)
    // set no bit.
    controller.processRequest("CPU, memory");
    EXPECT_EQ(mask_, 0u);
    EXPECT_TRUE(processes_->enabled());  // enabled all the same; the next pass disables it
    controller.update();
    EXPECT_FALSE(processes_->enabled());
    // An empty request sets nothing and does not enable the collector.
    controller.processRequest("");
    EXPECT_FALSE(processes_->enabled());
}

TEST_F(ControllerTest, PowerListIsSampledWithTheCPUList) {
    mask_ = 16;  // never set by requests, and never dropped by the loop
    processes_->setEnabled(true);
    // A single pass with mask 16 samples once, with 16 | 1 = 17.
    Controller::sharedController().update();
    ASSERT_EQ(samples_.size(), 1u);
    EXPECT_EQ(samples_[0], 17u);  // the CPU list is sampled with it
    EXPECT_EQ(mask_, 16u);        // and the mask restored afterwards
    EXPECT_TRUE(processes_->enabled());
}

TEST_F(ControllerTest, ShutdownFlushWritesTheQueuedRows) {
    const std::string path = Controller::kLocalDatabasePath;
    fs::createDirectories("/Library/Application Support/Telvo Server/databases");
    ASSERT_TRUE(historyaccess::execute(path, "CREATE TABLE samples (v INTEGER)"));
    // The two rows are only queued here. The expected "41,42" shows that finalizeDatabase wrote
    // both, in the order they were queued.
    historyaccess::addWrite(path, "INSERT INTO %@ (v) VALUES (?)", "samples", {Value(41)});
    historyaccess::addWrite(path, "INSERT INTO %@ (v) VALUES (?)", "samples", {Value(42)});
    Controller::sharedController().finalizeDatabase();
    std::string command = "sqlite3 -cmd '.timeout 30000' '" + host(path) + "' 'SELECT group_concat(v) FROM samples'";
    EXPECT_EQ(telvo::testing::commandOutput(command), "41,42\n");
}

TEST_F(ServerManagerTest, PortPreference) {
    struct Case {
        Value stored;
        uint16_t port;
    } cases[] = {{Value(), 5109},      {Value(80), 5109},    {Value(70000), 5109}, {Value(1024), 1024},
                 {Value("6001"), 6001}, {Value("abc"), 5109}, {Value(65535), 65535}};
    for (const auto& c : cases) {
        TVSPreferences::sharedPreferences().setObject(c.stored, "port");
        // The stored value is printed so that a failure names its case.
        EXPECT_EQ(ServerManager::sharedServerManager().port(), c.port) << c.stored.description();
    }
}

TEST_F(ServerManagerTest, AuthorisedDevicesAndTheServerUUID) {
    ServerManager& server = ServerManager::sharedServerManager();
    std::string uuid = TVSPreferences::sharedPreferences().objectForKey("uuid").stringValue();
    ASSERT_EQ(uuid.size(), 36u);
    // The UUID is 36 characters, using only uppercase hex digits and dashes.
    for (char ch : uuid) EXPECT_TRUE(ch == '-' || isdigit(ch) || (ch >= 'A' && ch <= 'F')) << uuid;

    // A device that gives the right passcode again is listed once; another one after it.
    server.addDeviceToAuthorizedList("DEV");
    // A repeat of "DEV" is not listed again and the empty name is not listed at all. The list
    // keeps the order in which devices were first added.
    server.addDeviceToAuthorizedList("DEV");
    server.addDeviceToAuthorizedList("");
    server.addDeviceToAuthorizedList("OTHER");
    server.addDeviceToAuthorizedList("DEV");
    const std::vector<std::string> listed{"DEV", "OTHER"};
    EXPECT_EQ(server.authorizedDevices(), listed);
    Value stored = TVSPreferences::sharedPreferences().arrayForKey("authorized devices");
    ASSERT_EQ(stored.count(), 2u);
    EXPECT_EQ(stored.at(0).stringValue(), "DEV");
    EXPECT_EQ(stored.at(1).stringValue(), "OTHER");
    // What a restart finds in the file.
    telvo::testing::resetDaemonSingletons();
    EXPECT_EQ(ServerManager::sharedServerManager().authorizedDevices(), listed);
    EXPECT_TRUE(ServerManager::sharedServerManager().isDeviceAuthorized("DEV"));
    EXPECT_EQ(TVSPreferences::sharedPreferences().objectForKey("uuid").stringValue(), uuid);  // kept across starts
    ServerManager::sharedServerManager().resetAuthorizedDevices();
    EXPECT_TRUE(logged("Resetting authorizations"));
    EXPECT_FALSE(ServerManager::sharedServerManager().isDeviceAuthorized("DEV"));
    // A reset leaves an empty array under the key rather than removing it.
    EXPECT_EQ(TVSPreferences::sharedPreferences().objectForKey("authorized devices").count(), 0u);
    EXPECT_TRUE(TVSPreferences::sharedPreferences().objectForKey("authorized devices").isArray());
}

// The obsolete long-term sensor tables at start: dropped, then the file vacuumed and the history
// files reopened. A drop that fails (here a table of a module this SQLite lacks) is logged with
// its reason and ends the step: the other table stays, nothing is vacuumed, and the schema is
// not taken as changed.
TEST_F(ControllerTest, ObsoleteSensorTablesAreDroppedAndAFailedDropEndsTheStep) {
    struct Case {
        const char* what;
        bool undroppable;
    } cases[] = {{"both droppable", false}, {"sensoridhistory undroppable", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from fresh singletons and no collectors, so start() does only its
        // database work here.
        telvo::testing::resetDaemonSingletons();
        Controller::sharedController().setCollectorsForTesting(DaemonCollectors{});
        fs::createDirectories("/Library/Application Support/Telvo Server/databases");
        const std::string file = host(Controller::kLongTermDatabasePath);
        // The long-term file is removed so that each case's setup builds it from nothing.
        std::filesystem::remove(file);
        // Pages freed by a delete stay on the free list until a VACUUM.
        std::string setup =
            "CREATE TABLE sensorhistory (v); CREATE TABLE filler (v); "
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
            "INSERT INTO filler SELECT randomblob(500) FROM n; DELETE FROM filler;";
        // In the undroppable case, the row is written straight into sqlite_master as a virtual
        // table of a module that does not exist. Its DROP then fails with "no such module:
        // retiredmodule".
        setup += c.undroppable ? " PRAGMA writable_schema = ON; INSERT INTO sqlite_master (type, name, tbl_name, "
                                 "rootpage, sql) VALUES ('table', 'sensoridhistory', 'sensoridhistory', 0, "
                                 "'CREATE VIRTUAL TABLE sensoridhistory USING retiredmodule(v)');"
                               : " CREATE TABLE sensoridhistory (v);";
        // An empty first line means sqlite3 reported no error for the setup.
        ASSERT_EQ(sqliteLine(file, setup), "");
        // The 2000 deleted 500-byte rows leave free pages. This check proves there is something
        // for a VACUUM to reclaim, so a zero count afterwards shows that one ran.
        ASSERT_NE(sqliteLine(file, "PRAGMA freelist_count"), "0");
        const size_t linesBefore = logMessages().size();

        Controller::sharedController().start();
        std::vector<std::string> lines = logMessages();
        // Lines logged before start() are dropped, so loggedNow sees only this case's start.
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(linesBefore));
        auto loggedNow = [&](const std::string& text) {
            for (const auto& line : lines)
                if (line.find(text) != std::string::npos) return true;
            return false;
        };
        const std::string tables =
            sqliteLine(file, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name LIKE "
                             "'sensor%history' ORDER BY name)");
        if (c.undroppable) {
            EXPECT_TRUE(loggedNow("Unable to drop the obsolete table sensoridhistory")) << ::testing::PrintToString(lines);
            EXPECT_TRUE(loggedNow("no such module: retiredmodule")) << ::testing::PrintToString(lines);
            EXPECT_EQ(tables, "sensorhistory,sensoridhistory") << "nothing dropped after the failure";
            EXPECT_NE(sqliteLine(file, "PRAGMA freelist_count"), "0") << "not vacuumed";
            EXPECT_FALSE(loggedNow("schema changed. reloading databases"));
        } else {
            EXPECT_FALSE(loggedNow("Unable to drop"));
            EXPECT_EQ(tables, "");
            EXPECT_EQ(sqliteLine(file, "PRAGMA freelist_count"), "0") << "vacuumed";
            EXPECT_TRUE(loggedNow("schema changed. reloading databases"));
        }
    }
}
