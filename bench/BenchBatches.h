#pragma once

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

// In-process comparisons of short calls: our call and the reference's, each repeated `calls` times as one batch,
// one batch of each per benchmark iteration, the side that goes first taking turns.
namespace qdx_bench {

// One batch of `calls` calls of `call`, added to `series` as wall and CPU seconds (CPU of every thread here).
template <typename Call>
void TimeBatch(Series& series, int calls, Call& call) {
    TimeInProcess(series, [&] {
        for (int i = 0; i < calls; ++i) call();
        return true;
    });
}

// Reports through ReportComparison (medians of the batches, in ms per batch) plus each side's median nanoseconds per
// call as `ours_ns_per_call` and `ref_ns_per_call`. Run with ->Iterations(rounds)->UseManualTime().
template <typename Ours, typename Reference>
void CompareBatches(benchmark::State& state, int calls, Ours ours, Reference reference, double goal) {
    Series oursSeries, referenceSeries;
    std::size_t iteration = 0;
    for (auto _ : state) {
        RunBothInTurn(
            iteration++, [&] { TimeBatch(oursSeries, calls, ours); },
            [&] { TimeBatch(referenceSeries, calls, reference); });
        state.SetIterationTime(oursSeries.wall.back());
    }
    state.SetItemsProcessed(state.iterations() * calls);
    ReportComparison(state, oursSeries, referenceSeries, goal);
    state.counters["ours_ns_per_call"] = oursSeries.WallMs() * 1e6 / calls;
    state.counters["ref_ns_per_call"] = referenceSeries.WallMs() * 1e6 / calls;
}

}  // namespace qdx_bench
