/*
 * Converts between raw message bytes and parsed XML for the client protocol. parseMessage parses a
 * message and flattens the root's attributes into a dictionary, from which it takes the integer
 * "type". documentWithType and serialize build and write replies, and replyHeader makes the header
 * element that gives a reply's length and compression flag. statTreeFromRequest turns a request's
 * stat children into a dictionary keyed by stat type, handing each "processes" item's keys text to
 * a callback. decodeEntities undoes the five predefined XML entities.
 */
#include "daemon/ClientProtocol.h"

#include <cstring>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "collectors/framework/StatNodeXML.h"
#include "platform/values/Format.h"

namespace telvo::protocol {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // Without a match the string is left untouched and never copied. Otherwise matches are
    // replaced left to right without overlap, and the search resumes after each match, so the
    // inserted text is never scanned again. Example: "aaa" with "aa" replaced by "b" becomes "ba".
    if (from.empty() || s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    size_t start = 0;
    for (size_t pos; (pos = s.find(from, start)) != std::string::npos; start = pos + from.size()) {
        out.append(s, start, pos - start);
        out.append(to);
    }
    out.append(s, start, std::string::npos);
    s = std::move(out);
}

}  // namespace

bool parseMessage(std::string_view bytes, Message& message) {
    message.document = xml::XmlDocument::parse(bytes.data(), bytes.size());
    if (!message.document) return false;
    // root and attributes point into document, which the message keeps.
    message.root = message.document->root();
    if (!message.root) return false;
    // A later attribute of the same name replaces an earlier one.
    ValueDictionary attributes;
    for (pugi::xml_attribute a = pugi::xml_node(message.root.node()).first_attribute(); a; a = a.next_attribute())
        if (*a.name()) attributes.insert_or_assign(a.name(), Value(a.value()));
    message.attributes = Value(std::move(attributes));
    message.type = message.attributes["type"].intValue();
    return true;
}

std::unique_ptr<xml::XmlDocument> documentWithType(int64_t type) {
    auto document = std::make_unique<xml::XmlDocument>("tvx");
    document->root().setAttribute("type", format("%li", long(type)));
    return document;
}

std::string serialize(const xml::XmlDocument& document) { return document.xmlString(); }

std::string replyHeader(size_t length, bool compressed) {
    std::string header = format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tvx type=\"105\" length=\"%li\"", long(length));
    if (compressed) header += " c=\"1\"";
    header += "></tvx>";
    return header;
}

std::string decodeEntities(const std::string& text) {
    // Each entity is replaced across the whole string, in the order written. Empty input is
    // returned as it is.
    if (text.empty()) return text;
    std::string s = text;
    replaceAll(s, "&amp;", "&");
    replaceAll(s, "&lt;", "<");
    replaceAll(s, "&gt;", ">");
    replaceAll(s, "&apos;", "'");
    replaceAll(s, "&quot;", "\"");
    return s;
}

namespace {

// The first attribute of each of these names on one element, found in one walk over its
// attributes (an element's attribute lookup walks them all for each name).
template <size_t N>
struct FirstAttributes {
    // names refers to the caller's array, which must outlive this object. Each value points into
    // the parsed document's storage.
    const char* const (&names)[N];
    const char* values[N] = {};

    FirstAttributes(const char* const (&n)[N], pugi::xml_node element) : names(n) {
        for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
            const char* name = a.name();
            for (size_t i = 0; i < N; ++i)
                if (!values[i] && name[0] == names[i][0] && std::strcmp(name, names[i]) == 0) values[i] = a.value();
        }
    }
};

}  // namespace

Value statTreeFromRequest(const xml::XmlElement& root, const std::function<void(const std::string&)>& processKeys) {
    // Read straight from the parsed nodes, each dictionary filled before it becomes a Value:
    // the request of every type is read on the main queue once a second.
    static constexpr const char* kStatNames[] = {"type", "samples", "key", "session", "partial"};
    static constexpr const char* kItemNames[] = {"samples", "keys"};
    ValueDictionary tree;
    for (pugi::xml_node stat : pugi::xml_node(root.node()).children("stat")) {
        if (stat.type() != pugi::node_element) continue;
        const FirstAttributes found(kStatNames, stat);
        // A stat element without "type" is dropped entirely.
        if (!found.values[0]) continue;
        const std::string type = found.values[0];
        ValueDictionary attributes;
        // Indices 1 to 3 ("samples", "key" and "session") are copied as text. Any "partial",
        // whatever its value, becomes true.
        for (size_t i = 1; i < 4; ++i)
            if (found.values[i]) attributes.emplace(kStatNames[i], Value(found.values[i]));
        if (found.values[4]) attributes.emplace("partial", Value(true));
        ValueArray items;
        for (pugi::xml_node child : stat.children()) {
            if (child.type() != pugi::node_element) continue;
            const FirstAttributes item(kItemNames, child);
            ValueDictionary entry;
            if (item.values[0]) entry.emplace("samples", Value(item.values[0]));
            if (item.values[1]) {
                entry.emplace("keys", Value(item.values[1]));
                // The callback runs only for stat type "processes" and only for items that have
                // "keys".
                if (processKeys && type == "processes") processKeys(item.values[1]);
            }
            // An item with neither attribute still adds an empty entry, so there is one entry for
            // each element child.
            items.emplace_back(std::move(entry));
        }
        if (!items.empty()) attributes.emplace("items", Value(std::move(items)));
        // A later stat of the same type replaces an earlier one.
        tree.insert_or_assign(type, Value(std::move(attributes)));
    }
    return Value(std::move(tree));
}

void appendStatNode(xml::XmlElement parent, const StatNode& node) {
    // Forwards to the namespace-level function, which takes its arguments in the reverse order.
    telvo::appendStatNode(node, parent);
}

}  // namespace telvo::protocol
