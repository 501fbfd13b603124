#pragma once
// A signed copy of the helper's test client (tests/programs/helper-client), made under the
// test's file-system root for a test user to start.
#include <gtest/gtest.h>

#include <string>

#include "HelperClient.h"
#include "codesign/TestPki.h"

namespace telvo::helper {

// Copies the client to the logical path `path` under `root` (the file-system root the tests
// set), open to all to run, and signs it with `leaf` and `chain` as `identifier` (unsigned
// for no leaf): the copy's path on the host.
inline std::string signedClientCopy(const std::string& root, const std::string& path, const std::string& leaf,
                                    const std::string& chain, const std::string& identifier) {
    EXPECT_EQ(testing::run("cp '" + kClient + "' '" + root + path + "' && chmod 755 '" + root + path + "'"), 0);
    std::string why;
    EXPECT_TRUE(testing::TestPki::shared().signProgram(path, leaf, chain, identifier, why)) << why;
    return root + path;
}

}  // namespace telvo::helper
