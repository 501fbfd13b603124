/*
 * Performs one HTTPS request with libcurl on the calling thread, blocking until it ends, and
 * returns the status, the announced length, the body and any error. A Transfer record ties the
 * request, the response and the counters to the write and progress callbacks. Those callbacks stop
 * a transfer by their return value and leave flags that later choose the error message. The CA
 * file and the stall and time limits live in globals under one mutex and are read once per
 * transfer; setters replace values that are not positive with the defaults.
 */
#include "update/HttpTransfer.h"

#include <openssl/crypto.h>

#include "update/CurlLibrary.h"

#include <chrono>
#include <mutex>

namespace telvo::update {
namespace {

std::mutex gSettingsMutex;
std::string gCAFile;
long gStallSeconds = 60;
constexpr double kFeedTotalSeconds = 60;
constexpr double kDownloadBaseSeconds = 600;
constexpr double kDownloadFloorRate = 64 * 1024;
double gFeedTotalSeconds = kFeedTotalSeconds;
double gDownloadBaseSeconds = kDownloadBaseSeconds;
double gDownloadFloorRate = kDownloadFloorRate;

// Lives on perform()'s stack for one transfer; both callbacks receive its address as their user
// pointer.
struct Transfer {
    const HttpRequest* request;
    HttpResponse* response;
    CURL* curl;
    const CurlLibrary* lib;
    uint64_t received = 0;
    bool overLimit = false;
    bool refused = false;
    bool overTime = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

// The total time of the transfer, in seconds, once `announced` bytes (-1: not known) are due.
double allowedSeconds(const HttpRequest& request, curl_off_t announced) {
    // For example, with base 600 s, floor 65536 B/s and 131072000 bytes announced: 600 + 131072000
    // / 65536 = 600 + 2000 = 2600 s. With no length announced, maxBytes stands in, so 1 GiB gives
    // 600 + 16384 = 16984 s.
    double seconds = request.totalSeconds;
    if (request.floorBytesPerSecond > 0) {
        const double bytes = announced > 0 ? double(announced) : double(request.maxBytes);
        seconds += bytes / request.floorBytesPerSecond;
    }
    return seconds;
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // Counted before the check, so the piece that crosses maxBytes is refused whole and none of it
    // is delivered.
    t->received += length;
    if (t->received > t->request->maxBytes) {
        t->overLimit = true;
        return 0;
    }
    if (t->request->onData) {
        long status = 0;
        curl_off_t announced = -1;
        // Asked at each piece, so onData sees the status and length of the response whose body is
        // being written.
        t->lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        t->lib->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // Returning 0, fewer bytes than were given, makes libcurl abort with a write error; the
        // flag tells perform() which message to report.
        if (!t->request->onData(data, length, status, announced < 0 ? -1 : int64_t(announced))) {
            t->refused = true;
            return 0;
        }
    } else {
        t->response->data.append(data, length);
    }
    return length;
}

// libcurl calls this at least once a second, also while no data comes.
int progress(void* user, curl_off_t downloadTotal, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK. Cancellation is checked first, so a
    // cancelled transfer is reported as cancelled, not as late.
    if (t->request->cancel && t->request->cancel->load()) return 1;
    if (t->request->totalSeconds > 0) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t->start;
        // downloadTotal is 0 until a length is known, so the limit first rests on maxBytes and
        // shrinks once the server announces a length.
        if (spent.count() > allowedSeconds(*t->request, downloadTotal > 0 ? downloadTotal : -1)) {
            t->overTime = true;
            return 1;
        }
    }
    return 0;
}

}  // namespace

HttpResponse perform(const HttpRequest& request) {
    HttpResponse response;
    // Use keeps the library available for the whole transfer; when it cannot provide it, why()
    // gives the reason and no transfer starts.
    const CurlLibrary::Use use;
    const CurlLibrary* lib = use.get();
    if (!lib) {
        response.error = makeError("HttpTransfer", -1, use.why());
        return response;
    }
    CURL* curl = lib->easy_init();
    if (!curl) {
        response.error = makeError("HttpTransfer", -1, "could not make a transfer");
        return response;
    }
    const std::string ca = caFile();
    const long stall = stallSeconds();
    Transfer t{&request, &response, curl, lib};
    char errorText[CURL_ERROR_SIZE] = {0};

    lib->easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only https is allowed, for the first URL and for every redirect, so a redirect to plain http
    // fails.
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    lib->easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    // Lets libcurl refuse an announced length over the limit before any body arrives; writeBody
    // enforces the same limit when no length is announced.
    lib->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(request.maxBytes));
    // One without data for `stall` seconds (connecting included) fails; one that moves, however
    // slowly, ends at its total time (see progress()).
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, stall);
    // Less than 1 byte a second for `stall` seconds counts as a stall.
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
    if (!ca.empty()) lib->easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    if (request.post) {
        lib->easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so the body must stay unchanged until easy_perform
        // returns.
        lib->easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
        lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    }

    const CURLcode code = lib->easy_perform(curl);
    // Read even on failure, so a body refused for a status other than 200 still leaves that status
    // to the caller.
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t announced = -1;
    lib->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    response.announcedLength = announced < 0 ? -1 : int64_t(announced);
    if (code != CURLE_OK) {
        std::string message;
        // The callbacks' own flags are checked before libcurl's code, because the callbacks caused
        // that code; CURLE_ABORTED_BY_CALLBACK with no flag set means the request's cancel flag
        // was raised.
        if (t.overLimit || code == CURLE_FILESIZE_EXCEEDED)
            message = "the answer is larger than " + std::to_string(request.maxBytes) + " bytes";
        else if (t.refused)
            message = "the transfer was refused";
        else if (t.overTime)
            message = "the transfer took longer than its total time";
        else if (code == CURLE_ABORTED_BY_CALLBACK)
            message = "the transfer was cancelled";
        else
            message = errorText[0] ? errorText : lib->easy_strerror(code);
        response.error = makeError("HttpTransfer", long(code), message);
    }
    lib->easy_cleanup(curl);
    // The transfer ran on a thread of the shared pool, which lives on to serve other queues: the
    // random generators TLS made for this thread go with the transfer, not with the thread,
    // whose end may come only as the process exits, after the library has stopped freeing them.
    OPENSSL_thread_stop();
    return response;
}

void setCAFile(const std::string& path) {
    std::lock_guard lock(gSettingsMutex);
    gCAFile = path;
}

std::string caFile() {
    std::lock_guard lock(gSettingsMutex);
    return gCAFile;
}

void setStallSeconds(long seconds) {
    std::lock_guard lock(gSettingsMutex);
    // Zero or a negative number restores 60, so every transfer has a stall limit.
    gStallSeconds = seconds > 0 ? seconds : 60;
}

long stallSeconds() {
    std::lock_guard lock(gSettingsMutex);
    return gStallSeconds;
}

void setFeedTotalSeconds(double seconds) {
    std::lock_guard lock(gSettingsMutex);
    gFeedTotalSeconds = seconds > 0 ? seconds : kFeedTotalSeconds;
}

double feedTotalSeconds() {
    std::lock_guard lock(gSettingsMutex);
    return gFeedTotalSeconds;
}

void setDownloadTimeLimit(double baseSeconds, double floorBytesPerSecond) {
    std::lock_guard lock(gSettingsMutex);
    gDownloadBaseSeconds = baseSeconds > 0 ? baseSeconds : kDownloadBaseSeconds;
    gDownloadFloorRate = floorBytesPerSecond > 0 ? floorBytesPerSecond : kDownloadFloorRate;
}

double downloadBaseSeconds() {
    std::lock_guard lock(gSettingsMutex);
    return gDownloadBaseSeconds;
}

double downloadFloorBytesPerSecond() {
    std::lock_guard lock(gSettingsMutex);
    return gDownloadFloorRate;
}

// Restores every setting, the CA file included, to its default.
void resetSettingsForTesting() {
    std::lock_guard lock(gSettingsMutex);
    gCAFile.clear();
    gStallSeconds = 60;
    gFeedTotalSeconds = kFeedTotalSeconds;
    gDownloadBaseSeconds = kDownloadBaseSeconds;
    gDownloadFloorRate = kDownloadFloorRate;
}

}  // namespace telvo::update
