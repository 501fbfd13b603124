/*
 * Answers server-info requests with a description of the machine instead of samples.
 * xmlNodesFromAttributes builds one "stat" element of type "serverinfo": a "general" child with
 * model, name, variation, OS, processor and memory taken from the current platform, then one child
 * per memory slot. xmlRequestWithProtocol builds the matching request.
 */
#include "collectors/sensors/ServerInfoCollector.h"

#include "collectors/framework/SharedCollector.h"
#include "platforms/PlatformController.h"

namespace telvo {

std::shared_ptr<ServerInfoCollector> ServerInfoCollector::sharedServerInfoCollector() {
    return SharedCollector<ServerInfoCollector>::get([] { return std::make_shared<ServerInfoCollector>(); });
}

void ServerInfoCollector::resetForTesting() { SharedCollector<ServerInfoCollector>::drop(); }

ServerInfoCollector::ServerInfoCollector() : StatCollector(0) { config().set("xmlNoSamples", Value(true)); }

std::vector<StatNodePtr> ServerInfoCollector::xmlNodesFromAttributes(const Value&) {
    PlatformMacPtr platform = PlatformController::currentPlatform();
    StatNodePtr stat = StatNode::element("stat");
    stat->setAttribute("type", "serverinfo");
    StatNodePtr general = StatNode::element("s");
    general->setAttribute("type", "general");
    general->setAttribute("model", platform->identifier());
    general->setAttribute("name", platform->name());
    // The serial number's suffix that tells the model's variations apart (not the release text).
    general->setAttribute("variation", PlatformMac::variation());
    general->setAttribute("os", platform->osVersion());
    general->setAttribute("cpu", platform->cpu());
    general->setAttribute("memory", platform->memory());
    stat->addChild(general);
    // Children follow the platform's slot order; without slots only the "general" child is sent.
    for (const Value& slot : platform->memorySlotInfo().array()) {
        // The slot's own "dimm_type" would take the element's "type" too; the element keeps
        // "memoryslot", its one type.
        StatNodePtr s = StatNode::element("s");
        s->setAttribute("type", "memoryslot");
        s->setAttribute("name", slot["_name"].stringValue());
        s->setAttribute("size", slot["dimm_size"].stringValue());
        s->setAttribute("speed", slot["dimm_speed"].stringValue());
        stat->addChild(s);
    }
    return {stat};
}

std::vector<StatNodePtr> ServerInfoCollector::xmlRequestWithProtocol(int64_t protocol) {
    // Protocol 1 sends no request at all; any other protocol asks for "serverinfo" with "samples"
    // set to "0".
    if (protocol == 1) return {};
    StatNodePtr stat = StatNode::element("stat");
    stat->setAttribute("type", "serverinfo");
    stat->setAttribute("samples", "0");
    return {stat};
}

}  // namespace telvo
