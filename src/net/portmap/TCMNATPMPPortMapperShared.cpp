// TCMNATPMPPortMapper: the process-wide instance.
#include <mutex>

#include "net/portmap/TCMNATPMPPortMapper.h"

namespace telvo {

namespace {
std::mutex gSharedMutex;
std::shared_ptr<TCMNATPMPPortMapper> gShared;
}  // namespace

// Created on first call under gSharedMutex, so callers that race on the first call still get one
// instance. Every later call returns that same pointer.
std::shared_ptr<TCMNATPMPPortMapper> TCMNATPMPPortMapper::sharedInstance() {
    std::lock_guard lock(gSharedMutex);
    if (!gShared) gShared = std::make_shared<TCMNATPMPPortMapper>();
    return gShared;
}

// Drops only the global reference. Holders of the old pointer keep that instance alive, and the
// next sharedInstance() makes a new one.
void TCMNATPMPPortMapper::resetForTesting() {
    std::lock_guard lock(gSharedMutex);
    gShared.reset();
}

}  // namespace telvo
