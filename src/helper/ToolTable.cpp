/*
 * Resolves the tool a step names to the host program run for it: a test override first, then
 * launchctl through the launchd lookup, then the fixed table; any other name gives the empty
 * string.
 */
#include "helper/ToolTable.h"

#include <map>
#include <mutex>

#include "platform/launchd/LaunchctlProgram.h"

namespace telvo::helper {

namespace {

std::mutex& overridesMutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::string>& overrides() {
    static std::map<std::string, std::string> m;
    return m;
}

}  // namespace

std::string hostTool(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(overridesMutex());
        auto it = overrides().find(name);
        if (it != overrides().end()) return it->second;
    }
    static const std::map<std::string, std::string> table{
        {"/bin/sh", "/bin/sh"},
    };
    if (name == "/bin/launchctl") return launchd::launchctlProgram();
    auto it = table.find(name);
    return it == table.end() ? std::string() : it->second;
}

// An empty host removes the override, so the name falls back to the normal lookup.
void setToolForTesting(const std::string& name, const std::string& host) {
    std::lock_guard<std::mutex> lock(overridesMutex());
    if (host.empty()) overrides().erase(name);
    else overrides()[name] = host;
}

}  // namespace telvo::helper
