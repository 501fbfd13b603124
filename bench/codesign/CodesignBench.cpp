// Cost of checking a running signed program by its process id (as root, on the test PKI's
// private root), and of the parts of that check: the executable's signature and digest, the
// anchor store. "first" checks find nothing remembered (the memo of verified executables is
// emptied before each); "later" ones find the program's outcome remembered, as every connection
// after the first of an unchanged program does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "codesign/TestPki.h"
#include "platform/codesign/AnchorStore.h"
#include "platform/codesign/Code.h"
#include "platform/codesign/Signer.h"
#include "platform/codesign/Status.h"
#include "platform/codesign/VerifiedExecutables.h"
#include "platform/fs/Root.h"

using namespace telvo;

namespace {

const std::string kClient = std::string(TELVO_BINARY_DIR) + "/tests/programs/helper-client/helper-client";
const std::string kProgram = "/bench-codesign-client";

// The helper's client, signed under the private root and started; it waits on its standard
// input (a pipe) and goes when the benchmark ends.
class SignedClient {
public:
    explicit SignedClient(benchmark::State& state) {
        if (geteuid() != 0) {
            state.SkipWithError("needs root: process checks open /proc/<pid>/map_files");
            return;
        }
        if (!testing::TestPki::shared().ok) {
            state.SkipWithError("no test PKI");
            return;
        }
        fs::setRootForTesting(testing::TestPki::shared().root);
        std::system(("cp '" + kClient + "' '" + fs::resolve(kProgram) + "'").c_str());
        ErrorPtr error;
        if (!codesign::signExecutable(kProgram, "com.kestro.TelvoServer",
                                      testing::TestPki::shared().identity("leaf", "devIdCA"), 0, &error)) {
            state.SkipWithError("cannot sign the client");
            return;
        }
        int in[2];
        if (pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            close(in[1]);
            const std::string host = fs::resolve(kProgram);
            execl(host.c_str(), host.c_str(), "/nonexistent.plist", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
        // Until it has made itself non-dumpable and its file's last change is old enough for its
        // outcome to be remembered (VerifiedExecutables::kTimestampGranularityNanos).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    }
    ~SignedClient() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(fs::resolve(kProgram).c_str());
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

void BM_ProcessCheck(benchmark::State& state, bool remembered) {
    SignedClient client(state);
    if (client.pid() <= 0) return;
    for (auto _ : state) {
        if (!remembered) {
            state.PauseTiming();
            codesign::VerifiedExecutables::shared().resetForTesting();
            state.ResumeTiming();
        }
        int32_t status = 0;
        codesign::CodePtr code = codesign::Code::copyGuestWithPid(client.pid(), status);
        Value info;
        std::string detail;
        if (!code || code->checkValidity(info, detail) != codesign::kStatusOK) {
            state.SkipWithError(("refused: " + detail).c_str());
            break;
        }
    }
}
BENCHMARK_CAPTURE(BM_ProcessCheck, first, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessCheck, later, true)->Unit(benchmark::kMillisecond);

void BM_ExecutableFile(benchmark::State& state, bool remembered) {
    SignedClient client(state);
    if (client.pid() <= 0) return;
    const int fd = open(fs::resolve(kProgram).c_str(), O_RDONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (!remembered) {
            state.PauseTiming();
            codesign::VerifiedExecutables::shared().resetForTesting();
            state.ResumeTiming();
        }
        Value info;
        std::string detail;
        if (codesign::checkExecutableFile(fd, info, detail) != codesign::kStatusOK) {
            state.SkipWithError(("refused: " + detail).c_str());
            break;
        }
    }
    close(fd);
}
BENCHMARK_CAPTURE(BM_ExecutableFile, first, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExecutableFile, later, true)->Unit(benchmark::kMillisecond);

void BM_LoadAnchors(benchmark::State& state) {
    if (!testing::TestPki::shared().ok) {
        state.SkipWithError("no test PKI");
        return;
    }
    fs::setRootForTesting(testing::TestPki::shared().root);
    for (auto _ : state) {
        std::vector<std::string> ders;
        if (!codesign::loadAnchors(ders)) {
            state.SkipWithError("no anchors");
            break;
        }
    }
}
BENCHMARK(BM_LoadAnchors)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
