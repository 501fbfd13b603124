#include "collectors/framework/XMLNumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace telvo::xmlnumber {

namespace {
// The largest finite double has 309 digits before the point; two after, a sign and a point.
constexpr size_t kFixedRoom = 320;
// Below this (2^52) a double's whole part is exact, its fraction a multiple of its spacing,
// and one half a multiple of that spacing too.
constexpr double kExactWhole = 4503599627370496.0;

static_assert(kFixedRoom <= kMaxText);

// The general form: to_chars, exact for every finite double (a few hundred instructions).
char* writeFixedGeneral(char* at, double v, int precision) {
    auto result = std::to_chars(at, at + kFixedRoom, v, std::chars_format::fixed, precision);
    return result.ec == std::errc() ? result.ptr : at;
}

// `a` (0 or above) times `scale` rounded to a whole number, ties to even, as printf rounds
// the exact product: false when the product is too large to be handled here. The product's
// rounding to a double can only matter when that double lies exactly halfway: it is off by
// at most half its spacing, while any other fraction is a whole spacing away from one half.
// Then fma gives the exact error, whose sign decides.
bool roundScaled(double a, double scale, uint64_t* rounded) {
    const double scaled = a * scale;
    if (!(scaled < kExactWhole)) return false;
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;  // exact
    uint64_t n = uint64_t(whole);
    if (fraction > 0.5) {
        ++n;
    } else if (fraction == 0.5) {
        const double error = scale == 1.0 ? 0.0 : std::fma(a, scale, -scaled);  // a * scale - scaled
        if (error > 0 || (error == 0 && (n & 1))) ++n;
    }
    *rounded = n;
    return true;
}

// The digits of n, right-aligned to `end`; answers where they begin.
char* digitsBefore(char* end, uint64_t n) {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (n >= 100) {
        const size_t pair = size_t(n % 100) * 2;
        n /= 100;
        *--end = kPairs[pair + 1];
        *--end = kPairs[pair];
    }
    if (n >= 10) {
        *--end = kPairs[n * 2 + 1];
        *--end = kPairs[n * 2];
    } else {
        *--end = char('0' + n);
    }
    return end;
}

char* writeFixed(char* at, double v, int precision) {
    if (!std::isfinite(v)) return at;
    // The values of samples, their times and numbers are far below 2^52 hundredths: they are
    // rounded to a whole number of hundredths (or units) and written from it, with printf's
    // text (its sign kept on a negative value that rounds to zero).
    uint64_t n = 0;
    if (!roundScaled(std::fabs(v), precision == 2 ? 100.0 : 1.0, &n)) return writeFixedGeneral(at, v, precision);
    char buf[32];
    char* end = buf + sizeof buf;
    char* begin = end;
    if (precision == 2) {
        const unsigned hundredths = unsigned(n % 100);
        *--begin = char('0' + hundredths % 10);
        *--begin = char('0' + hundredths / 10);
        *--begin = '.';
        n /= 100;
    }
    begin = digitsBefore(begin, n);
    if (std::signbit(v)) *--begin = '-';
    const size_t length = size_t(end - begin);
    std::memcpy(at, begin, length);
    return at + length;
}

void appendFixed(std::string& out, double v, int precision) {
    char buf[kMaxText];
    out.append(buf, writeFixed(buf, v, precision));
}
}  // namespace

char* writeValue(char* at, double v) { return writeFixed(at, v, 2); }
char* writeWhole(char* at, double v) { return writeFixed(at, v, 0); }

void appendValue(std::string& out, double v) { appendFixed(out, v, 2); }
void appendWhole(std::string& out, double v) { appendFixed(out, v, 0); }

void appendInteger(std::string& out, int64_t v) {
    char buf[24];
    auto result = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, result.ptr);
}

std::string value(double v) {
    std::string out;
    appendValue(out, v);
    return out;
}

std::string whole(double v) {
    std::string out;
    appendWhole(out, v);
    return out;
}

std::string integer(int64_t v) {
    std::string out;
    appendInteger(out, v);
    return out;
}

}  // namespace telvo::xmlnumber
