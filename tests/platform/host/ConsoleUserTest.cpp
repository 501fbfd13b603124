// The console user from logind's state files and, without logind, from the login records.
#include <utmp.h>

#include <cstring>

#include "HostFixture.h"
#include "platform/host/ConsoleUser.h"

using telvo::host::consoleUser;

namespace {

// Each helper writes through HostFixture's write under the fixture's root, which every test passes
// to consoleUser as root_, so logind's session and seat files and the login records never come
// from the machine itself.
class ConsoleUserTest : public HostFixture {
protected:
    // Every session gets UID 1000, ACTIVE=1 and SEAT=seat0, so only the user, the class and the
    // state set sessions apart, and those are what the tests vary.
    void session(const std::string& id, const std::string& user, const std::string& cls,
                 const std::string& state = "active") {
        write("/run/systemd/sessions/" + id, "# This is private data. Do not parse.\nUID=1000\nUSER=" + user +
                                                 "\nACTIVE=1\nSTATE=" + state + "\nTYPE=wayland\nCLASS=" + cls +
                                                 "\nSEAT=seat0\n");
    }
    // Which session seat0 has active is given only by the ACTIVE id; rewriting this file switches
    // users without touching the session files.
    void activeOnSeat0(const std::string& id) { write("/run/systemd/seats/seat0", "ACTIVE=" + id + "\nACTIVE_UID=1000\n"); }

    static utmp record(short type, const char* user, const char* line, const char* host) {
        utmp r;
        // Zeroed first, so each text field has zero bytes after the copied text and every other
        // field is zero.
        std::memset(&r, 0, sizeof r);
        r.ut_type = type;
        std::strncpy(r.ut_user, user, sizeof r.ut_user);
        std::strncpy(r.ut_line, line, sizeof r.ut_line);
        std::strncpy(r.ut_host, host, sizeof r.ut_host);
        return r;
    }
    // Records are appended back to back as raw structs, the layout of a utmp file, so an empty
    // list writes an empty file.
    void utmpFile(std::initializer_list<utmp> records) {
        std::string bytes;
        for (const utmp& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
        write("/run/utmp", bytes);
    }
};

TEST_F(ConsoleUserTest, TheActiveUserSessionOfSeat0) {
    session("3", "gdm", "greeter");
    session("7", "alice", "user");
    session("9", "bob", "user");
    activeOnSeat0("7");
    EXPECT_EQ(consoleUser(root_), "alice");
    activeOnSeat0("9");  // a switch of users
    EXPECT_EQ(consoleUser(root_), "bob");
}

TEST_F(ConsoleUserTest, NoneAtTheLoginScreenOrAnEmptySeat) {
    session("3", "gdm", "greeter");
    session("7", "alice", "user", "closing");
    activeOnSeat0("3");
    EXPECT_EQ(consoleUser(root_), std::nullopt) << "the login screen";
    activeOnSeat0("7");
    EXPECT_EQ(consoleUser(root_), std::nullopt) << "a session logging out";
    write("/run/systemd/seats/seat0", "ACTIVE_UID=\n");
    EXPECT_EQ(consoleUser(root_), std::nullopt) << "nobody on the seat";
    // An id that climbs out of the sessions folder must not be read as a session file.
    activeOnSeat0("../../../etc");
    EXPECT_EQ(consoleUser(root_), std::nullopt);
    // With logind, the login records are not asked.
    utmpFile({record(USER_PROCESS, "carol", ":0", "")});
    write("/run/systemd/seats/seat0", "");
    EXPECT_EQ(consoleUser(root_), std::nullopt);
}

// No seat file is written here, so the login records decide.
TEST_F(ConsoleUserTest, WithoutLogindTheUserOfTheFirstXDisplay) {
    EXPECT_EQ(consoleUser(root_), std::nullopt) << "no records at all";
    utmpFile({record(LOGIN_PROCESS, "LOGIN", "tty1", ""), record(USER_PROCESS, "dave", "pts/0", "10.1.2.3")});
    EXPECT_EQ(consoleUser(root_), std::nullopt) << "only a text console and a remote login";
    // erin's ":1" record comes first, but carol's host ":0" wins, and a dead process on ":0" does
    // not count.
    utmpFile({record(USER_PROCESS, "dave", "pts/0", "10.1.2.3"), record(USER_PROCESS, "erin", ":1", ":1"),
              record(USER_PROCESS, "carol", "tty7", ":0"), record(DEAD_PROCESS, "frank", ":0", "")});
    EXPECT_EQ(consoleUser(root_), "carol");
}

}  // namespace
