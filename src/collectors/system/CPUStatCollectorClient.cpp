// CPUStatCollector: the client side's reading of a received stat element.
#include <charconv>
#include <string>

#include "collectors/system/CPUStatCollector.h"

namespace telvo {

namespace {
// The attribute as a whole number of int's range; false when absent or anything else.
bool wholeNumber(const StatNode& node, const char* name, int& out) {
    const std::string* text = node.attribute(name);
    if (!text || text->empty()) return false;
    int value = 0;
    const char* end = text->data() + text->size();
    auto [at, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || at != end) return false;
    out = value;
    return true;
}
}  // namespace

void CPUStatCollector::xmlProcessStatNode(const StatNode& node, int64_t interval) {
    if (interval != 0) return;
    int count = 0;
    if (wholeNumber(node, "tasks", count)) setTaskCount(count);
    if (wholeNumber(node, "threads", count)) setThreadCount(count);
}

}  // namespace telvo
