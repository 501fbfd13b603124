#pragma once
// The set-up the end-to-end install tests share around a fresh file-system root: run as root
// with the test PKI, a real test user whose home is inside the root, and the maker's anchor in
// the root's anchor store; the user is removed again when the test ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "HelperFixture.h"
#include "codesign/TestPki.h"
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
