/*
 * Object is a tagged value. Scalars, bytes, strings, dates and UUIDs sit inline in the variant v_,
 * while arrays and dictionaries sit in a container held by shared_ptr, which copies of an Object
 * share. Each typed accessor answers a zero or empty default when the type differs, so callers
 * need not test type() first. append() and set() change a container in place only while
 * soleOwner() finds this Object its one holder; otherwise they clone it first, so a change never
 * shows through another copy.
 */
#include "platform/xpc/Object.h"

#include <cinttypes>
#include <cstdio>

namespace telvo::xpc {

namespace {

// Whether `shared` is the one reference left to its container, which may then be changed in
// place. use_count() reads the count without ordering anything: a copy let go on another thread
// after its last read of the container is ordered before the change only through a
// read-modify-write of the count, which taking and letting go of a reference here makes.
template <class T>
bool soleOwner(const std::shared_ptr<T>& shared) {
    if (shared.use_count() > 1) return false;
    std::shared_ptr<T>(shared).reset();
    return true;
}

}  // namespace

Object Object::boolean(bool b) { Object o; o.v_ = b; return o; }
Object Object::int64(int64_t i) { Object o; o.v_ = i; return o; }
Object Object::uint64(uint64_t i) { Object o; o.v_ = UnsignedTag{i}; return o; }
Object Object::real(double d) { Object o; o.v_ = DoubleTag{d}; return o; }
Object Object::data(Bytes bytes) { Object o; o.v_ = std::move(bytes); return o; }
Object Object::string(std::string bytes) { Object o; o.v_ = StringTag{std::move(bytes)}; return o; }
Object Object::date(int64_t nanoseconds) { Object o; o.v_ = DateTag{nanoseconds}; return o; }
Object Object::uuid(const UUIDBytes& bytes) { Object o; o.v_ = bytes; return o; }
// The elements move into a fresh container; copies of the returned Object share it until one of
// them is changed.
Object Object::array(ObjectArray elements) {
    Object o;
    o.v_ = std::make_shared<ObjectArray>(std::move(elements));
    return o;
}
Object Object::dictionary(ObjectDictionary entries) {
    Object o;
    o.v_ = std::make_shared<ObjectDictionary>(std::move(entries));
    return o;
}

const char* Object::typeName() const {
    static const char* const kNames[] = {"null", "bool",   "int64", "uint64", "double",    "data",
                                         "string", "date", "uuid",  "array",  "dictionary"};
    // Indexed by the variant's alternative, so these eleven names must keep the order of v_'s
    // alternatives.
    return kNames[v_.index()];
}

// A mismatched type answers false here, and 0 in the numeric accessors below.
bool Object::boolValue() const { return type() == Type::Bool && std::get<bool>(v_); }
int64_t Object::int64Value() const { return type() == Type::Int64 ? std::get<int64_t>(v_) : 0; }
uint64_t Object::uint64Value() const { return type() == Type::UInt64 ? std::get<UnsignedTag>(v_).u : 0; }
double Object::doubleValue() const { return type() == Type::Double ? std::get<DoubleTag>(v_).d : 0; }
int64_t Object::dateValue() const { return type() == Type::Date ? std::get<DateTag>(v_).ns : 0; }

const Bytes& Object::dataValue() const {
    // A static empty value, so the reference returned for a mismatched type never dangles.
    static const Bytes kEmpty;
    return type() == Type::Data ? std::get<Bytes>(v_) : kEmpty;
}

const std::string& Object::stringValue() const {
    static const std::string kEmpty;
    return type() == Type::String ? std::get<StringTag>(v_).s : kEmpty;
}

UUIDBytes Object::uuidValue() const { return type() == Type::UUID ? std::get<UUIDBytes>(v_) : UUIDBytes{}; }

const ObjectArray& Object::arrayValue() const {
    static const ObjectArray kEmpty;
    return type() == Type::Array ? *std::get<std::shared_ptr<ObjectArray>>(v_) : kEmpty;
}

const ObjectDictionary& Object::dictionaryValue() const {
    static const ObjectDictionary kEmpty;
    return type() == Type::Dictionary ? *std::get<std::shared_ptr<ObjectDictionary>>(v_) : kEmpty;
}

void Object::append(Object element) {
    // Any other type is dropped and replaced by an empty array: appending x to an int64 5 yields
    // an array holding only x.
    if (type() != Type::Array) v_ = std::make_shared<ObjectArray>();
    auto& shared = std::get<std::shared_ptr<ObjectArray>>(v_);
    // The clone copies the element list only; nested containers inside the elements stay shared
    // with the other copies.
    if (!soleOwner(shared)) shared = std::make_shared<ObjectArray>(*shared);
    shared->push_back(std::move(element));
}

void Object::set(const std::string& key, Object value) {
    // As in append: a non-dictionary becomes an empty dictionary first, and a key already present
    // is overwritten.
    if (type() != Type::Dictionary) v_ = std::make_shared<ObjectDictionary>();
    auto& shared = std::get<std::shared_ptr<ObjectDictionary>>(v_);
    if (!soleOwner(shared)) shared = std::make_shared<ObjectDictionary>(*shared);
    (*shared)[key] = std::move(value);
}

const Object* Object::get(const std::string& key) const {
    if (type() != Type::Dictionary) return nullptr;
    const ObjectDictionary& entries = dictionaryValue();
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

// Containers count elements, data and string count bytes, and null and every scalar count 0.
size_t Object::count() const {
    switch (type()) {
        case Type::Array: return arrayValue().size();
        case Type::Dictionary: return dictionaryValue().size();
        case Type::Data: return dataValue().size();
        case Type::String: return stringValue().size();
        default: return 0;
    }
}

std::string Object::description() const {
    // 64 bytes hold the longest formatted int64, uint64, %.17g double or date.
    char buffer[64];
    std::string out = std::string("<") + typeName();
    switch (type()) {
        case Type::Null: break;
        case Type::Bool: out += boolValue() ? ": true" : ": false"; break;
        case Type::Int64: std::snprintf(buffer, sizeof buffer, ": %" PRId64, int64Value()); out += buffer; break;
        case Type::UInt64: std::snprintf(buffer, sizeof buffer, ": %" PRIu64, uint64Value()); out += buffer; break;
        // 17 significant digits are enough to read the same double back.
        case Type::Double: std::snprintf(buffer, sizeof buffer, ": %.17g", doubleValue()); out += buffer; break;
        case Type::Date: std::snprintf(buffer, sizeof buffer, ": %" PRId64 " ns", dateValue()); out += buffer; break;
        case Type::Data: out += ": length " + std::to_string(count()); break;
        case Type::String: {
            // Bytes outside printable ASCII are shown as \xNN, so a log line stays one line.
            out += ": \"";
            for (unsigned char c : stringValue()) {
                if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
                    out += char(c);
                } else {
                    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                    out += buffer;
                }
            }
            out += "\"";
            break;
        }
        case Type::UUID: {
            out += ": ";
            UUIDBytes u = uuidValue();
            for (size_t i = 0; i < u.size(); ++i) {
                // Dashes go before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 hex
                // grouping for 16 bytes.
                if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
                std::snprintf(buffer, sizeof buffer, "%02X", u[i]);
                out += buffer;
            }
            break;
        }
        case Type::Array:
        case Type::Dictionary: out += ": count " + std::to_string(count()); break;
    }
    return out + ">";
}

bool Object::operator==(const Object& other) const {
    if (type() != other.type()) return false;
    // Containers compare by contents: comparing the variants would compare shared_ptr addresses,
    // so two arrays built apart with equal elements would differ.
    if (type() == Type::Array) return arrayValue() == other.arrayValue();
    if (type() == Type::Dictionary) return dictionaryValue() == other.dictionaryValue();
    return v_ == other.v_;
}

}  // namespace telvo::xpc
