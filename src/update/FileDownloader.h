#pragma once
// Fetches one file over HTTPS on a queue of its own, into memory or written as it comes to a
// file, and reports progress and the outcome to its delegate on the main queue: progress, then
// the data and the end, or one failure (a transport error, a final status other than 200, more
// than 1 GiB, no data for the stall limit, longer than its total time, or a failed write).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "update/FileDownloaderDelegate.h"

namespace telvo::update {

class FileDownloader : public std::enable_shared_from_this<FileDownloader> {
public:
    static constexpr uint64_t kLargestDownload = uint64_t(1) << 30;

    static std::shared_ptr<FileDownloader> create();

    // The delegate must outlive the download or cancel it first.
    void setDelegate(FileDownloaderDelegate* delegate) { delegate_ = delegate; }
    FileDownloaderDelegate* delegate() const { return delegate_; }
    // Starts the download into memory (main queue).
    void downloadURL(const std::string& url);
    // Starts the download into the open file `fd` (taken over and closed at the end), written
    // as it comes; the delegate then gets empty data.
    void downloadURLToFile(const std::string& url, int fd);
    // Forgets the delegate and stops the transfer; nothing more is reported.
    void cancel();
    // The largest body taken (kLargestDownload unless set before downloadURL); a longer one fails.
    void setMaximumLength(uint64_t bytes) { maximumLength_ = bytes; }
    // The length the server announced, -1 when none (known once data arrived).
    int64_t fileLength() const { return fileLength_; }
    bool isRunning() const { return running_; }

private:
    FileDownloader() = default;
    void stop();
    void start(const std::string& url, int fd);
    void finish(long status, int64_t announced, std::shared_ptr<std::string> data, bool failed);

    FileDownloaderDelegate* delegate_ = nullptr;
    dispatch::QueuePtr queue_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    int64_t fileLength_ = -1;
    uint64_t maximumLength_ = kLargestDownload;
    bool running_ = false;
};

}  // namespace telvo::update
