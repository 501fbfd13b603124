#pragma once
// A file system that a test holds still, as a user holds one they mounted: one regular file
// "f" (a page of zeros) under a FUSE mount in a folder of the test's, whose reads and flushes
// are never answered. Whoever faults a page of a mapping of "f", or closes its last descriptor
// of it (a process that execs holding it close-on-exec), waits in the kernel until the file
// system goes (`end()`, also at destruction: the connection is aborted, so every wait ends with
// an error). Mounting needs root and /dev/fuse; `mounted()` says whether it worked, `why()` why
// not. A forked child must close `device()` first: a child that ends holding it keeps the
// connection alive and is itself left waiting in the kernel.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace telvo::testing {

class StallingFuse {
public:
    explicit StallingFuse(std::string folder) : folder_(std::move(folder)) {
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            why_ = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("stall", folder_.c_str(), "fuse.stall", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = "mount fuse: " + std::string(std::strerror(errno));
            ::close(fd_);
            fd_ = -1;
            return;
        }
        mounted_ = true;
        server_ = std::thread([this] { serve(); });
        // Only once the server runs: the first look at the mount waits for its answer to INIT.
        struct stat st;
        if (::stat(folder_.c_str(), &st) == 0) connection_ = static_cast<int>(minor(st.st_dev));
    }
    ~StallingFuse() { end(); }
    StallingFuse(const StallingFuse&) = delete;
    StallingFuse& operator=(const StallingFuse&) = delete;

    bool mounted() const { return mounted_; }
    int device() const { return fd_; }
    const std::string& why() const { return why_; }
    std::string file() const { return folder_ + "/f"; }
    // How many reads and flushes wait for an answer that will not come.
    int stalled() const { return stalled_.load(); }

    // Aborts the connection (every waiter gets an error) and takes the mount away.
    void end() {
        if (!mounted_) return;
        mounted_ = false;
        stop_ = true;
        // Through the control file system where it is mounted; closing the last descriptor of
        // the device below aborts it too.
        if (connection_ >= 0) std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort") << "1";
        ::umount2(folder_.c_str(), MNT_DETACH);
        if (server_.joinable()) server_.join();
        ::close(fd_);  // the last descriptor of the device: the connection is aborted
        fd_ = -1;
    }

private:
    static constexpr uint64_t kFile = 2;

    static void fill(fuse_attr& attr, uint64_t node) {
        std::memset(&attr, 0, sizeof attr);
        attr.ino = node;
        attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
        attr.size = node == FUSE_ROOT_ID ? 0 : 4096;
        attr.blocks = node == FUSE_ROOT_ID ? 0 : 8;
        attr.blksize = 4096;
    }

    void reply(uint64_t unique, int error, const void* body, size_t size) {
        std::vector<char> out(sizeof(fuse_out_header) + (error ? 0 : size));
        fuse_out_header header{};
        header.len = uint32_t(out.size());
        header.error = error;
        header.unique = unique;
        std::memcpy(out.data(), &header, sizeof header);
        if (!error && size) std::memcpy(out.data() + sizeof header, body, size);
        (void)!::write(fd_, out.data(), out.size());
    }

    void serve() {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
        while (!stop_) {
            pollfd readable{fd_, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n < ssize_t(sizeof(fuse_in_header))) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
                return;  // unmounted
            }
            fuse_in_header in{};
            std::memcpy(&in, buffer.data(), sizeof in);
            const char* body = buffer.data() + sizeof in;
            switch (in.opcode) {
                case FUSE_INIT: {
                    fuse_init_in init{};
                    std::memcpy(&init, body, std::min(sizeof init, size_t(n) - sizeof in));
                    fuse_init_out out{};
                    out.major = FUSE_KERNEL_VERSION;
                    out.minor = FUSE_KERNEL_MINOR_VERSION;
                    out.max_readahead = init.max_readahead;
                    out.max_write = 4096;
                    out.max_background = 16;
                    out.congestion_threshold = 12;
                    reply(in.unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_LOOKUP: {
                    if (std::strcmp(body, "f") != 0 || in.nodeid != FUSE_ROOT_ID) {
                        reply(in.unique, -ENOENT, nullptr, 0);
                        break;
                    }
                    fuse_entry_out out{};
                    out.nodeid = kFile;
                    out.generation = 1;
                    out.entry_valid = 3600;
                    out.attr_valid = 3600;
                    fill(out.attr, kFile);
                    reply(in.unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_GETATTR: {
                    fuse_attr_out out{};
                    out.attr_valid = 3600;
                    fill(out.attr, in.nodeid);
                    reply(in.unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_OPEN:
                case FUSE_OPENDIR: {
                    fuse_open_out out{};
                    out.fh = 1;
                    reply(in.unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_READ:
                case FUSE_FLUSH:
                    ++stalled_;  // never answered
                    break;
                case FUSE_INTERRUPT:
                case FUSE_FORGET:
                case FUSE_BATCH_FORGET:
                    break;  // no answer is expected
                case FUSE_RELEASE:
                case FUSE_RELEASEDIR:
                case FUSE_DESTROY:
                    reply(in.unique, 0, nullptr, 0);
                    break;
                default:
                    reply(in.unique, -ENOSYS, nullptr, 0);
                    break;
            }
        }
    }

    std::string folder_;
    std::string why_;
    int fd_ = -1;
    int connection_ = -1;  // the device minor, the connection's name in fusectl
    bool mounted_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalled_{0};
    std::thread server_;
};

}  // namespace telvo::testing
