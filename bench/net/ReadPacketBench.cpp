// The search for a read's terminator in the bytes a read brought, as a session's request
// reads it: a message of about 700 bytes of markup (many '<') ending in "</tvx>".
// - BM_ReadTermSearch: one whole request found in one read's bytes.
// - BM_ReadTermSearchMissing: the same bytes without the terminator (a request cut short).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "net/socket/GCDAsyncReadPacket.h"

using namespace telvo;

namespace {

Bytes markupRequest(bool withTerminator) {
    std::string text = "<tvx>";
    while (text.size() < 690) text += "<dict><key>type</key><string>cpu</string><key>n</key><integer>1</integer></dict>";
    text.resize(694);
    text += withTerminator ? "</tvx>" : "</tvy>";
    return Bytes(text.begin(), text.end());
}

void searchRequest(benchmark::State& state, bool withTerminator) {
    const Bytes term{'<', '/', 't', 'v', 'x', '>'};
    const Bytes request = markupRequest(withTerminator);
    GCDAsyncReadPacket packet(nullptr, 0, 100000, -1, 0, term, 0);
    for (auto _ : state) {
        bool found = false;
        benchmark::DoNotOptimize(packet.readLengthForTermInBytes(request.data(), request.size(), &found));
        benchmark::DoNotOptimize(found);
    }
}

void BM_ReadTermSearch(benchmark::State& state) { searchRequest(state, true); }
void BM_ReadTermSearchMissing(benchmark::State& state) { searchRequest(state, false); }

}  // namespace

BENCHMARK(BM_ReadTermSearch);
BENCHMARK(BM_ReadTermSearchMissing);
