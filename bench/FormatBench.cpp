// The core library's printf-style formatting against the C library's swprintf on the same log-like line, with the
// ratio reported, because absolute times drift on shared machines.
#include "core_tech/format.h"

#include <benchmark/benchmark.h>

#include <chrono>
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

double NanosecondsPerCall(std::wstring (*format)(), int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(format());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

void BM_FormatWideLogLine(benchmark::State& state) {
    const double reference = NanosecondsPerCall(&FormatWithLibc, 20000);
    for (auto _ : state) benchmark::DoNotOptimize(FormatWithOurs());
    const double ours = NanosecondsPerCall(&FormatWithOurs, 20000);
    state.counters["swprintf_ns"] = reference;
    state.counters["ratio_to_swprintf"] = ours / reference;
}
BENCHMARK(BM_FormatWideLogLine);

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
