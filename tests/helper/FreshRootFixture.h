#pragma once
// The set-up the end-to-end install tests share around a fresh file-system root: run as root
// with the test PKI, a real test user whose home is inside the root, and the maker's anchor in
// the root's anchor store, and copies of the application to sign; the user is removed again
// when the test ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "TimedCommand.h"
#include "HelperFixture.h"
#include "codesign/TestPki.h"
#include "platform/values/PropertyList.h"
#include "support/FreshInstallRoot.h"

namespace telvo::testing {

class FreshRootFixture : public HelperFixture {
protected:
    // Skips with `whyRoot` when not root, or when there is no test PKI; then makes the user and
    // places the anchor. The caller's SetUp goes on only while freshRootReady().
    void setUpFreshRoot(const char* whyRoot) {
        if (::geteuid() != 0) GTEST_SKIP() << whyRoot;
        if (!TestPki::shared().ok) GTEST_SKIP() << "no test PKI: " << TestPki::shared().failure;
        TestUser user;
        ASSERT_TRUE(makeTestUser(root_, user));
        user_ = user.name;
        home_ = user.home;
        uid_ = user.uid;
        gid_ = user.gid;
        made_ = true;
        // The maker's anchor, as root's.
        ASSERT_TRUE(installMakersAnchor(root_, TestPki::shared().pem("anchor")));
    }
    bool freshRootReady() const { return !IsSkipped() && !HasFatalFailure(); }
    // Copies the application `bundle` to the logical path `app` (its folder made, an older copy
    // removed), with `executable` (when given) as its "Contents/MacOS/Telvo Server", and names
    // that executable in its Info.plist.
    void copyApplication(const std::string& bundle, const std::string& app, const std::string& executable) {
        std::filesystem::create_directories(std::filesystem::path(host(app)).parent_path());
        EXPECT_EQ(helper::timedSystem(("rm -rf '" + host(app) + "' && cp -a '" + bundle + "' '" + host(app) + "'" +
                               (executable.empty() ? std::string()
                                                   : " && cp '" + executable + "' '" + host(app) + "/Contents/MacOS/Telvo Server'"))
                                  .c_str()),
                  0);
        Value info = plist::readFile(app + "/Contents/Info.plist");
        info.set("CFBundleExecutable", Value("Telvo Server"));
        EXPECT_TRUE(plist::writeFile(info, app + "/Contents/Info.plist"));
    }

    void TearDown() override {
        if (made_) removeTestUser(TestUser{user_, home_, uid_, gid_});
        HelperFixture::TearDown();
    }

    std::string user_, home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

}  // namespace telvo::testing
