#pragma once
// What the tests of the verified-executables memo share: the wall clock in nanoseconds, as the
// memo counts it, and a host file read whole.
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace telvo::testing
