/*
 * Builds the attributes of one s element from a ring slot and the collector's configuration.
 * Scaling reads the divide and multiply settings once for a protocol, and sampleDictionary, scaled
 * and scalingFor apply them for each attribute name. Values at the configured "xmlSampleKeys"
 * positions are scaled and formatted "%.2f", then "empty" and "time" are added.
 */
#include "collectors/framework/XMLSampleForm.h"

#include <cmath>

#include "collectors/framework/XMLNumberFormat.h"

namespace telvo::xmlsampleform {

namespace {
// Entries that are not numbers are ignored here, as nameListed ignores entries that are not
// strings.
bool protocolListed(const Value& list, int64_t protocol) {
    for (const Value& entry : list.array())
        if (entry.isNumber() && entry.intValue() == protocol) return true;
    return false;
}
bool nameListed(const Value& list, const std::string& name) {
    for (const Value& entry : list.array())
        if (entry.isString() && entry.string() == name) return true;
    return false;
}

// One scaling step (divide or multiply) as the configuration states it for one protocol,
// read once per sample rather than once per value.
struct Step {
    bool applies = false;  // a factor is configured and the protocol is among those listed
    double factor = 1;
    const Value* excluded = nullptr;

    // A step applies only when its factor key is present. A missing protocols key lets it apply to
    // every protocol, while a present one must list this protocol. Exclusions are kept as a
    // pointer into config, so config must outlive the Step. factor stays 1 whenever the step does
    // not apply.
    Step(const Value& config, const std::string& factorKey, const std::string& protocolsKey,
         const std::string& excludeKey, int64_t protocol) {
        const ValueDictionary& d = config.dictionary();
        auto f = d.find(factorKey);
        if (f == d.end()) return;
        auto p = d.find(protocolsKey);
        if (p != d.end() && !protocolListed(p->second, protocol)) return;
        auto e = d.find(excludeKey);
        if (e != d.end()) excluded = &e->second;
        factor = f->second.doubleValue();
        applies = true;
    }
    // A name on the exclude list skips the step even when the step applies to the protocol.
    bool appliesTo(const std::string& name) const { return applies && !(excluded && nameListed(*excluded, name)); }
};

struct Scaling {
    Step divide;
    Step multiply;
    Scaling(const Value& config, int64_t protocol)
        : divide(config, kDivide, kDivideProtocols, kDivideExclude, protocol),
          multiply(config, kMultiply, kMultiplyProtocols, kMultiplyExclude, protocol) {}
    // Division runs before multiplication: with divide 1024 and multiply 100, 2048 becomes 2 and
    // then 200.
    double apply(double v, const std::string& name) const {
        if (divide.appliesTo(name)) v = v / divide.factor;
        if (multiply.appliesTo(name)) v = v * multiply.factor;
        return v;
    }
    static inline const std::string kDivide = "xmlSampleDivide";
    static inline const std::string kDivideProtocols = "xmlSampleDivideProtocols";
    static inline const std::string kDivideExclude = "xmlSampleDivideExcludeKeys";
    static inline const std::string kMultiply = "xmlSampleMultiply";
    static inline const std::string kMultiplyProtocols = "xmlSampleMultiplyProtocols";
    static inline const std::string kMultiplyExclude = "xmlSampleMultiplyExcludeKeys";
};

const std::string kXMLSampleKeys = "xmlSampleKeys";
}  // namespace

double scaled(double v, const std::string& name, const Value& config, int64_t protocol) {
    return Scaling(config, protocol).apply(v, name);
}

ValueScaling scalingFor(const std::string& name, const Value& config, int64_t protocol) {
    const Scaling scaling(config, protocol);
    ValueScaling out;
    out.divide = scaling.divide.appliesTo(name);
    // For an excluded name the configured factor is still copied, so only the flags tell whether a
    // step is used.
    out.divisor = scaling.divide.factor;
    out.multiply = scaling.multiply.appliesTo(name);
    out.factor = scaling.multiply.factor;
    return out;
}

std::string attributeText(const Value& value) {
    if (value.isString()) return value.string();
    if (value.isBoolean()) return std::string(1, value.boolValue() ? '1' : '0');
    // isDouble is tested before isNumber, so a non-finite double comes out as "" and not as its
    // string value.
    if (value.isDouble()) return std::isfinite(value.doubleValue()) ? value.stringValue() : std::string();
    if (value.isNumber()) return value.stringValue();
    return std::string();
}

Value sampleDictionary(const statsample& sample, const Value& config, int64_t count, int64_t protocol,
                       bool emptyAsBoolean) {
    const Scaling scaling(config, protocol);
    ValueDictionary d;
    for (const auto& [name, position] : config[kXMLSampleKeys].dictionary()) {
        // A position that is not a number is read as 0.
        int64_t p = position.isNumber() ? position.intValue() : 0;
        // An out-of-range position, or a slot without values, still writes its key, with "". For
        // example, with count 2 a position of 2 names no value.
        if (p < 0 || p >= count || !sample.values) {
            d.emplace_hint(d.end(), name, Value(std::string()));
            continue;
        }
        // A scaled value that is not finite is written as "" by xmlnumber::value.
        d.emplace_hint(d.end(), name, Value(xmlnumber::value(scaling.apply(sample.values[p], name))));
    }
    // These are set after the configured keys, so a configured key named "empty" or "time" is
    // overwritten, and "time" is always present.
    if (sample.empty) d["empty"] = emptyAsBoolean ? Value(true) : Value("1");
    d["time"] = Value(xmlnumber::whole(sample.time));
    return Value(std::move(d));
}

}  // namespace telvo::xmlsampleform
