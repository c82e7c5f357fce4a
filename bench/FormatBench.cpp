// The core library's printf-style formatting against the C library's swprintf on the same log-like line, both in
// process, in alternating batches (no goal was set; the ratio is reported because absolute times drift).
#include "core_tech/format.h"

#include "bench/BenchBatches.h"

#include <benchmark/benchmark.h>

#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kOurFormat = L"[%ls][%hs:0x%x] %ls (%hs) %d/%llu";
// The C library's spelling of the same line: its %s in a wide format is the narrow text.
constexpr const wchar_t* kLibcFormat = L"[%ls][%s:0x%x] %ls (%s) %d/%llu";

std::wstring FormatWithLibc() {
    wchar_t buffer[512];
    const int length = std::swprintf(buffer, 512, kLibcFormat, L"core.wof", "win32", 5u, L"could not open the file",
                                     "Access was denied.", 42, 123456789ULL);
    return length < 0 ? std::wstring() : std::wstring(buffer, static_cast<std::size_t>(length));
}

std::wstring FormatWithOurs() {
    return core_tech::v1::format_wide(kOurFormat, L"core.wof", "win32", 5u, L"could not open the file",
                                      "Access was denied.", 42, 123456789ULL);
}

void BM_FormatWideLogLineAgainstSwprintf(benchmark::State& state) {
    qdx_bench::CompareBatches(
        state, 5000, [] { benchmark::DoNotOptimize(FormatWithOurs()); },
        [] { benchmark::DoNotOptimize(FormatWithLibc()); }, 0);
}
BENCHMARK(BM_FormatWideLogLineAgainstSwprintf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(101);

void BM_AppendFormatManyParts(benchmark::State& state) {
    for (auto _ : state) {
        std::wstring text;
        for (int i = 0; i < 256; ++i)
            core_tech::v1::append_format_wide(text, L"\n[%d] '%hs'='%ls'", i, "key", L"value");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_AppendFormatManyParts);

}  // namespace

BENCHMARK_MAIN();
