#include "collectors/framework/SampleRun.h"

#include <cstring>
#include <map>
#include <memory>

#include "collectors/framework/StatNodeWriter.h"
#include "collectors/framework/XMLNumberFormat.h"
#include "collectors/framework/XMLSampleForm.h"

namespace telvo {

namespace {
// The plans a thread made last. A plan is kept with a copy of the configuration it was made
// from: values are copied on write while shared, so the configuration of a collector still
// is that same dictionary, unchanged, exactly while its storage is the one kept here.
struct KeptPlan {
    Value config;
    int64_t valueCount = 0;
    int64_t protocol = 0;
    std::shared_ptr<const void> plan;
};
constexpr size_t kKeptPlans = 64;
thread_local std::vector<KeptPlan> tKeptPlans;
}  // namespace

SampleRun::SampleRun(const Value& config, int64_t valueCount, int64_t protocol)
    : plan_(planFor(config, valueCount, protocol)), valueCount_(valueCount) {}

std::shared_ptr<const SampleRun::Plan> SampleRun::planFor(const Value& config, int64_t valueCount, int64_t protocol) {
    const bool dictionary = config.isDictionary();
    if (dictionary) {
        for (const KeptPlan& kept : tKeptPlans)
            if (&kept.config.dictionary() == &config.dictionary() && kept.valueCount == valueCount &&
                kept.protocol == protocol)
                return std::static_pointer_cast<const Plan>(kept.plan);
    }
    auto plan = std::make_shared<const Plan>(makePlan(config, valueCount, protocol));
    if (dictionary) {
        if (tKeptPlans.size() >= kKeptPlans) tKeptPlans.erase(tKeptPlans.begin());
        tKeptPlans.push_back({config, valueCount, protocol, plan});
    }
    return plan;
}

SampleRun::Plan SampleRun::makePlan(const Value& config, int64_t valueCount, int64_t protocol) {
    // The dictionary of a sample is ordered by name; "empty", "time" and "id" are stored after
    // the values and replace a value of the same name.
    std::map<std::string, Attribute> plan;
    for (const auto& [name, position] : config["xmlSampleKeys"].dictionary()) {
        Attribute a{name, Kind::Value};
        int64_t p = position.isNumber() ? position.intValue() : 0;
        if (p >= 0 && p < valueCount) {
            a.position = p;
            xmlsampleform::ValueScaling scaling = xmlsampleform::scalingFor(name, config, protocol);
            a.divide = scaling.divide;
            a.divisor = scaling.divisor;
            a.multiply = scaling.multiply;
            a.factor = scaling.factor;
        }
        plan.emplace(name, a);
    }
    auto empty = plan.find("empty");
    if (empty != plan.end())
        empty->second.kind = Kind::ValueOrEmpty;
    else
        plan.emplace("empty", Attribute{"empty", Kind::Empty});
    plan["time"] = Attribute{"time", Kind::Time};
    plan["id"] = Attribute{"id", Kind::Id};
    Plan attributes;
    for (auto& [name, a] : plan) {
        std::string opening(1, ' ');
        statnodewriter::appendName(opening, a.name);
        opening.append("=\"", 2);
        a.opening = std::move(opening);
        attributes.push_back(std::move(a));
    }
    return attributes;
}

void SampleRun::add(const statsample& slot) {
    const bool has = slot.values != nullptr;
    hasValues_.push_back(has);
    for (int64_t i = 0; i < valueCount_; ++i) values_.push_back(has ? slot.values[i] : 0.0);
    times_.push_back(slot.time);
    ids_.push_back(slot.sampleID);
    empty_.push_back(slot.empty != 0);
}

template <class Emit>
void SampleRun::each(size_t sample, Emit&& emit) const {
    for (const Attribute& a : *plan_) {
        if (a.kind == Kind::Empty && !empty_[sample]) continue;
        emit(a);
    }
}

char* SampleRun::writeText(char* at, const Attribute& a, size_t sample) const {
    switch (a.kind) {
        case Kind::Empty:
            *at++ = '1';
            break;
        case Kind::ValueOrEmpty:
            if (empty_[sample]) {
                *at++ = '1';
                break;
            }
            [[fallthrough]];
        case Kind::Value:
            if (a.position >= 0 && hasValues_[sample]) {
                double v = values_[sample * size_t(valueCount_) + size_t(a.position)];
                if (a.divide) v = v / a.divisor;
                if (a.multiply) v = v * a.factor;
                at = xmlnumber::writeValue(at, v);
            }
            break;
        case Kind::Time:
            at = xmlnumber::writeWhole(at, times_[sample]);
            break;
        case Kind::Id:
            at = xmlnumber::writeWhole(at, ids_[sample]);
            break;
    }
    return at;
}

std::string SampleRun::text(const Attribute& a, size_t sample) const {
    char buf[xmlnumber::kMaxText];
    return std::string(buf, writeText(buf, a, sample));
}

size_t SampleRun::estimatedBytes() const {
    size_t perSample = 9;  // "<s" and "></s>" and a little
    for (const Attribute& a : *plan_) perSample += a.opening.size() + 12;
    return size() * perSample;
}

void SampleRun::appendXML(std::string& out) const {
    // Each s element is written into a buffer of the most one can take and appended whole.
    // The texts are numbers and "1": nothing in them needs escaping.
    size_t room = 7;  // "<s" and "></s>"
    for (const Attribute& a : *plan_) room += a.opening.size() + xmlnumber::kMaxText + 1;
    std::unique_ptr<char[]> buffer(new char[room]);
    for (size_t sample = 0; sample < size(); ++sample) {
        char* at = buffer.get();
        std::memcpy(at, "<s", 2);
        at += 2;
        each(sample, [&](const Attribute& a) {
            std::memcpy(at, a.opening.data(), a.opening.size());
            at = writeText(at + a.opening.size(), a, sample);
            *at++ = '"';
        });
        std::memcpy(at, "></s>", 5);
        at += 5;
        out.append(buffer.get(), size_t(at - buffer.get()));
    }
}

std::vector<StatNodePtr> SampleRun::nodes() const {
    std::vector<StatNodePtr> out;
    for (size_t sample = 0; sample < size(); ++sample) {
        StatNodePtr s = StatNode::element("s");
        each(sample, [&](const Attribute& a) { s->setAttribute(a.name, text(a, sample)); });
        out.push_back(s);
    }
    return out;
}

}  // namespace telvo
