/*
 * Implements KeptFile's reading. read() chooses a descriptor, readFrom() fills the growing buffer,
 * and rereadable() decides whether a freshly opened descriptor is kept. A kept descriptor is
 * dropped when ProcRoot's generation changes or a read through it fails, and the file is then
 * opened again by its path under ProcRoot or its host path.
 */
#include "platform/host/KeptFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

#include "platform/host/ProcRoot.h"

namespace telvo::host {

namespace {
// procfs and sysfs make a file's text when it is read from offset 0, so one descriptor
// serves every later read.
bool rereadable(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}
}  // namespace

KeptFile::KeptFile(std::string kernelPath) : kernelPath_(std::move(kernelPath)) {}

KeptFile KeptFile::atHostPath(std::string path) {
    KeptFile file(std::move(path));
    file.underProcRoot_ = false;
    return file;
}

KeptFile::~KeptFile() { close(); }

KeptFile::KeptFile(KeptFile&& other) noexcept
    : kernelPath_(std::move(other.kernelPath_)),
      underProcRoot_(other.underProcRoot_),
      fd_(std::exchange(other.fd_, -1)),
      rootGeneration_(other.rootGeneration_),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

// The source is left with fd -1 and capacity 0, so its destructor closes nothing and its next read
// allocates a fresh buffer.
KeptFile& KeptFile::operator=(KeptFile&& other) noexcept {
    if (this != &other) {
        close();
        kernelPath_ = std::move(other.kernelPath_);
        underProcRoot_ = other.underProcRoot_;
        fd_ = std::exchange(other.fd_, -1);
        rootGeneration_ = other.rootGeneration_;
        buffer_ = std::move(other.buffer_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void KeptFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A positioned read uses pread at offset size_, starting from 0, for a kept descriptor; a freshly
// opened one is already at offset 0.
bool KeptFile::readFrom(int fd, bool positioned) {
    size_ = 0;
    if (capacity_ == 0) {
        capacity_ = 4096;
        buffer_.reset(new char[capacity_]);
    }
    for (;;) {
        // At least 1024 bytes of room are kept free: with 4096 bytes, once 3073 are read the
        // buffer doubles to 8192.
        if (capacity_ - size_ < 1024) {
            // Grown by copying only what was read; the new room is not filled.
            std::unique_ptr<char[]> bigger(new char[capacity_ * 2]);
            std::memcpy(bigger.get(), buffer_.get(), size_);
            buffer_ = std::move(bigger);
            capacity_ *= 2;
        }
        const ssize_t n = positioned ? ::pread(fd, buffer_.get() + size_, capacity_ - size_, off_t(size_))
                                     : ::read(fd, buffer_.get() + size_, capacity_ - size_);
        if (n < 0) {
            if (errno == EINTR) continue;
            // On failure size_ is reset, so text() is empty as the header promises.
            size_ = 0;
            return false;
        }
        if (n == 0) return true;
        size_ += size_t(n);
    }
}

bool KeptFile::read() {
    // A host-path file uses generation 0, so a root change never closes it.
    const uint64_t generation = underProcRoot_ ? ProcRoot::generation() : 0;
    if (fd_ >= 0 && generation != rootGeneration_) close();
    if (fd_ >= 0) {
        if (readFrom(fd_, true)) return true;
        // A device that went away, or a file that no longer reads: open it afresh once.
        close();
    }
    // The generation is stored before opening, so a descriptor kept below belongs to the root it
    // was opened under.
    rootGeneration_ = generation;
    const std::string path = underProcRoot_ ? ProcRoot::path(kernelPath_) : kernelPath_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        size_ = 0;
        return false;
    }
    const bool ok = readFrom(fd, false);
    // Only a successful read on procfs or sysfs keeps the descriptor. Any other is closed with
    // errno saved, so a failed read reports its own error.
    if (ok && rereadable(fd)) {
        fd_ = fd;
    } else {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return ok;
}

}  // namespace telvo::host
