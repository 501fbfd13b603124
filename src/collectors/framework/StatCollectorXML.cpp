// The XML sample form on the collector side: the stat type, attributes and the sample
// dictionary of one collector-level slot.
#include "collectors/framework/StatCollector.h"
#include "collectors/framework/XMLSampleForm.h"

namespace telvo {

std::string StatCollector::statType() const { return std::string(); }

void StatCollector::addKey(const std::string& key, const Value& value, StatNode& node) {
    node.setAttribute(key, xmlsampleform::attributeText(value));
}

Value StatCollector::xmlSampleFromSample(const statsample& sample, int64_t protocol) const {
    return xmlsampleform::sampleDictionary(sample, config_, sampleValueCount(), protocol, false);
}

}  // namespace telvo
