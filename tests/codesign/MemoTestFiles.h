#pragma once
// What the tests of the verified-executables memo share: the wall clock in nanoseconds, as the
// memo counts it, a host file read whole, and a file's signature checked with whether the memo
// answered it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/codesign/Code.h"
#include "platform/values/Value.h"

namespace telvo::testing {

inline constexpr int64_t kSecond = 1'000'000'000;

inline int64_t realNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

inline std::string readHost(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The check of a host file as the helper makes it: its status, information and detail, and
// whether it was verified in full (not answered from the memo).
struct Answer {
    int32_t status = 0;
    Value info;
    std::string detail;
    bool verified = false;
};

inline Answer checkFile(const std::string& host) {
    Answer answer;
    const int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << host;
    const uint64_t before = codesign::executableVerificationsForTesting();
    answer.info = Value(ValueDictionary{});
    answer.status = codesign::checkExecutableFile(fd, answer.info, answer.detail);
    answer.verified = codesign::executableVerificationsForTesting() != before;
    close(fd);
    return answer;
}

}  // namespace telvo::testing
