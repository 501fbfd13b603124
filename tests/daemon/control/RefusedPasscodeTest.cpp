// Passcodes the daemon cannot keep, set through the control service on both routes: an empty
// one, one that would not read back as given, and one the keychain file does not take. Each is
// refused with a log line and an error to the caller, and the passcode in effect stays (a
// client logs in with it).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/Controller.h"
#include "daemon/DaemonFixture.h"
#include "daemon/FakeCollector.h"
#include "daemon/FreePort.h"
#include "daemon/ServerManager.h"
#include "daemon/TVSKeychain.h"
#include "daemon/TVSPreferences.h"
#include "daemon/control/ControlClient.h"
#include "daemon/control/TVSXPCServer.h"
#include "platform/dispatch/MainLoop.h"
#include "ProtocolClient.h"
#include "net/unixsocket/GDUnixSocketFrame.h"
#include "platform/fs/Root.h"
#include "platform/values/PropertyList.h"
#include "platform/xpc/CDXPC.h"
#include "platform/xpc/Connection.h"
#include "support/ReadOnlyBindMount.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace telvo {
namespace {

using testing::LegacyCaller;
using testing::ServiceCaller;

class RefusedPasscodeTest : public testing::DaemonFixture {
protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        port_ = testing::freePort();
        TVSPreferences& preferences = TVSPreferences::sharedPreferences();
        preferences.setInteger(port_, "port");
        preferences.setBool(false, "bonjour enabled");
        DaemonCollectors c;
        c.cpu = std::make_shared<testing::FakeCollector>("cpu");
        c.processes = std::make_shared<testing::FakeCollector>("processes");
        Controller& controller = Controller::sharedController();
        controller.setCollectorsForTesting(c);
        controller.prepare();
        controller.start();
        ASSERT_TRUE(dispatch::MainLoop::runUntil(
            [] { return ServerManager::sharedServerManager().status() == ServerManager::kListening; }, 60));
        ASSERT_EQ(TVSXPCServer::sharedXPCServer().startListener(), nullptr);
        TVSXPCServer::sharedXPCServer().startLegacyServer();
        ASSERT_EQ(preferences.setPasscode("24680"), nullptr);
    }

    int linesContaining(const std::string& text) const {
        int n = 0;
        for (const auto& line : logMessages()) n += line.find(text) != std::string::npos;
        return n;
    }

    // A TLS client from another thread while the main loop serves the daemon side: the
    // answer to logging in with `code` ("0" when authorised).
    std::optional<std::string> logIn(const std::string& device, const std::string& code) {
        std::optional<std::string> answer;
        std::atomic<bool> done{false};
        std::thread thread([&] {
            testclient::ProtocolClient client;
            std::string error;
            if (client.connect("127.0.0.1", port_, &error)) answer = client.logIn(device, code, false, &error);
            done = true;
        });
        dispatch::MainLoop::runUntil([&] { return done.load(); }, 60);
        thread.join();
        return answer;
    }

    // Sets `code` through ServiceProtocol: the error the call's handler was given (null when
    // none), learnt once the passcode read afterwards on the same connection was answered.
    struct Outcome {
        ErrorPtr error;
        std::optional<Value> readBack;
    };
    Outcome setThroughService(ServiceCaller& caller, const std::string& code) {
        struct Told {
            std::mutex mutex;
            ErrorPtr error;
        };
        auto told = std::make_shared<Told>();
        caller.connection()->call("setPasscode:", {Value(code)}, nullptr, [told](const ErrorPtr& error) {
            std::lock_guard<std::mutex> lock(told->mutex);
            told->error = error;
        });
        Outcome outcome;
        outcome.readBack = caller.call("passcode:");
        std::lock_guard<std::mutex> lock(told->mutex);
        outcome.error = told->error;
        return outcome;
    }

    uint16_t port_ = 0;
};

// A client of either route that writes its requests as text of its own, references and bytes
// the library's writer would never make included, and reads the daemon's replies as bytes.
class RawControlClient {
public:
    // `legacy`: the older route's "</term>"-ended frames; else length-prefixed messages.
    RawControlClient(const std::string& path, bool legacy) : legacy_(legacy) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string host = fs::resolve(path);
        host.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~RawControlClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    // Sends a property-list dictionary whose body is `entries` (keys and values as XML text).
    // On the service route the service's first message, once it has admitted this client,
    // holds the value every message must carry back.
    bool send(const std::string& entries) {
        if (!legacy_ && nonce_.empty()) {
            const std::optional<std::string> hello = next();
            const size_t begin = hello ? hello->find("<data>") : std::string::npos;
            const size_t end = hello ? hello->find("</data>") : std::string::npos;
            if (begin == std::string::npos || end == std::string::npos || end < begin) return false;
            nonce_ = hello->substr(begin, end + 7 - begin);
        }
        const std::string carried = legacy_ ? std::string() : "<key>nonce</key>" + nonce_;
        const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + entries +
                                 carried + "</dict></plist>";
        std::string frame;
        if (legacy_) {
            frame = body + kGDUnixSocketTerminator;
        } else {
            const uint32_t n = uint32_t(body.size());
            for (int shift = 24; shift >= 0; shift -= 8) frame += char((n >> shift) & 0xff);
            frame += body;
        }
        return ::write(fd_, frame.data(), frame.size()) == ssize_t(frame.size());
    }
    // The next reply's bytes, read while the main loop serves the daemon side; none within 60 s.
    std::optional<std::string> next() {
        std::optional<std::string> reply;
        dispatch::MainLoop::runUntil(
            [&] {
                char piece[65536];
                ssize_t n;
                while ((n = ::read(fd_, piece, sizeof piece)) > 0) buffer_.append(piece, size_t(n));
                reply = take();
                return reply.has_value() || n == 0;
            },
            60);
        return reply;
    }

private:
    std::optional<std::string> take() {
        if (legacy_) {
            const size_t end = buffer_.find(kGDUnixSocketTerminator);
            if (end == std::string::npos) return std::nullopt;
            std::string body = buffer_.substr(0, end);
            buffer_.erase(0, end + std::strlen(kGDUnixSocketTerminator));
            return body;
        }
        if (buffer_.size() < 4) return std::nullopt;
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data());
        const size_t n = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
        if (buffer_.size() < 4 + n) return std::nullopt;
        std::string body = buffer_.substr(4, n);
        buffer_.erase(0, 4 + n);
        return body;
    }

    int fd_ = -1;
    bool legacy_;
    std::string buffer_;
    std::string nonce_;  // the service's value, as its <data> element
};

// Every string of the value (keys included) is UTF-8 without a zero byte.
bool cleanText(const Value& v) {
    auto clean = [](const std::string& s) { return xpc::isValidUTF8(s) && s.find('\0') == std::string::npos; };
    if (v.isString()) return clean(v.string());
    if (v.isArray()) {
        for (const Value& e : v.array())
            if (!cleanText(e)) return false;
    }
    if (v.isDictionary()) {
        for (const auto& [key, e] : v.dictionary())
            if (!clean(key) || !cleanText(e)) return false;
    }
    return true;
}

// The reply as a dictionary, or null when it is no well-formed property list of clean text.
Value wellFormed(const std::optional<std::string>& reply) {
    if (!reply) return Value();
    ErrorPtr error;
    Value v = plist::parse(*reply, &error);
    if (error || !v.isDictionary() || !xpc::isValidUTF8(*reply) || !cleanText(v)) return Value();
    return v;
}

// Passcodes as a hostile administrator's client writes them: references to a zero or a lone
// surrogate (which the library's writer never makes), bytes that are no UTF-8, and more than
// the daemon keeps. Every one is answered with an error on both routes, the daemon keeps its
// passcode, and every reply is a well-formed property list.
TEST_F(RefusedPasscodeTest, HostilePasscodesAreRefusedOnBothRoutesAndEveryReplyIsWellFormed) {
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"a zero reference", "135&#0;79"},
        {"a hexadecimal zero reference at the end", "13579&#x0;"},
        {"a lone high surrogate", "135&#xD800;79"},
        {"a lone low surrogate", "&#xDFFF;"},
        {"a surrogate pair written as two references", "&#xD83D;&#xDE00;"},
        {"a byte that is no UTF-8", "135\xff" "79"},
        {"1024 bytes", std::string(1024, '7')},
    };
    for (const bool legacy : {false, true}) {
        RawControlClient client(legacy ? TVSXPCServer::kLegacySocketPath
                                       : xpc::Connection::servicePath(TVSXPCServer::kServiceName),
                                legacy);
        ASSERT_TRUE(client.connected()) << (legacy ? "older route" : "service");
        long long id = 1;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(legacy ? "older route: " : "service: ") + c.what);
            if (legacy) {
                ASSERT_TRUE(client.send("<key>key</key><string>setpasscode</string><key>passcode</key><string>" + c.xml +
                                        "</string>"));
            } else {
                ASSERT_TRUE(client.send("<key>type</key><string>call</string><key>op</key><string>setPasscode:</string>"
                                        "<key>args</key><dict><key>count</key><integer>1</integer><key>0</key><string>" +
                                        c.xml + "</string></dict><key>id</key><integer>" + std::to_string(id) +
                                        "</integer><key>told</key><true/>"));
            }
            const std::optional<std::string> reply = client.next();
            const Value answer = wellFormed(reply);
            ASSERT_TRUE(answer.isDictionary()) << (reply ? *reply : std::string("no reply"));
            if (legacy) {
                EXPECT_EQ(answer["key"], Value("setpasscode"));
                EXPECT_FALSE(answer["error"].stringValue().empty()) << *reply;
            } else {
                EXPECT_EQ(answer["type"], Value("error")) << *reply;
                EXPECT_EQ(answer["id"].intValue(), id);
                EXPECT_FALSE(answer["message"].stringValue().empty()) << *reply;
            }
            ++id;
            if (legacy) {
                ASSERT_TRUE(client.send("<key>key</key><string>passcode</string>"));
            } else {
                ASSERT_TRUE(client.send("<key>type</key><string>call</string><key>op</key><string>passcode:</string>"
                                        "<key>args</key><dict><key>count</key><integer>0</integer></dict>"
                                        "<key>id</key><integer>" + std::to_string(id) + "</integer>"));
            }
            const std::optional<std::string> read = client.next();
            const Value readBack = wellFormed(read);
            ASSERT_TRUE(readBack.isDictionary()) << (read ? *read : std::string("no reply"));
            EXPECT_EQ(readBack[legacy ? "passcode" : "value"], Value("24680")) << *read;
            ++id;
            EXPECT_EQ(TVSPreferences::sharedPreferences().passcode(), std::optional<std::string>("24680"));
        }
    }
    // The keychain file holds the passcode it held: a new keychain object reads it back.
    TVSKeychain::resetForTesting();
    EXPECT_EQ(TVSPreferences::sharedPreferences().passcode(), std::optional<std::string>("24680"));
    EXPECT_EQ(logIn("HOSTILE-PASSCODE-DEVICE", "24680"), std::optional<std::string>("0"));
}

TEST_F(RefusedPasscodeTest, AnEmptyOneIsRefusedOnBothRoutesWithALogLineAndAnErrorToTheCaller) {
    // ServiceProtocol: the call's error handler learns of the refusal.
    ServiceCaller caller(TVSXPCServer::kServiceName);
    struct Outcome {
        std::mutex mutex;
        ErrorPtr error;
        bool told = false;
    };
    for (const Value& empty : {Value(""), Value()}) {
        auto outcome = std::make_shared<Outcome>();
        caller.connection()->call("setPasscode:", {empty}, nullptr, [outcome](const ErrorPtr& error) {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->error = error;
            outcome->told = true;
        });
        ASSERT_TRUE(dispatch::MainLoop::runUntil(
            [&] {
                std::lock_guard<std::mutex> lock(outcome->mutex);
                return outcome->told;
            },
            60));
        std::lock_guard<std::mutex> lock(outcome->mutex);
        ASSERT_TRUE(outcome->error);
        EXPECT_EQ(outcome->error->code, xpc::Connection::kReplyInvalid);
        EXPECT_NE(outcome->error->message.find("empty"), std::string::npos) << outcome->error->description();
    }
    EXPECT_EQ(caller.call("passcode:"), std::optional<Value>(Value("24680")));
    EXPECT_EQ(linesContaining("Refused to set an empty passcode"), 2);

    // A passcode that is stored: the error handler does not run, and the call is answered.
    auto stored = std::make_shared<Outcome>();
    caller.connection()->call("setPasscode:", {Value("13579")}, nullptr, [stored](const ErrorPtr& error) {
        std::lock_guard<std::mutex> lock(stored->mutex);
        stored->error = error;
        stored->told = true;
    });
    EXPECT_EQ(caller.call("passcode:"), std::optional<Value>(Value("13579")));
    caller.send("setPasscode:", {Value("24680")});
    EXPECT_EQ(caller.call("passcode:"), std::optional<Value>(Value("24680")));
    {
        std::lock_guard<std::mutex> lock(stored->mutex);
        EXPECT_FALSE(stored->told) << (stored->error ? stored->error->description() : std::string());
    }

    // The older route: the answer carries the error; a missing passcode is refused alike.
    auto legacy = std::make_shared<LegacyCaller>();
    ErrorPtr error;
    ASSERT_TRUE(legacy->connect(TVSXPCServer::kLegacySocketPath, &error)) << error->description();
    for (ValueDictionary fields : {ValueDictionary{{"passcode", Value("")}}, ValueDictionary{}}) {
        auto answer = legacy->ask("setpasscode", fields);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["key"], Value("setpasscode"));
        EXPECT_NE((*answer)["error"].stringValue().find("empty"), std::string::npos) << answer->description();
    }
    EXPECT_EQ(linesContaining("Refused to set an empty passcode"), 4);
    EXPECT_EQ((*legacy->ask("passcode"))["passcode"], Value("24680"));
    // A stored one is answered without an error.
    auto answer = legacy->ask("setpasscode", {{"passcode", Value("97531")}});
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has("error")) << answer->description();
    legacy->ask("setpasscode", {{"passcode", Value("24680")}});
    legacy->close();

    // The daemon's passcode is the one it had: a client logs in with it, not with nothing.
    EXPECT_EQ(logIn("EMPTY-PASSCODE-DEVICE", "24680"), std::optional<std::string>("0"));
    EXPECT_NE(logIn("EMPTY-PASSCODE-OTHER", ""), std::optional<std::string>("0"));
}

// The keychain keeps at most 1023 bytes of a password, up to a zero byte, and reads bytes
// that are not UTF-8 as no password at all. A passcode it would cut is refused whole rather
// than kept cut (a cut inside a character would leave the daemon without a passcode).
TEST_F(RefusedPasscodeTest, OneThatWouldNotReadBackAsGivenIsRefusedAndOneThatFitsIsKeptWhole) {
    const std::string umlaut = "\xc3\xa4";  // two bytes
    const struct {
        const char* what;
        std::string code;
        bool kept;
    } cases[] = {
        {"1023 ASCII bytes", std::string(1023, 'a'), true},
        {"1021 bytes and a two-byte character ending at byte 1023", std::string(1021, 'b') + umlaut, true},
        {"1024 ASCII bytes", std::string(1024, 'c'), false},
        {"a two-byte character straddling byte 1023", std::string(1022, 'd') + umlaut, false},
        {"a four-byte character straddling byte 1023", std::string(1020, 'e') + "\xf0\x9f\x98\x80", false},
        {"3000 bytes", std::string(3000, 'f'), false},
    };
    ServiceCaller caller(TVSXPCServer::kServiceName);
    int refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(TVSPreferences::sharedPreferences().setPasscode("24680"), nullptr);
        Outcome outcome = setThroughService(caller, c.code);
        ASSERT_TRUE(outcome.readBack);
        if (c.kept) {
            EXPECT_FALSE(outcome.error) << outcome.error->description();
            EXPECT_EQ(outcome.readBack->stringValue(), c.code);
            continue;
        }
        ++refusals;
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, xpc::Connection::kReplyInvalid);
        EXPECT_NE(outcome.error->message.find("The passcode cannot be kept"), std::string::npos)
            << outcome.error->description();
        EXPECT_EQ(outcome.readBack, std::optional<Value>(Value("24680"))) << "the passcode in effect stays";
    }
    // Text the transports may not carry as it is, refused by the preferences all the same.
    for (const std::string& code : {std::string("135\0" "79", 6), std::string("13\xff" "579")}) {
        ErrorPtr refused = TVSPreferences::sharedPreferences().setPasscode(code);
        ASSERT_TRUE(refused) << "a zero byte or bytes that are not UTF-8 would not read back";
        EXPECT_EQ(TVSPreferences::sharedPreferences().passcode(), std::optional<std::string>("24680"));
        ++refusals;
    }
    EXPECT_EQ(linesContaining("Refused to set the passcode"), refusals);

    // The older route answers the refusal in "error" alike.
    auto legacy = std::make_shared<LegacyCaller>();
    ErrorPtr error;
    ASSERT_TRUE(legacy->connect(TVSXPCServer::kLegacySocketPath, &error)) << error->description();
    auto answer = legacy->ask("setpasscode", {{"passcode", Value(std::string(1022, 'g') + umlaut)}});
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["error"].stringValue().find("at most 1023"), std::string::npos) << answer->description();
    EXPECT_EQ((*legacy->ask("passcode"))["passcode"], Value("24680"));
    legacy->close();

    // The longest one kept is the one a client logs in with, every byte of it.
    const std::string longest = std::string(1021, 'h') + umlaut;
    EXPECT_FALSE(setThroughService(caller, longest).error);
    EXPECT_NE(logIn("LONG-PASSCODE-OTHER", longest.substr(0, 1021)), std::optional<std::string>("0"));
    EXPECT_EQ(logIn("LONG-PASSCODE-DEVICE", longest), std::optional<std::string>("0"));
}

// The keychain file on a read-only file system: the new passcode is an error to the caller,
// on both routes, and the one in the file stays in effect; once the file can be written again
// a passcode is stored as usual.
TEST_F(RefusedPasscodeTest, OneTheKeychainFileDoesNotTakeIsAnErrorAndTheOldOneStays) {
    const std::string folder = host("/Library/Application Support/Telvo Server");
    ASSERT_TRUE(std::filesystem::exists(folder + "/TelvoServer.keychain"));
    testing::ReadOnlyBindMount readOnly(folder);
    if (!readOnly.failure().empty()) GTEST_SKIP() << readOnly.failure();

    ServiceCaller caller(TVSXPCServer::kServiceName);
    Outcome outcome = setThroughService(caller, "13579");
    ASSERT_TRUE(outcome.error) << "a passcode that was not stored is no success";
    EXPECT_NE(outcome.error->message.find("The passcode could not be stored"), std::string::npos)
        << outcome.error->description();
    EXPECT_EQ(outcome.readBack, std::optional<Value>(Value("24680")));

    auto legacy = std::make_shared<LegacyCaller>();
    ErrorPtr error;
    ASSERT_TRUE(legacy->connect(TVSXPCServer::kLegacySocketPath, &error)) << error->description();
    auto answer = legacy->ask("setpasscode", {{"passcode", Value("97531")}});
    ASSERT_TRUE(answer);
    EXPECT_NE((*answer)["error"].stringValue().find("could not be stored"), std::string::npos) << answer->description();
    EXPECT_EQ((*legacy->ask("passcode"))["passcode"], Value("24680"));
    EXPECT_EQ(linesContaining("Unable to store the new passcode"), 2);
    EXPECT_FALSE(TVSKeychain::sharedKeychain().hasPendingWrites()) << "nothing waits to overwrite the old one later";

    // Writable again: stored in the file as usual.
    readOnly.undo();
    outcome = setThroughService(caller, "97531");
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.readBack, std::optional<Value>(Value("97531")));
    EXPECT_FALSE(TVSKeychain::sharedKeychain().hasPendingWrites());
    legacy->close();
}

}  // namespace
}  // namespace telvo
