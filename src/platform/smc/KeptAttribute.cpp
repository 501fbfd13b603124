#include "platform/smc/KeptAttribute.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace telvo::smc {

KeptAttribute::KeptAttribute(KeptAttribute&& other) noexcept
    : path_(std::move(other.path_)), check_(std::move(other.check_)), fd_(other.fd_) {
    other.fd_ = -1;
}

KeptAttribute& KeptAttribute::operator=(KeptAttribute&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        check_ = std::move(other.check_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void KeptAttribute::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool KeptAttribute::readInteger(int64_t& value) {
    if (fd_ < 0) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
        // Checked after the open: a descriptor opened on a stranger's attribute is refused
        // here, and one opened on the source's own stays with it (once that goes, the reads
        // through it fail), so nothing read through it can be a stranger's.
        if (check_ && !check_()) {
            close();
            return false;
        }
    }
    char buf[32];
    ssize_t n;
    do {
        n = ::pread(fd_, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        buf[n] = '\0';
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(buf, &end, 10);
        if (errno == 0 && end != buf && (*end == '\0' || *end == '\n')) {
            value = v;
            return true;
        }
    }
    // The node may have gone (a removed attribute's descriptor fails with ENODEV for good,
    // even after a new one appears at its path): the next read opens the path again.
    close();
    return false;
}

}  // namespace telvo::smc
