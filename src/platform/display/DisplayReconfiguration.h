#pragma once
// Display reconfiguration callbacks: callers are told whenever the kernel reports a change of
// its DRM devices (a display attached or removed, a mode set), as the kernel's uevent socket
// carries it ("change" of subsystem "drm", HOTPLUG=1 for connector changes). One socket serves
// every registration; it is open while at least one is.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace telvo::display {

class DisplayReconfiguration {
public:
    // Called on a private queue of the watcher: callers move their work to their own queue.
    using Callback = std::function<void()>;
    using Token = uint64_t;

    static Token registerCallback(Callback callback);
    static void removeCallback(Token token);

    // Handles one message as the watcher does (the kernel-sender check is the caller's):
    // tells every registration when it is a DRM device event.
    static void handleMessage(const char* data, size_t length);
    // Tests: no socket, only what they hand in.
    static void setSourcesEnabledForTesting(bool enabled);
    static void resetForTesting();
};

}  // namespace telvo::display
