#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

// Timing helpers shared by the benchmarks that time our side and a reference side in the same run.
namespace qdx_bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

inline double SecondsSince(Clock::time_point start) { return Seconds(Clock::now() - start); }

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Wall and CPU seconds of repeated runs of one side, reported as medians in milliseconds.
struct Series {
    std::vector<double> wall, cpu;
    void Add(double wallSeconds, double cpuSeconds) {
        wall.push_back(wallSeconds);
        cpu.push_back(cpuSeconds);
    }
    double WallMs() const { return Median(wall) * 1000; }
    double CpuMs() const { return Median(cpu) * 1000; }
};

// The one way every benchmark reports a comparison, which bench/run-all reads: medians of both sides in
// milliseconds (wall and CPU), `ratio` = our speed / the reference's speed from the wall medians (above 1: ours is
// faster), `ratio_cpu` the same from CPU time, `goal` the least ratio the goal asks (0 where none) and `goal_met`.
inline void ReportComparison(benchmark::State& state, const Series& ours, const Series& reference, double goal) {
    const double oursMs = ours.WallMs(), referenceMs = reference.WallMs();
    const double oursCpuMs = ours.CpuMs(), referenceCpuMs = reference.CpuMs();
    const double ratio = oursMs > 0 ? referenceMs / oursMs : 0;
    state.counters["ours_ms"] = oursMs;
    state.counters["ref_ms"] = referenceMs;
    state.counters["ours_cpu_ms"] = oursCpuMs;
    state.counters["ref_cpu_ms"] = referenceCpuMs;
    state.counters["ratio"] = ratio;
    state.counters["ratio_cpu"] = oursCpuMs > 0 ? referenceCpuMs / oursCpuMs : 0;
    state.counters["goal"] = goal;
    state.counters["goal_met"] = ratio >= goal ? 1 : 0;
}

}  // namespace qdx_bench
