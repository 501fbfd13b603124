// A setup plug-in that only tells which one it is: its install location is TELVO_PROBE_NAME;
// it has no helper and every install or uninstall fails.
#include <cstring>

#include "setup/SetupBundleTable.h"

namespace {

int gObject;

size_t copyName(void*, char* buffer, size_t size) {
    const size_t length = std::strlen(TELVO_PROBE_NAME);
    if (buffer && size > 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        std::memcpy(buffer, TELVO_PROBE_NAME, n);
        buffer[n] = 0;
    }
    return length;
}

void fails(void*, const char*, TelvoSetupBundleReply reply, void* context) {
    if (reply) reply(context, -1);
}

const TelvoSetupBundleTable kTable = {
    TELVO_SETUP_BUNDLE_TABLE_VERSION,
    sizeof(TelvoSetupBundleTable),
    []() -> void* { return &gObject; },
    [](void*, const char*) {},
    [](void*, int) {},
    [](void*, const char*) { return 0; },
    fails,
    fails,
    copyName,
    [](void*) {},
    [](void*) {},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TelvoSetupBundleTable* SetupBundleInstaller(uint32_t version) {
    return version == TELVO_SETUP_BUNDLE_TABLE_VERSION ? &kTable : nullptr;
}
