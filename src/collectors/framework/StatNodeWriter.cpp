/*
 * Turns StatNode trees into reply XML text by appending to one string. document reserves room from
 * estimatedBytes, writes the declaration and the "tvx" root, then calls appendNode, which recurses
 * through each node's children before writing its sample run. appendName writes element and
 * attribute names and appendEscaped writes attribute values. Null node pointers are skipped at
 * every level.
 */
#include "collectors/framework/StatNodeWriter.h"

#include <array>
#include <cstring>

#include "collectors/framework/SampleRun.h"
#include "collectors/framework/XMLNumberFormat.h"

namespace telvo::statnodewriter {

namespace {

// Bytes that cannot stand as they are inside a double-quoted attribute value.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    // Bytes 0 to 31 are all control characters, and each one is written as a two-digit character
    // reference.
    for (int c = 0; c < 32; ++c) t[size_t(c)] = true;
    for (unsigned char c : {'&', '<', '"'}) t[c] = true;  // '>' stands as it is
    return t;
}();

}  // namespace

// Each non-null node counts a flat 128 bytes plus its sample run's own estimate plus its
// children's, recursively. The figure only sizes a reservation, so a short estimate just makes the
// string grow later.
size_t estimatedBytes(const std::vector<StatNodePtr>& nodes) {
    size_t bytes = 0;
    for (const auto& node : nodes) {
        if (!node) continue;
        bytes += 128 + (node->samples ? node->samples->estimatedBytes() : 0) + estimatedBytes(node->children);
    }
    return bytes;
}

void appendName(std::string& out, const std::string& name) {
    // strlen stops at the first NUL, so "ab\0cd" is written as "ab", and a name that begins with
    // NUL counts as empty.
    std::string_view n(name.c_str(), std::strlen(name.c_str()));
    if (n.empty())
        out += ":anonymous";
    else
        out += n;
}

void appendEscaped(std::string& out, std::string_view value) {
    const char* p = value.data();
    const char* end = p + value.size();
    while (p < end) {
        const char* run = p;
        while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, size_t(p - run));
        // A run that reaches the end leaves nothing to escape.
        if (p == end) break;
        unsigned char c = static_cast<unsigned char>(*p++);
        switch (c) {
            // A NUL ends the value, so nothing after it is written.
            case 0: return;
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '"': out += "&quot;"; break;
            default: {
                // Control bytes become "&#" plus two decimal digits, which is enough because c is
                // below 32: byte 9 gives "&#09;" and byte 31 gives "&#31;".
                const char ref[] = {'&', '#', char('0' + c / 10), char('0' + c % 10), ';'};
                out.append(ref, sizeof ref);
            }
        }
    }
}

void appendNode(std::string& out, const StatNode& node) {
    out += '<';
    appendName(out, node.name);
    for (const auto& [key, value] : node.attributes) {
        out += ' ';
        appendName(out, key);
        out += "=\"";
        appendEscaped(out, value);
        out += '"';
    }
    out += '>';
    for (const auto& child : node.children)
        if (child) appendNode(out, *child);
    // Sample elements come after all child elements, inside the same element.
    if (node.samples) node.samples->appendXML(out);
    out += "</";
    appendName(out, node.name);
    out += '>';
}

std::string document(long type, const std::vector<StatNodePtr>& nodes) {
    std::string out;
    // The extra 64 bytes cover the declaration and the root tags around the nodes.
    out.reserve(64 + estimatedBytes(nodes));
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"";
    xmlnumber::appendInteger(out, type);
    out += "\">";
    for (const auto& node : nodes)
        if (node) appendNode(out, *node);
    out += "</tvx>";
    return out;
}

}  // namespace telvo::statnodewriter
