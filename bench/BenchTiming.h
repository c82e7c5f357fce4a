#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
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

// Runs one iteration's two sides, ours first on even iterations and the reference first on odd ones, so that neither
// side always runs in what the other left behind (the page cache, write-back, a warmer or cooler core).
template <typename Ours, typename Reference>
void RunBothInTurn(std::size_t iteration, Ours&& ours, Reference&& reference) {
    if (iteration % 2 == 0) {
        ours();
        reference();
    } else {
        reference();
        ours();
    }
}

// Wall and CPU seconds of repeated runs of one side, reported as medians in milliseconds; for a side that runs
// whole processes also their minor page faults and peak resident set (each run's, with the descendants it waited for).
struct Series {
    std::vector<double> wall, cpu;
    std::vector<double> faults, rssMiB;
    void Add(double wallSeconds, double cpuSeconds) {
        wall.push_back(wallSeconds);
        cpu.push_back(cpuSeconds);
    }
    void AddUsage(double minorFaults, double peakMiB) {
        faults.push_back(minorFaults);
        rssMiB.push_back(peakMiB);
    }
    double WallMs() const { return Median(wall) * 1000; }
    double CpuMs() const { return Median(cpu) * 1000; }
    bool HasUsage() const { return !faults.empty(); }
    double Faults() const { return Median(faults); }
    double RssMiB() const { return Median(rssMiB); }
};

// Upper bounds a comparison of whole processes may set on our side's medians (0: none).
struct UsageGoals {
    double maxFaults = 0;
    double maxRssMiB = 0;
};

// The one way every benchmark reports a comparison, which bench/run-all reads: medians of both sides in
// milliseconds (wall and CPU), `ratio` = our speed / the reference's speed from the wall medians (above 1: ours is
// faster), `ratio_cpu` the same from CPU time, and `goal` the least ratio the goal asks (0 where none). Sides with
// usage add `ours_faults`/`ref_faults` and `ours_rss_MiB`/`ref_rss_MiB`; each bound of `usageGoals` adds
// `fault_goal` or `rss_goal_MiB`. Whether a goal is met is judged by bench/run-all from these figures alone.
inline void ReportComparison(benchmark::State& state, const Series& ours, const Series& reference, double goal,
                             const UsageGoals& usageGoals = {}) {
    const double oursMs = ours.WallMs(), referenceMs = reference.WallMs();
    const double oursCpuMs = ours.CpuMs(), referenceCpuMs = reference.CpuMs();
    state.counters["ours_ms"] = oursMs;
    state.counters["ref_ms"] = referenceMs;
    state.counters["ours_cpu_ms"] = oursCpuMs;
    state.counters["ref_cpu_ms"] = referenceCpuMs;
    state.counters["ratio"] = oursMs > 0 ? referenceMs / oursMs : 0;
    state.counters["ratio_cpu"] = oursCpuMs > 0 ? referenceCpuMs / oursCpuMs : 0;
    state.counters["goal"] = goal;
    if (ours.HasUsage()) {
        state.counters["ours_faults"] = ours.Faults();
        state.counters["ours_rss_MiB"] = ours.RssMiB();
    }
    if (reference.HasUsage()) {
        state.counters["ref_faults"] = reference.Faults();
        state.counters["ref_rss_MiB"] = reference.RssMiB();
    }
    if (usageGoals.maxFaults > 0) state.counters["fault_goal"] = usageGoals.maxFaults;
    if (usageGoals.maxRssMiB > 0) state.counters["rss_goal_MiB"] = usageGoals.maxRssMiB;
}

}  // namespace qdx_bench
