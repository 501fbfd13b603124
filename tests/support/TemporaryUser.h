#pragma once
// A local user made for one test: "<prefix><digits>", its home in a folder the test chose,
// removed again with that home when the object goes. `made()` says whether useradd succeeded.
#include <pwd.h>
#include <sys/types.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/TimeLimit.h"

namespace telvo::testing {

class TemporaryUser {
public:
    TemporaryUser(const std::string& prefix, const std::string& homes) {
        std::random_device random;
        const std::string candidate = prefix + std::to_string(random() % 1000000);
        const std::string command =
            "useradd -m -d '" + homes + "/" + candidate + "' " + candidate + " >/dev/null 2>&1";
        if (telvo::testing::runShell(command) != 0) return;
        name_ = candidate;
        if (struct passwd* pw = getpwnam(name_.c_str())) {
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            found_ = true;
        }
    }
    ~TemporaryUser() {
        if (!name_.empty()) (void)!telvo::testing::runShell("userdel -r " + name_ + " >/dev/null 2>&1");
    }
    TemporaryUser(const TemporaryUser&) = delete;
    TemporaryUser& operator=(const TemporaryUser&) = delete;

    bool made() const { return found_; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool found_ = false;
};

}  // namespace telvo::testing
