// DNS-SD publication through a private avahi-daemon on the loopback interface only: the facts
// of the TXT record read from a fixture root, and publication through Avahi's life (Avahi or
// the bus coming after the start, restarting, a name held by another service), in this process
// and through the running daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DaemonFixture.h"
#include "DaemonProgramFixture.h"
#include "PrivateAvahi.h"
#include "daemon/BonjourManager.h"
#include "daemon/TVSPreferences.h"
#include "net/dnssd/NetService.h"
#include "platform/netstate/DynamicStore.h"
#include "platform/netstate/FixtureSource.h"
#include "platform/registry/Registry.h"
#include "platform/registry/SysfsRegistry.h"
#include "platform/values/PropertyList.h"
#include "platforms/PlatformController.h"
#include "support/TimeLimit.h"

using namespace telvo;
using telvo::testing::PrivateAvahi;

namespace {

constexpr double kBrowsableWithin = 10;  // seconds after Avahi is up

// A private root with the machine's facts as files: "/etc/machine-info", a sysfs tree with the
// DMI product name, and the network state.
class BonjourTest : public telvo::testing::DaemonFixture {
protected:
    // DaemonFixture::SetUp runs first because sys_ is built from its root_. The sysfs root is
    // pointed at the fixture tree before Registry and PlatformController are reset, so whatever
    // they build next reads that tree and not a previous test's. DynamicStore is then given
    // network_, so network facts come only from what each test sets on it.
    void SetUp() override {
        DaemonFixture::SetUp();
        sys_ = root_ + "/sys";
        registry::setSysfsRootForTesting(sys_);
        registry::Registry::resetForTesting();
        PlatformController::resetForTesting();
        network_ = std::make_shared<netstate::FixtureSource>();
        netstate::DynamicStore::setSourceForTesting(network_);
    }
    // The singletons are reset before the sysfs root goes back to the empty string, and
    // DaemonFixture tears down last because the paths above live under its root_.
    void TearDown() override {
        BonjourManager::resetForTesting();
        PlatformController::resetForTesting();
        registry::Registry::resetForTesting();
        registry::setSysfsRootForTesting("");
        DaemonFixture::TearDown();
    }
    // std::ofstream truncates by default, so each call replaces the whole file. Keys from an
    // earlier call do not survive.
    void writeMachineInfo(const std::string& text) {
        std::filesystem::create_directories(root_ + "/etc");
        std::ofstream(root_ + "/etc/machine-info") << text;
    }
    // Binary mode writes the bytes unchanged. That lets a test put spaces and a newline around the
    // name, as FactsAreRead... does.
    void writeProductName(const std::string& bytes) {
        std::filesystem::create_directories(sys_ + "/class/dmi/id");
        std::ofstream(sys_ + "/class/dmi/id/product_name", std::ios::binary) << bytes;
    }
    // A laptop named "Studio" whose primary address is 10.0.1.5.
    void writeMachine() {
        writeMachineInfo("PRETTY_HOSTNAME=Studio\nICON_NAME=computer-laptop\n");
        writeProductName("MacBookAir6,2\n");
        network_->setNetwork("10.0.1.1", "en0", {"10.0.1.5", "10.0.1.6"}, {"255.255.255.0", "255.255.255.0"});
    }
    // rfind(prefix, 0) can only match at position 0, so a message counts only when it starts with
    // the prefix. The bool adds as 0 or 1.
    int loggedCount(const std::string& prefix) const {
        int n = 0;
        for (const auto& m : logMessages()) n += m.rfind(prefix, 0) == 0;
        return n;
    }
    // Polls every 20 ms on the steady clock, so it is not affected by changes to the wall clock.
    // It returns false only once the deadline has passed without the message.
    bool waitForLog(const std::string& message, double seconds = 30) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!logged(message)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Always root_ + "/sys"; the tests write the DMI product name below it.
    std::string sys_;
    // Kept here so a test can change the network after SetUp, because DynamicStore answers from
    // this same source.
    std::shared_ptr<netstate::FixtureSource> network_;
};

// Browses until the instance shows; the seconds it took (or a value above the limit).
double secondsUntilBrowsable(const PrivateAvahi& avahi, const std::string& name, std::string* line) {
    // The elapsed time is measured around the blocking browse. When the browse times out, the line
    // is empty and the time is about kBrowsableWithin, so callers judge by the line.
    const auto start = std::chrono::steady_clock::now();
    *line = avahi.browse(name, kBrowsableWithin);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the instance is no longer listed within `seconds`.
bool goneWithin(const PrivateAvahi& avahi, const std::string& name, double seconds) {
    // The do-while browses at least once, even for zero seconds. The loop has no sleep, so each
    // zero-limit browse paces it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        if (avahi.browse(name, 0).empty()) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Names of this process's own: the avahi-daemons of tests that run at the same time all answer
// on lo and see each other's services.
std::string ownName(const char* prefix) {
    // %012X gives twelve zero-padded upper-case hex digits; for example pid 4660 gives
    // "000000001234". An unsigned pid never needs more than twelve digits, so it fits the 16-byte
    // buffer with its NUL.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%012X", unsigned(getpid()));
    return prefix + std::string(suffix);
}
// A 24-character prefix plus 12 digits makes a 36-character, UUID-shaped name that differs per
// process.
const std::string kUuid = ownName("7A1F0C9E-1111-4222-8333-");
// The exact line logged when publishing cannot reach Avahi or the bus. Tests wait for it so that
// Avahi is started only after a failed first try.
const std::string kNotRunning =
    "Unable to publish bonjour service: Error Domain=NSNetServicesErrorDomain Code=-26 \"Daemon not running\"";

}  // namespace

TEST(BonjourNameTest, DisplayNameFromComputerNameModelAndAddress) {
    struct Case {
        std::optional<std::string> computer;
        std::string model;
        std::optional<std::string> address;
        std::string expected;
    } cases[] = {
        {"Studio", "iMac11,3", "10.0.1.5", "Studio"},
        {"", "MacBookAir6,2", "10.0.1.5", "MacBook Air - 10.0.1.5"},
        {std::nullopt, "MacBookAir6,2", std::nullopt, "MacBook Air"},
        {std::nullopt, "MacBookPro11,3", std::nullopt, "MacBook Pro"},
        {std::nullopt, "MacBook8,1", std::nullopt, "MacBook"},
        {std::nullopt, "RackMac3,1", std::nullopt, "Xserve"},
        {std::nullopt, "Standard PC", "192.168.1.2", "192.168.1.2"},
        {std::nullopt, "Standard PC", std::nullopt, "Unknown Mac"},
        {std::nullopt, "", std::nullopt, "Unknown Mac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BonjourManager::displayName(c.computer, c.model, c.address), c.expected) << c.model;
}

// The # line is skipped. The double-quoted value loses its quotes and its backslash escapes,
// giving Anna's "Mac" for $5.
TEST_F(BonjourTest, FactsAreReadFromTheMachineInfoTheRegistryAndTheNetworkState) {
    BonjourManager& manager = BonjourManager::sharedBonjourManager();
    // As systemd-hostnamed writes a name that needs quoting.
    writeMachineInfo("# written by hostnamed\nPRETTY_HOSTNAME=\"Anna's \\\"Mac\\\" for \\$5\"\nCHASSIS=laptop\n");
    // The surrounding spaces and newline are trimmed from the product name.
    writeProductName("  MacBookAir6,2 \n");
    network_->setNetwork("10.0.1.1", "en0", {"10.0.1.5", "10.0.1.6"}, {"255.255.255.0", "255.255.255.0"});
    EXPECT_EQ(manager.computerName(), std::optional<std::string>("Anna's \"Mac\" for $5"));
    EXPECT_EQ(manager.machineType(), "MacBookAir6,2");
    EXPECT_EQ(manager.ipAddress(), std::optional<std::string>("10.0.1.5"));

    // The model is the registry's reading once the registry is made, as the server details'.
    PlatformController::currentPlatform();
    ASSERT_NE(PlatformController::sharedPlatformController(), nullptr);
    // machineType must equal the model that the registry-backed controller reports.
    EXPECT_EQ(PlatformController::sharedPlatformController()->modelIdentifier(), std::optional<std::string>(manager.machineType()));

    // Missing facts.
    network_->setNetwork("10.0.1.1", "wlan0", {}, {});
    // A primary interface with an empty address list gives no address, not an empty string.
    EXPECT_EQ(manager.ipAddress(), std::nullopt) << "a primary interface without an address";
    network_->removeValue(netstate::DynamicStore::kGlobalIPv4Key);
    EXPECT_EQ(manager.ipAddress(), std::nullopt) << "no primary interface";
    // The controller is reset before the file goes, so machineType is not answered from the
    // controller made above. Without the file it is "", not nullopt.
    PlatformController::resetForTesting();
    std::filesystem::remove(sys_ + "/class/dmi/id/product_name");
    EXPECT_EQ(manager.machineType(), "");
}

TEST_F(BonjourTest, WithoutAPrettyNameTheHostNameElseTheModelAndAddress) {
    writeMachine();
    // An empty PRETTY_HOSTNAME counts as no pretty name.
    writeMachineInfo("PRETTY_HOSTNAME=\nICON_NAME=computer-laptop\n");
    // The host name is the kernel's: changed in a UTS namespace of a child of its own, which
    // answers with the "name" of the TXT record it would publish (no bus: publication waits).
    auto nameInChild = [&](const char* hostName) -> std::string {
        // The child writes its answer into this pipe. If the pipe cannot be made, a marker string
        // is returned that no expectation matches.
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return "<pipe>";
        pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            // The bus address points at a socket that does not exist. Publication therefore waits,
            // but the service and its TXT record are still held and can be read.
            setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ + "/no-bus").c_str(), 1);
            // A new UTS namespace keeps sethostname to this child. Exit code 2 shows up in the
            // parent as "<child failed 512>".
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(hostName, strlen(hostName)) != 0) _exit(2);
            BonjourManager& manager = BonjourManager::sharedBonjourManager();
            manager.startBonjourWithPort(5109, kUuid);
            std::string name = manager.service()
                                   ? dnssd::NetService::dictionaryFromTXTRecordData(manager.service()->TXTRecordData())["name"]
                                   : "<not held>";
            manager.stopBonjour();
            (void)!write(pipeFds[1], name.data(), name.size());
            // _exit skips the atexit handlers and static destructors of the forked copy of the
            // test process.
            _exit(0);
        }
        // The parent closes its write end, so reading sees end-of-file once the child exits.
        close(pipeFds[1]);
        telvo::testing::CommandRun ran =
            telvo::testing::finishChild(child, pipeFds[0], telvo::testing::kCommandLimit, "the child that publishes in a UTS namespace");
        const std::string out = ran.output;
        // A cut-off child becomes status -1. WIFEXITED(-1) is false, so it reports as "<child
        // failed -1>".
        const int status = ran.cutOff ? -1 : ran.status;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed " + std::to_string(status) + ">";
        return out;
    };
    // The check comes after the lambda is defined but before any call, so no child is forked
    // without root.
    if (geteuid() != 0) GTEST_SKIP() << "setting the host name in a UTS namespace needs root";
    EXPECT_EQ(nameInChild("studio-host"), "studio-host");
    // An empty host name falls through to the model and address, as displayName does with no
    // computer name.
    EXPECT_EQ(nameInChild(""), "MacBook Air - 10.0.1.5");
    std::filesystem::remove(root_ + "/etc/machine-info");
    // With machine-info gone entirely, the kernel host name is still used.
    EXPECT_EQ(nameInChild("other-host"), "other-host");
}

TEST_F(BonjourTest, PublishedOnceAvahiComesUpAfterTheStartAndAgainAfterEachRestart) {
    PrivateAvahi avahi;
    std::string error;
    // Only the bus is started, so the first publish finds the bus but no Avahi.
    ASSERT_TRUE(avahi.startBus(&error)) << "cannot start a private D-Bus system bus: " << error;
    writeMachine();
    BonjourManager& manager = BonjourManager::sharedBonjourManager();
    manager.startBonjourWithPort(5109, kUuid);
    ASSERT_NE(manager.service(), nullptr) << "the service is held while Avahi is not there";
    EXPECT_TRUE(waitForLog(kNotRunning)) << ::testing::PrintToString(logMessages());
    // A start while already started is ignored: the port stays 5109 and the uuid is not replaced.
    manager.startBonjourWithPort(6000, "OTHER");  // a second start changes nothing
    EXPECT_EQ(manager.service()->port(), 5109);

    ASSERT_TRUE(avahi.startAvahi(&error)) << "cannot start avahi-daemon: " << error;
    std::string line;
    double took = secondsUntilBrowsable(avahi, kUuid, &line);
    ASSERT_FALSE(line.empty()) << "not browsable within " << kBrowsableWithin << " s of Avahi's start; log "
                               << ::testing::PrintToString(logMessages());
    std::printf("browsable %.2f s after Avahi came up\n", took);
    // avahi-browse -p output separates fields with ';' and quotes each TXT entry. That is why the
    // checks look for ";5109;" and "\"name=Studio\"".
    EXPECT_NE(line.find(";_telvoserver._tcp;local;"), std::string::npos) << line;
    EXPECT_NE(line.find(";5109;"), std::string::npos) << line;
    EXPECT_NE(line.find("\"name=Studio\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"model=MacBookAir6,2\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"platform=7\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"protocol=3\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"time="), std::string::npos) << line;
    EXPECT_TRUE(waitForLog("bonjour service " + kUuid + " published on port 5109"));

    for (int restart = 1; restart <= 2; ++restart) {
        avahi.stopAvahi();
        ASSERT_TRUE(avahi.startAvahi(&error)) << "cannot start avahi-daemon again: " << error;
        took = secondsUntilBrowsable(avahi, kUuid, &line);
        ASSERT_FALSE(line.empty()) << "not browsable within " << kBrowsableWithin << " s of Avahi's restart "
                                   << restart << "; log " << ::testing::PrintToString(logMessages());
        std::printf("browsable %.2f s after Avahi's restart %d\n", took, restart);
        EXPECT_NE(line.find(";5109;"), std::string::npos) << line;
    }
    // Each loss and return is logged once: no line per retry.
    const auto published = [&] { return loggedCount("bonjour service " + kUuid + " published"); };
    // Waits up to 500 × 20 ms = 10 s for three lines: the first publish plus one per restart.
    for (int i = 0; i < 500 && published() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(published(), 3) << ::testing::PrintToString(logMessages());
    // Three losses: the first not-running failure plus one per Avahi stop. Retries in between add
    // no lines.
    EXPECT_EQ(loggedCount("Unable to publish bonjour service"), 3) << ::testing::PrintToString(logMessages());

    // A port change is a stop and a start: published again on the new port.
    manager.stopBonjour();
    manager.startBonjourWithPort(6001, kUuid);
    line.clear();
    // int(kBrowsableWithin) is 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(int(kBrowsableWithin));
    // Any listed line is not enough: the loop waits until the listing shows the new port, 6001.
    while (line.find(";6001;") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        line = avahi.browse(kUuid, 0);
    EXPECT_NE(line.find(";6001;"), std::string::npos) << "not republished on the new port: " << line;
    // Turned off: withdrawn.
    manager.stopBonjour();
    EXPECT_EQ(manager.service(), nullptr);
    // As long as a browse may take on a loaded machine (one was seen to hang until its time
    // limit here under the sanitizers): what is tested is that the service goes, not how fast.
    EXPECT_TRUE(goneWithin(avahi, kUuid, 40)) << "still listed after the stop: " << avahi.browse(kUuid, 0);
}

TEST_F(BonjourTest, PublishedOnceTheBusAndAvahiComeUpAndAgainAfterTheBusRestarts) {
    PrivateAvahi avahi;
    // Only the address is fixed, so the first publish finds no bus at all.
    avahi.prepare();  // the bus's address, nothing listening on it yet
    writeMachine();
    BonjourManager& manager = BonjourManager::sharedBonjourManager();
    manager.startBonjourWithPort(5109, kUuid);
    ASSERT_NE(manager.service(), nullptr) << "the service is held while the bus is not there";
    EXPECT_TRUE(waitForLog(kNotRunning)) << ::testing::PrintToString(logMessages());

    for (int round = 0; round < 2; ++round) {
        std::string error;
        ASSERT_TRUE(avahi.start(&error)) << "cannot start a private bus and avahi-daemon: " << error;
        std::string line;
        double took = secondsUntilBrowsable(avahi, kUuid, &line);
        ASSERT_FALSE(line.empty()) << "not browsable within " << kBrowsableWithin << " s of the bus and Avahi, round "
                                   << round << "; log " << ::testing::PrintToString(logMessages());
        std::printf("browsable %.2f s after the bus and Avahi came up (round %d)\n", took, round);
        // The bus is stopped after each round, so round 1 starts again from a bus that is away.
        avahi.stopBus();
    }
    // The bus away for a while: the loss is logged, each try to connect again is not.
    EXPECT_LE(loggedCount("Unable to publish bonjour service"), 3) << ::testing::PrintToString(logMessages());
    manager.stopBonjour();
}

TEST_F(BonjourTest, TurnedOffWhileWaitingForAvahiIsNeverPublished) {
    PrivateAvahi avahi;
    std::string error;
    ASSERT_TRUE(avahi.startBus(&error)) << "cannot start a private D-Bus system bus: " << error;
    writeMachine();
    BonjourManager& manager = BonjourManager::sharedBonjourManager();
    manager.startBonjourWithPort(5109, kUuid);
    // Waiting for the failure first ensures the stop happens while the manager is waiting for
    // Avahi.
    ASSERT_TRUE(waitForLog(kNotRunning));
    manager.stopBonjour();
    EXPECT_TRUE(logged("stopping bonjour"));
    EXPECT_EQ(manager.service(), nullptr);

    ASSERT_TRUE(avahi.startAvahi(&error)) << "cannot start avahi-daemon: " << error;
    // A service published after Avahi came up is seen: ours, withdrawn before, is not.
    dnssd::NetService sentinel("local.", "_telvoserver._tcp.", ownName("sentinel-"), 5110);
    ASSERT_TRUE(sentinel.publish());
    std::string line;
    secondsUntilBrowsable(avahi, sentinel.name(), &line);
    ASSERT_FALSE(line.empty()) << "the sentinel service was not found";
    EXPECT_EQ(avahi.browse(kUuid, 0), "");
    sentinel.stop();
    // The prefix only matches at the start, so the "Unable to publish bonjour service" lines do
    // not count here; only "bonjour service ..." lines would.
    EXPECT_EQ(loggedCount("bonjour service"), 0);
}

namespace {

// The rename callback may run on another thread, so names is filled and read under the same mutex.
struct RenameRecorder : dnssd::NetServiceDelegate {
    std::mutex mutex;
    std::vector<std::string> names;
    void netServiceDidChangeName(dnssd::NetService&, const std::string& newName) override {
        std::lock_guard lock(mutex);
        names.push_back(newName);
    }
};

}  // namespace

TEST_F(BonjourTest, ANameInUseIsPublishedUnderAvahisAlternativeName) {
    PrivateAvahi avahi;
    std::string error;
    ASSERT_TRUE(avahi.start(&error)) << "cannot start a private D-Bus system bus and avahi-daemon: " << error;
    const std::string name = ownName("Telvo-");
    dnssd::NetService first("local.", "_telvoserver._tcp.", name, 5109);
    ASSERT_TRUE(first.publish());
    std::string line;
    secondsUntilBrowsable(avahi, name, &line);
    ASSERT_FALSE(line.empty());

    RenameRecorder recorder;
    dnssd::NetService second("local.", "_telvoserver._tcp.", name, 5110);
    second.setDelegate(&recorder);
    ASSERT_TRUE(second.publish());
    // avahi-browse writes a space as "\032" and "#" as "\035".
    secondsUntilBrowsable(avahi, name + "\\032\\0352", &line);
    ASSERT_FALSE(line.empty()) << "the second service was not published under its alternative name: its name " << second.name()
                               << ", listed " << avahi.run("avahi-browse -rpt _telvoserver._tcp 2>&1");
    EXPECT_NE(line.find(";5110;"), std::string::npos) << line;
    EXPECT_EQ(second.name(), name + " #2");
    {
        std::lock_guard lock(recorder.mutex);
        // The delegate hears of exactly one rename, to the same name that second.name() reports.
        EXPECT_EQ(recorder.names, std::vector<std::string>{name + " #2"});
    }
    // The first service keeps its name on port 5109; only the second is renamed.
    EXPECT_NE(avahi.browse(name, 0).find(";5109;"), std::string::npos) << "the first kept its name";
    second.stop();
    first.stop();
}

namespace {

// The daemon program with DNS-SD on, its bus the private one, its facts from the fixture root.
class BonjourProgramTest : public telvo::testing::DaemonProgramFixture {};

}  // namespace

TEST_F(BonjourProgramTest, TheRunningDaemonPublishesWhenAvahiComesLateAndAfterItsRestart) {
    PrivateAvahi avahi;
    std::string error;
    ASSERT_TRUE(avahi.startBus(&error)) << "cannot start a private D-Bus system bus: " << error;
    // The preferences file the daemon reads at start: its port, DNS-SD on, and the uuid that is
    // browsed for below.
    ValueDictionary prefs{{"port", Value(int(port_))}, {"bonjour enabled", Value(1)}, {"uuid", Value(kUuid)}};
    ASSERT_TRUE(plist::writeFile(Value(prefs), TVSPreferences::kPath));
    std::filesystem::create_directories(root_ + "/etc");
    // The single quotes are stripped when the name is read, as the "name=Lab Mac" check below
    // expects.
    std::ofstream(root_ + "/etc/machine-info") << "PRETTY_HOSTNAME='Lab Mac'\n";
    std::filesystem::create_directories(root_ + "/fixture-sys/class/dmi/id");
    std::ofstream(root_ + "/fixture-sys/class/dmi/id/product_name") << "MacBookPro11,3\n";
    // The daemon is a separate process, so the bus and the sysfs root reach it through its
    // environment, not through the in-process test hooks.
    environment_ = {{"DBUS_SYSTEM_BUS_ADDRESS", avahi.busAddress()}, {registry::kSysfsRootVariable, root_ + "/fixture-sys"}};
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForLog(kNotRunning, 30)) << logText();

    ASSERT_TRUE(avahi.startAvahi(&error)) << "cannot start avahi-daemon: " << error;
    std::string line;
    double took = secondsUntilBrowsable(avahi, kUuid, &line);
    ASSERT_FALSE(line.empty()) << "not browsable within " << kBrowsableWithin << " s of Avahi's start; log " << logText();
    std::printf("the daemon's service browsable %.2f s after Avahi came up\n", took);
    EXPECT_NE(line.find(";" + std::to_string(port_) + ";"), std::string::npos) << line;
    EXPECT_NE(line.find("\"name=Lab Mac\""), std::string::npos) << line;

    // "model" is the server details' model.
    testclient::ProtocolClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", port_, &error)) << error;
    // A hello is answered before client details are sent; the details answer carries the model.
    ASSERT_TRUE(client.send(testclient::ProtocolClient::hello(false)));
    ASSERT_TRUE(client.readAnswer());
    ASSERT_TRUE(client.send(testclient::ProtocolClient::clientDetails("DEVICE-1", "n")));
    auto details = client.readAnswer();
    ASSERT_TRUE(details);
    EXPECT_EQ(details->attributes["model"], "MacBookPro11,3");
    // The TXT record's model must match the model in the details answer.
    EXPECT_NE(line.find("\"model=" + details->attributes["model"] + "\""), std::string::npos) << line;

    avahi.stopAvahi();
    ASSERT_TRUE(avahi.startAvahi(&error)) << "cannot start avahi-daemon again: " << error;
    took = secondsUntilBrowsable(avahi, kUuid, &line);
    ASSERT_FALSE(line.empty()) << "not browsable within " << kBrowsableWithin << " s of Avahi's restart; log " << logText();
    std::printf("the daemon's service browsable %.2f s after Avahi's restart\n", took);
    // After SIGTERM the daemon must exit with status 0.
    EXPECT_EQ(stop(SIGTERM), 0);
}
