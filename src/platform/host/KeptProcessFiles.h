#pragma once
// The per-process /proc files that the sampler reads every second (stat, statm, status, io,
// schedstat), kept open between passes and read again from offset 0, so that a pass opens only
// new ones.
// Every read lands in one buffer kept for the object's life and never cleared or filled
// beforehand: callers get a view of the bytes read, valid until the next read.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace telvo::host {

class KeptProcessFiles {
public:
    enum class File : uint8_t { stat, statm, status, io, schedstat };
    static constexpr size_t kFiles = 5;
    // No process beyond this many gets descriptors kept (a fork bomb is read the old way).
    static constexpr size_t kMaximumProcesses = 4096;
    // Listings that go by without keeping anything once opening ran out of descriptors.
    static constexpr int kListingsWithoutKeeping = 60;

    KeptProcessFiles() = default;
    ~KeptProcessFiles() { closeAll(); }
    KeptProcessFiles(const KeptProcessFiles&) = delete;
    KeptProcessFiles& operator=(const KeptProcessFiles&) = delete;

    enum class Read {
        ok,
        ended,   // the kept descriptor was of a process that has ended (errno ESRCH)
        failed,  // errno kept
    };
    // Reads `file` of `pid` whole; `text` views its bytes (empty when it could not be read)
    // until the next read. `procFolder` is the host path of "/proc/": the file's path is
    // made from it only when the file is opened, which is when no descriptor of it is kept
    // (or, outside procfs, to check it). A kept
    // descriptor whose process ended (ESRCH or nothing read) is closed with every other one
    // of that pid; the file is then opened by its path again only when `openAfterEnd` says
    // so, which reads whatever process holds the pid now. A file outside procfs (a test's
    // fixture tree) cannot tell that way: it counts as ended once its path names another
    // file or none.
    Read read(int32_t pid, File file, std::string_view procFolder, std::string_view& text, bool openAfterEnd);
    // The file's name in a process's folder ("stat", ...).
    static const char* name(File file);
    // Whether a descriptor of `file` of `pid` is kept: a read of it then reads the process
    // that was read before, or finds it ended.
    bool holds(int32_t pid, File file);

    // After a listing (ascending pids): closes the files of every pid it lacks, and takes the
    // descriptor budget again from the process's limit, closing files beyond it.
    void keepOnly(const std::vector<int32_t>& pids);
    void closeAll();

    size_t processes() const { return entries_.size(); }
    size_t descriptors() const { return descriptors_; }
    // At most half of the soft RLIMIT_NOFILE, so that the daemon's sockets are never short
    // of descriptors because of the process files.
    size_t budget() const { return budget_; }

    // Reads an open file whole from offset 0 into the kept buffer; `text` views the bytes read
    // (empty on failure) until the next read. False with errno kept. A file the kernel writes
    // in one go (all five) is whole after a read that did not fill the buffer.
    bool readWhole(int fd, std::string_view& text);
    // The buffer's first size, room for a process's status file on most machines; it grows
    // (keeping only the bytes read so far) for a larger file and stays grown.
    static constexpr size_t kInitialBuffer = 4096;

private:
    struct Kept {
        int fd = -1;
        // Outside procfs: the file the descriptor was opened on.
        bool procfs = true;
        dev_t device = 0;
        ino_t inode = 0;
    };
    struct Entry {
        int32_t pid = 0;
        Kept files[kFiles];
    };

    // Where the pid's entry is, or would go (entries are by pid).
    std::vector<Entry>::iterator position(int32_t pid);
    // The pid's entry; a pass reads each pid's files one after the other, in ascending pids,
    // so the last entry found and the one after it are looked at before searching.
    Entry* find(int32_t pid);
    void closeEntry(Entry& entry);
    // The host path of `file` of `pid` in path_.
    const std::string& pathOf(std::string_view procFolder, int32_t pid, File file);
    // Whether a kept file outside procfs no longer is the file at `path`.
    static bool replaced(const Kept& kept, const std::string& path);
    // Keeps `fd`, just opened on `path`, as `file` of `pid` when the limits allow; false when
    // it is not kept (the caller closes it).
    bool keep(int32_t pid, File file, int fd);
    size_t budgetFromLimit() const;

    std::vector<Entry> entries_;  // by pid, ascending
    size_t lastFound_ = 0;        // a hint only: checked against entries_ before use
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t descriptors_ = 0;
    size_t budget_ = budgetFromLimit();
    int listingsWithoutKeeping_ = 0;
};

}  // namespace telvo::host
