/*
 * Runs one HTTPS transfer at a time on a private serial queue and relays its outcome to the
 * delegate on the main queue. start() first stops any earlier transfer by setting its shared
 * cancel flag, then makes a fresh flag, so blocks of the old transfer still waiting on a queue see
 * theirs set and return without effect. Body bytes go either to the caller's descriptor or into a
 * shared string. Progress has at most one report waiting at a time, and finish() runs last on the
 * main queue to clear the running state and call the delegate.
 */
#include "update/FileDownloader.h"

#include <unistd.h>

#include <cerrno>

#include "update/HttpTransfer.h"

namespace telvo::update {

std::shared_ptr<FileDownloader> FileDownloader::create() {
    return std::shared_ptr<FileDownloader>(new FileDownloader());
}

void FileDownloader::downloadURL(const std::string& url) { start(url, -1); }

void FileDownloader::downloadURLToFile(const std::string& url, int fd) { start(url, fd); }

void FileDownloader::start(const std::string& url, int fd) {
    stop();
    // Each transfer gets its own flag, held by the worker block, the HTTP request and every
    // main-queue block, so stop() still reaches all of them after it resets cancelled_.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    if (!queue_) queue_ = dispatch::Queue::createSerial("FileDownloader");
    running_ = true;
    fileLength_ = -1;
    // The blocks hold a strong reference, so the downloader lives until its last queued block has
    // run, even if its owner lets go of it first.
    auto self = shared_from_this();
    auto cancelled = cancelled_;
    // The limits are copied here, on the calling thread, so a later setting does not change a
    // transfer already under way.
    const uint64_t limit = maximumLength_;
    const double base = downloadBaseSeconds();
    const double floorRate = downloadFloorBytesPerSecond();
    queue_->async([self, url, cancelled, limit, fd, base, floorRate] {
        auto data = std::make_shared<std::string>();
        // Progress goes to the main queue one report at a time: a fast download never piles
        // up blocks there, the next report carries the count of that moment.
        auto received = std::make_shared<std::atomic<uint64_t>>(0);
        auto reportPending = std::make_shared<std::atomic<bool>>(false);
        bool first = true;
        bool writeFailed = false;
        HttpRequest request;
        request.url = url;
        request.maxBytes = limit;
        request.cancel = cancelled.get();
        request.totalSeconds = base;
        request.floorBytesPerSecond = floorRate;
        // Capturing by reference works because perform() calls this only before it returns, while
        // this block's locals still exist.
        request.onData = [&](const char* piece, size_t length, long status, int64_t announced) {
            // Only the final response reaches here; refuse its body unless it is a 200.
            if (status != 200) return false;
            if (first) {
                first = false;
                // fileLength_ is written only on the main queue; `announced` is -1 when the server
                // sent no length.
                dispatch::Queue::main()->async([self, cancelled, announced] {
                    if (!*cancelled) self->fileLength_ = announced;
                });
            }
            if (fd >= 0) {
                size_t done = 0;
                while (done < length) {
                    const ssize_t n = write(fd, piece + done, length - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        writeFailed = true;
                        return false;
                    }
                    done += size_t(n);
                }
            } else {
                data->append(piece, length);
            }
            received->fetch_add(length);
            // exchange returns the old value, so only the call that turns the flag from false to
            // true posts a block. The block clears the flag before it reads the count, so bytes
            // that arrive afterwards lead to a fresh report.
            if (!reportPending->exchange(true)) {
                const double total = double(announced);
                dispatch::Queue::main()->async([self, cancelled, received, reportPending, total] {
                    reportPending->store(false);
                    if (*cancelled || !self->delegate_) return;
                    self->delegate_->fileDownloadDownloadedBytes(self.get(), double(received->load()), total);
                });
            }
            return true;
        };
        HttpResponse response = perform(request);
        bool failed = response.error || response.status != 200 || writeFailed;
        // The taken-over descriptor is closed here whatever the outcome, and a failed close counts
        // as a failed download.
        if (fd >= 0 && close(fd) != 0) failed = true;
        const double bytes = double(received->load());
        dispatch::Queue::main()->async([self, cancelled, response, data, failed, bytes] {
            if (*cancelled) return;
            // The last count, whatever reports were skipped on the way.
            if (!failed && self->delegate_)
                self->delegate_->fileDownloadDownloadedBytes(self.get(), bytes, double(response.announcedLength));
            // Checked again because the delegate's progress callback may have cancelled the
            // download.
            if (*cancelled) return;
            self->finish(response.status, response.announcedLength, data, failed);
        });
    });
}

void FileDownloader::finish(long, int64_t announced, std::shared_ptr<std::string> data, bool failed) {
    running_ = false;
    FileDownloaderDelegate* delegate = delegate_;
    if (!delegate) return;
    auto keep = shared_from_this();  // the delegate may drop its reference in a callback
    if (failed) {
        delegate->fileDownloadFailed(this);
        return;
    }
    fileLength_ = announced;
    delegate->fileDownloadReadData(this, *data);
    // Read again because fileDownloadReadData may have called cancel(), which clears delegate_.
    if (delegate_) delegate_->fileDownloadFinished(this);
}

void FileDownloader::cancel() {
    delegate_ = nullptr;
    stop();
}

void FileDownloader::stop() {
    // Setting the old flag makes its transfer abort at the next progress call and makes its queued
    // blocks return without effect.
    if (cancelled_) cancelled_->store(true);
    cancelled_.reset();
    running_ = false;
}

}  // namespace telvo::update
