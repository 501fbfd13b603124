// TCMPortMapper: the values a program showing the mapping keeps on the mapper.
#include "net/portmap/TCMPortMapper.h"

namespace telvo {

// The copy is taken under mutex_, the same lock that guards the mapping list, so this can be
// called from any queue.
std::string TCMPortMapper::externalIPAddress() const {
    std::lock_guard lock(mutex_);
    return externalIPAddress_;
}

// The whole string is replaced under the lock, so a reader gets either the old value or the new
// one.
void TCMPortMapper::setExternalIPAddress(const std::string& address) {
    std::lock_guard lock(mutex_);
    externalIPAddress_ = address;
}

std::string TCMPortMapper::routerName() const {
    std::lock_guard lock(mutex_);
    return routerName_;
}

void TCMPortMapper::setRouterName(const std::string& name) {
    std::lock_guard lock(mutex_);
    routerName_ = name;
}

std::string TCMPortMapper::mappingProtocol() const {
    std::lock_guard lock(mutex_);
    return mappingProtocol_;
}

void TCMPortMapper::setMappingProtocol(const std::string& protocol) {
    std::lock_guard lock(mutex_);
    mappingProtocol_ = protocol;
}

// Stored exactly as given, with no range checked.
int32_t TCMPortMapper::NATPMPStatus() const {
    std::lock_guard lock(mutex_);
    return NATPMPStatus_;
}

void TCMPortMapper::setNATPMPStatus(int32_t status) {
    std::lock_guard lock(mutex_);
    NATPMPStatus_ = status;
}

// Same lock and copy rule as the NAT-PMP status. Nothing in the mapper updates it.
int32_t TCMPortMapper::UPNPStatus() const {
    std::lock_guard lock(mutex_);
    return UPNPStatus_;
}

void TCMPortMapper::setUPNPStatus(int32_t status) {
    std::lock_guard lock(mutex_);
    UPNPStatus_ = status;
}

}  // namespace telvo
