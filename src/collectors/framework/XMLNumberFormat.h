#pragma once
// The number texts of statistics replies: sample values "%.2f", times and sample numbers
// "%.0f", counts, intervals and sessions "%li". A value that is not finite (NaN, infinity)
// has no text form and is written as a missing value, "". The texts are printf's for these
// fixed formats (rounding ties to even on the binary value, "-0.00" for negative zero),
// made without its locale and format parsing: from a whole number of hundredths (units) for
// the values a reply carries, with std::to_chars beyond 2^52 of them.
#include <cstddef>
#include <cstdint>
#include <string>

namespace telvo::xmlnumber {

// "%.2f", or "" when the value is not finite.
std::string value(double v);
// "%.0f" (ties round to even, never truncated), or "" when the value is not finite.
std::string whole(double v);
// "%li".
std::string integer(int64_t v);

// The most bytes a text of value() or whole() takes.
constexpr size_t kMaxText = 330;
// The texts of value() and whole() written at `at`, which has room for kMaxText bytes;
// answers where they end.
char* writeValue(char* at, double v);
char* writeWhole(char* at, double v);

// The same texts appended to `out`.
void appendValue(std::string& out, double v);
void appendWhole(std::string& out, double v);
void appendInteger(std::string& out, int64_t v);

}  // namespace telvo::xmlnumber
