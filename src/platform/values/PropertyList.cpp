// XML property lists: reading over pugixml, writing by hand in the platform's layout.
#include "platform/values/PropertyList.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>
#include <pugixml.hpp>

#include "platform/fs/Root.h"

namespace telvo::plist {

namespace {

// The writer always emits this XML declaration and DOCTYPE, then one value, then kFooter;
// serialize joins them in that order.
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr const char* kFooter = "</plist>\n";

// Deeper nesting than this is refused, so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// The standard base64 alphabet in index order; base64 indexes it by 6-bit value and parseBase64
// turns a character back into its index by its position here.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every reading failure goes through here, so callers of parse get one error domain and code for
// any damaged input, with only the message differing.
ErrorPtr corrupt(const std::string& message) {
    // The platform's code for a damaged property list.
    return makeError("NSCocoaErrorDomain", 3840, message);
}

// ---- writing ----

void appendEscaped(std::string& out, const std::string& text) {
    // Quotes are left as they are, since text here is only ever written as element content, never
    // inside an attribute.
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t':
            // Tab and newline are written raw; every other byte below 0x20, such as CR (13),
            // becomes a reference such as "&#13;", and a zero byte becomes "&#0;".
            case '\n': out += char(c); break;
            default:
                if (c < 0x20) {
                    // Control characters (and CR, which a reader would fold into LF) as references.
                    out += "&#" + std::to_string(c) + ";";
                } else {
                    out += char(c);
                }
        }
    }
}

// Encodes three bytes at a time into four characters, then pads the last one or two bytes; for
// example the single byte 0x4D gives "TQ==".
std::string base64(const Bytes& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // The loop runs only while a full group of three remains, so the index left after it tells how
    // many bytes, zero, one or two, still need padding.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
    // and "=".
    if (i + 1 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += kBase64Alphabet[v >> 18];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// NaN and infinities are spelled the way parseReal reads them back, since to_chars would not give
// those spellings.
std::string realText(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-infinity" : "+infinity";
    char buffer[64];
    // to_chars without a precision gives the shortest text that reads back as the same double, so
    // 0.1 is written as "0.1"; 64 characters hold any double.
    auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, r.ptr);
}

std::string dateText(double seconds) {
    // The format holds whole seconds.
    time_t t = std::isfinite(seconds) ? time_t(std::floor(seconds)) : 0;
    // gmtime_r gives UTC, matching the "Z" suffix; a non-finite time is written as the epoch.
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buffer[64];
    strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

// Writes one value at `level` tabs of indentation, recursing into arrays and dictionaries one
// level deeper; each element ends with a newline.
void write(const Value& value, int level, std::string& out) {
    const std::string indent(size_t(level), '\t');
    switch (value.type()) {
        case Value::Type::Null:
            return;  // the format has no null; callers leave such entries out
        case Value::Type::Boolean:
            out += indent + (value.boolValue() ? "<true/>\n" : "<false/>\n");
            return;
        case Value::Type::Integer:
            out += indent + "<integer>" + std::to_string(value.intValue()) + "</integer>\n";
            return;
        case Value::Type::Double:
            out += indent + "<real>" + realText(value.doubleValue()) + "</real>\n";
            return;
        case Value::Type::String:
            out += indent + "<string>";
            appendEscaped(out, value.string());
            out += "</string>\n";
            return;
        case Value::Type::Data: {
            out += indent + "<data>\n";
            const std::string text = base64(value.bytes());
            // Lines of at most 76 characters, counting a tab as eight.
            size_t width = 76 > size_t(level) * 8 + 4 ? 76 - size_t(level) * 8 : 4;
            // Width is rounded down to a multiple of four so no line splits a base64 group; at
            // level 0 it is 76, at level 2 it is 60, and from level 9 on it stays at 4.
            width -= width % 4;
            for (size_t i = 0; i < text.size(); i += width) out += indent + text.substr(i, width) + "\n";
            out += indent + "</data>\n";
            return;
        }
        case Value::Type::Date:
            out += indent + "<date>" + dateText(value.date().seconds) + "</date>\n";
            return;
        case Value::Type::Array: {
            if (value.array().empty()) {
                out += indent + "<array/>\n";
                return;
            }
            out += indent + "<array>\n";
            // Null items in an array are written as nothing, so they leave no element behind.
            for (const Value& item : value.array()) write(item, level + 1, out);
            out += indent + "</array>\n";
            return;
        }
        case Value::Type::Dictionary: {
            if (value.dictionary().empty()) {
                out += indent + "<dict/>\n";
                return;
            }
            out += indent + "<dict>\n";
            for (const auto& [key, item] : value.dictionary()) {
                // A null entry is skipped along with its key, since a key must be followed by a
                // value.
                if (item.isNull()) continue;
                out += indent + "\t<key>";
                appendEscaped(out, key);
                out += "</key>\n";
                write(item, level + 1, out);
            }
            out += indent + "</dict>\n";
            return;
        }
    }
}

// ---- reading ----

void appendUtf8(std::string& out, uint32_t code) {
    // Encodes a code point in one to four UTF-8 bytes by its range; for example 0xE9 becomes 0xC3
    // 0xA9.
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xc0 | (code >> 6));
        out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += char(0xe0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    } else {
        out += char(0xf0 | (code >> 18));
        out += char(0x80 | ((code >> 12) & 0x3f));
        out += char(0x80 | ((code >> 6) & 0x3f));
        out += char(0x80 | (code & 0x3f));
    }
}

// The code point of a character reference's name ("#65", "#x41"); false when it is none.
bool referencedCode(std::string_view name, uint32_t& code) {
    // Only a lowercase "x" marks hex, so "#X41" fails to parse and the caller keeps the text as it
    // stands.
    if (name.size() < 2 || name[0] != '#') return false;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    // Eight digits are enough for any code point in either base; the result must use every digit
    // and stay at or below 0x10FFFF, so "#x41" gives 65.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    return ec == std::errc() && end == digits.data() + digits.size() && code <= 0x10ffff;
}

// Character data with its references expanded. Expanded here rather than by the parser, whose
// strings end at a zero byte: a "&#0;" must reach the caller as the zero byte it names (the
// writer writes one so), not as the end of the text. A surrogate's reference gives the bytes
// of the surrogate, which are no UTF-8, for the caller to refuse. Anything else after an "&"
// stays as it stands.
void appendExpanded(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        // An "&" with no ";" after it anywhere is copied as a single character, and the scan goes
        // on from the next byte.
        const size_t semicolon = text.find(';', i + 1);
        if (semicolon == std::string_view::npos) {
            out += text[i];
            continue;
        }
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        uint32_t code = 0;
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (referencedCode(name, code)) appendUtf8(out, code);
        else {
            out += text[i];
            continue;
        }
        // After a recognised reference, the scan resumes past its semicolon; an unrecognised one
        // left only the "&" copied, so the rest of its name follows as plain text.
        i = semicolon;
    }
}

// Joins the element's text children in order; CDATA is appended raw because references inside it
// are not expanded, and child elements and comments are ignored.
std::string textOf(pugi::xml_node node) {
    std::string out;
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_pcdata)
            appendExpanded(out, c.value());
        else if (c.type() == pugi::node_cdata)
            out += c.value();
    }
    return out;
}

bool isXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isXmlBlank(s[b])) ++b;
    while (e > b && isXmlBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Accepts an optional sign, an optional "0x" or "0X" prefix, then digits that must fill the rest,
// with surrounding XML blanks allowed; "-0x10" gives -16.
bool parseInteger(const std::string& raw, int64_t& out) {
    std::string s = trimmed(raw);
    if (s.empty()) return false;
    bool negative = false;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        ++i;
    }
    int base = 10;
    if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= s.size()) return false;
    uint64_t magnitude = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), magnitude, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return false;
        // The negative range reaches one further than the positive, so a magnitude of 2^63 is
        // mapped straight to INT64_MIN rather than negated, which would overflow.
        out = magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    } else {
        // Values above the signed range keep their bits, as unsigned 64-bit numbers are stored.
        out = int64_t(magnitude);
    }
    return true;
}

// Surrounding blanks are trimmed first, so " 1.5 " reads as 1.5; the named spellings are checked
// before the number parse.
bool parseReal(const std::string& raw, double& out) {
    std::string s = trimmed(raw);
    if (s == "nan" || s == "NaN") {
        out = std::nan("");
        return true;
    }
    if (s == "+infinity" || s == "infinity" || s == "inf" || s == "+inf") {
        out = INFINITY;
        return true;
    }
    if (s == "-infinity" || s == "-inf") {
        out = -INFINITY;
        return true;
    }
    size_t i = 0;
    // A leading "+" is skipped because from_chars does not take one; a lone "+" is refused.
    if (!s.empty() && s[0] == '+') i = 1;
    if (i >= s.size()) return false;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), out, std::chars_format::general);
    if (r.ptr != s.data() + s.size()) return false;
    if (r.ec == std::errc::result_out_of_range) {
        out = 0;  // a denormal underflow reads as zero; overflow is refused
        return s.find("e-") != std::string::npos || s.find("E-") != std::string::npos;
    }
    return r.ec == std::errc();
}

// Decodes six bits per character and emits a byte whenever eight have gathered; for "TQ==", T (19)
// and Q (16) make 1232 over 12 bits, giving byte 0x4D with four bits left over.
bool parseBase64(const std::string& text, Bytes& out) {
    out.clear();
    uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (unsigned char c : text) {
        // XML blanks anywhere are skipped, so the line breaks and tabs that write puts into data
        // elements read back.
        if (isXmlBlank(char(c))) continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        if (padding) return false;  // data after the padding
        // The zero byte is tested first because strchr would find the alphabet's terminator for
        // it.
        const char* p = c ? std::strchr(kBase64Alphabet, c) : nullptr;
        if (!p) return false;
        buffer = (buffer << 6) | uint32_t(p - kBase64Alphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(buffer >> bits));
            // Only the bits not yet emitted are kept, so buffer never holds more than 12 bits.
            buffer &= (1u << bits) - 1;
        }
    }
    return true;
}

// Counts days from 1970-01-01 for a proleptic Gregorian date, treating the year as starting in
// March so a leap day falls last; 1970-01-01 traces to era 4, year-of-era 369, day-of-year 306 and
// gives 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", with an optional fraction of a second before the "Z".
bool parseDate(const std::string& raw, double& out) {
    // "2001-01-01T00:00:00Z" yields 11323 days times 86400, that is 978307200 seconds.
    std::string s = trimmed(raw);
    int year, month, day, hour, minute, second;
    int consumed = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6)
        return false;
    // The fixed fields must fill exactly 19 characters, which refuses short fields such as a
    // one-digit month.
    if (consumed != 19) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || hour < 0 ||
        minute < 0 || second < 0)
        return false;
    double fraction = 0;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        size_t start = i;
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start + 1) return false;
        // The fraction's text starts with its dot, so a "0" is put before it for from_chars to
        // read, giving for example "0.5".
        std::string digits = "0" + s.substr(start, i - start);
        std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
    }
    // Exactly one "Z" must follow the seconds or the fraction, with nothing after it.
    if (i + 1 != s.size() || s[i] != 'Z') return false;
    out = double(daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 + second) +
          fraction;
    return true;
}

// Skips text, comments and processing instructions between elements, returning an empty node at
// the end of the siblings.
pugi::xml_node nextElement(pugi::xml_node n) {
    while (n && n.type() != pugi::node_element) n = n.next_sibling();
    return n;
}

// Turns one element into a Value; on any failure it sets `error` and returns a null Value, and
// every caller checks `error` after each child so the first failure ends the whole read.
Value read(pugi::xml_node node, int depth, ErrorPtr& error) {
    if (depth > kMaxDepth) {
        error = corrupt("Property list nested too deeply");
        return Value();
    }
    const std::string name = node.name();
    if (name == "dict") {
        ValueDictionary dict;
        for (pugi::xml_node k = nextElement(node.first_child()); k; k = nextElement(k.next_sibling())) {
            if (std::strcmp(k.name(), "key") != 0) {
                error = corrupt(std::string("Expected key in dictionary, found <") + k.name() + ">");
                return Value();
            }
            pugi::xml_node v = nextElement(k.next_sibling());
            if (!v) {
                error = corrupt("Dictionary key \"" + textOf(k) + "\" has no value");
                return Value();
            }
            Value item = read(v, depth + 1, error);
            if (error) return Value();
            // The value is assigned by key, so a repeated key's later value replaces the earlier
            // one.
            dict[textOf(k)] = std::move(item);
            // The loop then moves on past the value, so the next element examined must again be a
            // key.
            k = v;
        }
        return Value(std::move(dict));
    }
    if (name == "array") {
        ValueArray array;
        for (pugi::xml_node v = nextElement(node.first_child()); v; v = nextElement(v.next_sibling())) {
            Value item = read(v, depth + 1, error);
            if (error) return Value();
            array.push_back(std::move(item));
        }
        return Value(std::move(array));
    }
    if (name == "string") return Value(textOf(node));
    if (name == "true") return Value(true);
    if (name == "false") return Value(false);
    if (name == "integer") {
        int64_t i = 0;
        if (!parseInteger(textOf(node), i)) {
            error = corrupt("Bad integer \"" + textOf(node) + "\"");
            return Value();
        }
        return Value(static_cast<long long>(i));
    }
    if (name == "real") {
        double d = 0;
        if (!parseReal(textOf(node), d)) {
            error = corrupt("Bad real \"" + textOf(node) + "\"");
            return Value();
        }
        return Value(d);
    }
    if (name == "data") {
        Bytes bytes;
        if (!parseBase64(textOf(node), bytes)) {
            error = corrupt("Bad base64 data");
            return Value();
        }
        return Value(std::move(bytes));
    }
    if (name == "date") {
        double seconds = 0;
        if (!parseDate(textOf(node), seconds)) {
            error = corrupt("Bad date \"" + textOf(node) + "\"");
            return Value();
        }
        return Value(Date{seconds});
    }
    error = corrupt("Unknown property-list element <" + name + ">");
    return Value();
}

}  // namespace

// Returns a null Value both for failure (with *error set when error is given) and for an empty
// plist element, which leaves error untouched.
Value parse(const std::string& xml, ErrorPtr* error) {
    ErrorPtr failure;
    auto fail = [&](ErrorPtr e) {
        if (error) *error = std::move(e);
        return Value();
    };
    pugi::xml_document doc;
    // The DOCTYPE is kept as a node so that an internal subset (the only place entities can be
    // declared) can be refused; nothing of it is ever interpreted or fetched.
    // References are expanded by textOf, so that a zero byte survives.
    const unsigned flags = (pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata) & ~pugi::parse_escapes;
    pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
    if (!result) {
        return fail(corrupt(std::string("Property list is not XML: ") + result.description() + " at offset " +
                            std::to_string(result.offset)));
    }
    // A "[" in the DOCTYPE's text marks an internal subset; any such DOCTYPE is refused before
    // anything is read.
    for (pugi::xml_node c : doc.children()) {
        if (c.type() == pugi::node_doctype && std::strchr(c.value(), '[')) {
            return fail(corrupt("Property list declares its own entities or elements; refused"));
        }
    }
    pugi::xml_node top = doc.document_element();
    if (!top) return fail(corrupt("Property list has no root element"));
    // A root that is not "plist" is read as the value itself; under "plist" exactly one element
    // may stand.
    if (std::strcmp(top.name(), "plist") == 0) {
        top = nextElement(top.first_child());
        if (!top) return Value();  // an empty property list
        if (nextElement(top.next_sibling())) return fail(corrupt("Property list holds more than one value"));
    }
    Value value = read(top, 0, failure);
    if (failure) return fail(failure);
    return value;
}

// Puts the errno from fs::readFile into words, with its own wording for EINVAL and EFBIG and
// strerror's text for any other code.
std::string readFailure(const std::string& path, int code, size_t limit) {
    if (code == EINVAL) return "Cannot read " + path + ": it is no regular file";
    if (code == EFBIG) return "Cannot read " + path + ": it is larger than " + std::to_string(limit) + " bytes";
    return "Cannot read " + path + ": " + std::strerror(code);
}

Value readFile(const std::string& path, ErrorPtr* error, size_t limit) {
    std::string contents;
    if (!fs::readFile(path, contents, limit)) {
        // errno is captured at once, before building strings or the error can change it.
        int code = errno;
        if (error) *error = makeError("NSPOSIXErrorDomain", code, readFailure(path, code, limit));
        return Value();
    }
    return parse(contents, error);
}

// The whole document is built in memory and returned as one string; a null top value leaves only
// the header and footer.
std::string serialize(const Value& value) {
    std::string out = kHeader;
    write(value, 0, out);
    out += kFooter;
    return out;
}

// The file is written only through fs::writeFileAtomically; on failure errno is taken straight
// away and reported under the POSIX error domain.
bool writeFile(const Value& value, const std::string& path, ErrorPtr* error) {
    if (!fs::writeFileAtomically(path, serialize(value))) {
        int code = errno;
        if (error) *error = makeError("NSPOSIXErrorDomain", code, "Cannot write " + path + ": " + std::strerror(code));
        return false;
    }
    return true;
}

}  // namespace telvo::plist
