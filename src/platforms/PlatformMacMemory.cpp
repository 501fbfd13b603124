// PlatformMac: the memory slots.
#include "platform/dispatch/Queue.h"
#include "platform/host/MemoryDevices.h"
#include "platform/host/ProcRoot.h"
#include "platforms/PlatformMac.h"

namespace telvo {

void PlatformMac::fetchMemoryInfo(std::function<void()> done) {
    // Only a weak reference travels, so a platform destroyed meanwhile is skipped and `done` is
    // then not called.
    std::weak_ptr<PlatformMac> weak = weak_from_this();
    std::string sys = host::ProcRoot::path("/sys");
    // The device scan runs off the main queue; its result is applied on the main queue.
    dispatch::Queue::global()->async([weak, sys, done = std::move(done)] {
        ValueArray slots = host::readMemoryDevices(sys);
        dispatch::Queue::main()->async([weak, slots = std::move(slots), done] {
            auto self = weak.lock();
            if (!self) return;
            self->setMemorySlotInfo(Value(slots));
            if (done) done();
        });
    });
}

}  // namespace telvo
