// UptimeStatCollector: the client side's reading of a received stat element.
#include <charconv>
#include <cmath>
#include <string>

#include "collectors/system/UptimeStatCollector.h"

namespace telvo {

void UptimeStatCollector::xmlProcessStatNode(const StatNode& node, int64_t) {
    const std::string* text = node.attribute("u");
    if (!text || text->empty()) return;
    double seconds = 0;
    const char* end = text->data() + text->size();
    // The server writes "%.2f"; read without the process's locale.
    auto [at, error] = std::from_chars(text->data(), end, seconds);
    if (error != std::errc() || at != end || !std::isfinite(seconds)) return;
    setUptime(seconds);
}

}  // namespace telvo
