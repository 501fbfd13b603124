/*
 * Holds one registry entry's properties and answers class and path questions about it. Stored
 * values live in properties_, whole values computed on each read live in live_, and per-key number
 * fillers live in liveNumbers_. setProperty and setLiveProperty remove the key from the other
 * maps, while setLiveNumbers adds a filler beside whatever already holds the key. Class checks
 * fall back on a shared ClassTable, and paths come from walking parent() up to the root.
 */
#include "platform/registry/Entry.h"

#include <algorithm>

namespace telvo::registry {

// An unlisted class is taken as a kind of IOService, IOService as a kind of IORegistryEntry, and
// the walk ends at IORegistryEntry. Example: an unlisted "Foo" against "IORegistryEntry" goes Foo,
// IOService, IORegistryEntry and is true on the third step. A cycle ends with false after 64
// steps.
bool ClassTable::conformsTo(const std::string& className, const std::string& ancestor) const {
    std::string cls = className;
    // Bounded walk: a careless declaration loop must not hang matching.
    for (int depth = 0; depth < 64; ++depth) {
        if (cls == ancestor) return true;
        if (auto it = superclass.find(cls); it != superclass.end()) {
            cls = it->second;
        } else if (cls == "IORegistryEntry") {
            return false;
        } else if (cls == "IOService") {
            cls = "IORegistryEntry";
        } else {
            cls = "IOService";
        }
    }
    return false;
}

Entry::Entry(std::shared_ptr<const ClassTable> classes, std::string className, std::string name, uint64_t entryID)
    : classes_(std::move(classes)), className_(std::move(className)), name_(std::move(name)), entryID_(entryID) {}

std::string Entry::bsdName() const {
    Value v = property("BSD Name");
    return v.isString() ? v.string() : std::string();
}

// The search is depth-first in children's order, and the first non-empty name found wins.
std::string Entry::bsdNameBelow() const {
    std::string name = bsdName();
    if (!name.empty()) return name;
    for (const auto& child : children()) {
        name = child->bsdNameBelow();
        if (!name.empty()) return name;
    }
    return "";
}

Value Entry::properties() const {
    ValueDictionary all = properties_;
    for (const auto& [key, read] : live_) all[key] = read();
    return Value(std::move(all));
}

Value Entry::property(const std::string& key) const {
    if (auto live = live_.find(key); live != live_.end()) return live->second();
    if (auto it = properties_.find(key); it != properties_.end()) return it->second;
    return Value();
}

bool Entry::propertyNumbers(const std::string& key, const std::string_view* names, size_t count,
                            double* out) const {
    // Out is zeroed first, so names that are not found read 0. A live filler that fails leaves all
    // zeros and returns false.
    std::fill(out, out + count, 0.0);
    if (auto numbers = liveNumbers_.find(key); numbers != liveNumbers_.end()) {
        if (numbers->second(names, count, out)) return true;
        std::fill(out, out + count, 0.0);
        return false;
    }
    // A missing name stays 0, and the result is still true even when no name matches.
    const Value dictionary = property(key);
    if (!dictionary.isDictionary()) return false;
    const ValueDictionary& d = dictionary.dictionary();
    for (size_t i = 0; i < count; ++i)
        if (auto it = d.find(std::string(names[i])); it != d.end()) out[i] = it->second.doubleValue();
    return true;
}

bool Entry::hasProperty(const std::string& key) const {
    return live_.count(key) != 0 || properties_.count(key) != 0;
}

void Entry::setProperty(const std::string& key, Value value) {
    live_.erase(key);
    liveNumbers_.erase(key);
    properties_[key] = std::move(value);
}

void Entry::setLiveProperty(const std::string& key, LiveProperty read) {
    properties_.erase(key);
    liveNumbers_.erase(key);
    live_[key] = std::move(read);
}

void Entry::setLiveNumbers(const std::string& key, LiveNumbers read) { liveNumbers_[key] = std::move(read); }

void Entry::removeProperty(const std::string& key) {
    properties_.erase(key);
    live_.erase(key);
    liveNumbers_.erase(key);
}

// Slashes become underscores so a name cannot add path levels. Example: name "a/b" with location
// "1" gives "a_b@1".
std::string Entry::pathComponent() const {
    std::string component = name_;
    for (char& c : component)
        if (c == '/') c = '_';
    if (!location_.empty()) component += "@" + location_;
    return component;
}

std::string Entry::path() const {
    std::vector<std::string> components;
    for (EntryRef e = shared_from_this(); e; e = e->parent()) {
        // The root adds no component, so the root itself gives "IOService:/".
        if (!e->parent()) break;  // the root has no component of its own
        components.push_back(e->pathComponent());
    }
    std::string p = "IOService:";
    if (components.empty()) return p + "/";
    for (auto it = components.rbegin(); it != components.rend(); ++it) p += "/" + *it;
    return p;
}

bool Entry::conformsTo(const std::string& className) const {
    if (className_ == className) return true;
    return classes_ && classes_->conformsTo(className_, className);
}

}  // namespace telvo::registry
