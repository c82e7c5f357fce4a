// The log call below and above the thresholds: a call that is not made costs one byte comparison (measured against
// that bare comparison, in alternating batches; no goal was set); a made call formats, fills the event and sends it
// (or drops it when no session enables the provider).
#include <benchmark/benchmark.h>

#include "bench/BenchBatches.h"

#include <memory>
#include <string>

#include "Integration/core_log.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceSession.h"

namespace {

const platform::trace::GUID kProductControl = *platform::trace::GuidFromString("31a271dd-cd97-4656-a065-33d1e400fbef");

// A machine root of its own with a session that takes the events (and loses them past 64 MiB).
class BenchSession {
public:
    BenchSession() {
        platform::trace::TraceSessionSettings settings;
        settings.name = L"log call bench";
        settings.logFile = root_.Path() / "bench.etl";
        settings.maximumFileSizeMb = 64;
        started_ = platform::trace::StartTraceSession(settings, nullptr) == platform::ERROR_SUCCESS &&
                   platform::trace::EnableTraceProvider(settings.name, {kProductControl, 6, 0, 0}, true) ==
                       platform::ERROR_SUCCESS;
    }
    ~BenchSession() { platform::trace::StopTraceSession(L"log call bench"); }
    bool Started() const { return started_; }

private:
    platform::testing::TestMachineRoot root_;
    bool started_ = false;
};

void BM_LogCallBelowThresholdAgainstByteComparison(benchmark::State& state) {
    log_threshold.store(3);
    std::int64_t value = 0;
    qdx_bench::CompareBatches(
        state, 1000000,
        [&value] {
            CORE_LOG(1, L"verbose detail %lld of %ls", static_cast<long long>(++value), L"a text");
            benchmark::DoNotOptimize(value);
        },
        [&value] {
            if (log_level_enabled(log_level_verbose)) benchmark::DoNotOptimize(++value);
            benchmark::DoNotOptimize(value);
        },
        0);
}
BENCHMARK(BM_LogCallBelowThresholdAgainstByteComparison)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(51);

void BM_LogCallAboveThresholdWithoutSession(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    std::int64_t value = 0;
    for (auto _ : state) {
        CORE_LOG(4, L"error %lld while reading '%ls'", static_cast<long long>(++value), L"C:/some/file.txt");
    }
}
BENCHMARK(BM_LogCallAboveThresholdWithoutSession);

void BM_LogCallAboveThresholdIntoSession(benchmark::State& state) {
    BenchSession session;
    if (!session.Started()) {
        state.SkipWithError("the session did not start");
        return;
    }
    const std::wstring text(static_cast<std::size_t>(state.range(0)), L'm');
    std::int64_t value = 0;
    for (auto _ : state) {
        CORE_LOG(6, L"%lld %ls", static_cast<long long>(++value), text.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogCallAboveThresholdIntoSession)->Arg(32)->Arg(1024)->Arg(6000);

}  // namespace

BENCHMARK_MAIN();
