// Qt D-Bus's own thread as it ends at the exit of one of the application's Qt programs, with
// the sanitizer hooks those programs carry. Qt ends that thread in a destructor at exit and waits
// only until its event loop has ended; the thread's own data is let go later, as the thread
// itself ends, by a thread-specific destructor that libQt6Core's finalizer unregisters. When the
// finalizer comes first (now and then on a busy machine) the data stays behind, unreachable:
// this program makes that order certain (the thread's destructor is skipped) and waits for the
// thread to be gone before the leak check runs. The check must not report it.
// Exit status 0; 77 when this is not a sanitizer build or Qt D-Bus made no thread of its own.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMetaObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/LeakSuppressions.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (GCC installs no header for it).
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

extern "C" const char* __lsan_default_suppressions() { return telvo::app::kQtLeakSuppressions; }
extern "C" const char* __asan_default_options() { return telvo::app::kQtSanitizerOptions; }

namespace {

// Qt D-Bus's thread (its kernel id), and the key under which it holds its thread data.
std::atomic<pid_t> gThreadId{0};
std::atomic<long> gDataKey{-1};

// The thread-specific key whose value on this thread is Qt's data of `thread`: an object of the
// heap that holds the thread's address.
long keyOfThreadData(const QThread* thread) {
    for (long key = 0; key < PTHREAD_KEYS_MAX; ++key) {
        const void* value = ::pthread_getspecific(pthread_key_t(key));
        if (!value || !__sanitizer_get_ownership(value)) continue;
        const size_t size = __sanitizer_get_allocated_size(value);
        const auto* words = static_cast<const void* const*>(value);
        for (size_t i = 0; i < size / sizeof(void*); ++i)
            if (words[i] == thread) return key;
    }
    return -1;
}

// On Qt D-Bus's thread, as its thread-local objects go: its data is no longer registered, as
// when libQt6Core's finalizer has run first.
struct SkipQtDestructor {
    ~SkipQtDestructor() {
        if (gDataKey >= 0) ::pthread_setspecific(pthread_key_t(gDataKey.load()), nullptr);
    }
};
thread_local SkipQtDestructor tSkip;

// After Qt's destructor of the D-Bus manager (registered later, so run earlier): until the
// thread is gone, so that the leak check finds it ended.
void waitForThreadEnd() {
    const pid_t tid = gThreadId;
    if (tid <= 0) return;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (std::filesystem::exists(task)) std::fprintf(stderr, "Qt D-Bus's thread did not end within 30 s\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::atexit(waitForThreadEnd);
    QCoreApplication app(argc, argv);
    // Started by the first use, whether or not a session bus answers.
    QDBusConnection bus = QDBusConnection::sessionBus();
    QObject* interface = bus.interface();
    QThread* thread = interface ? interface->thread() : nullptr;
    if (!thread || thread == QThread::currentThread()) {
        std::printf("SKIP: Qt D-Bus made no thread of its own here\n");
        return 77;
    }
    QMetaObject::invokeMethod(
        interface,
        [thread] {
            gDataKey = keyOfThreadData(thread);
            gThreadId = pid_t(::syscall(SYS_gettid));
            (void)&tSkip;
        },
        Qt::BlockingQueuedConnection);
    if (gDataKey < 0) {
        std::fprintf(stderr, "Qt D-Bus's thread holds no data of Qt's under a key\n");
        return 1;
    }
    std::printf("Qt D-Bus's thread %d ends with its data left behind (key %ld)\n", int(gThreadId), gDataKey.load());
    return 0;
}

#else

int main() {
    std::printf("SKIP: the leak check runs only in the sanitizer build (TELVO_SANITIZE)\n");
    return 77;
}

#endif
