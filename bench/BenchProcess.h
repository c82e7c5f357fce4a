#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include "bench/BenchTiming.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Whole-process runs for the benchmarks that time a program of ours against a reference tool: wall time, the CPU
// time, minor page faults and peak resident set of the child with its waited-for descendants (the bench itself only
// waits), and on request the child's own peak resident set sampled while it runs.
namespace qdx_bench {

struct ChildRun {
    bool ok = false;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::uint64_t peakKiB = 0;  // the child's own VmHWM (not its descendants'), when watched
    std::uint64_t minorFaults = 0;      // of the child and its waited-for descendants
    std::uint64_t peakResidentKiB = 0;  // the largest peak among the child and its waited-for descendants
};

// Steps run one after the other as one side (a pipeline of reference tools): ok when all were, times and faults
// added up, the peak the largest.
inline ChildRun Chain(std::initializer_list<ChildRun> steps) {
    ChildRun chained;
    chained.ok = true;
    for (const ChildRun& step : steps) {
        chained.ok = chained.ok && step.ok;
        chained.wallSeconds += step.wallSeconds;
        chained.cpuSeconds += step.cpuSeconds;
        chained.peakKiB = std::max(chained.peakKiB, step.peakKiB);
        chained.minorFaults += step.minorFaults;
        chained.peakResidentKiB = std::max(chained.peakResidentKiB, step.peakResidentKiB);
    }
    return chained;
}

// One run of a side: its times and its usage.
inline void AddRun(Series& series, const ChildRun& run) {
    series.Add(run.wallSeconds, run.cpuSeconds);
    series.AddUsage(static_cast<double>(run.minorFaults), static_cast<double>(run.peakResidentKiB) / 1024.0);
}

inline double ChildrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The VmHWM line of /proc/<pid>/status in KiB; 0 once the process is gone.
inline std::uint64_t OwnPeakKiB(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// Runs `program` to its end with its output on `quiet`. With `watchPeak`, samples the child's VmHWM every 5 ms
// (a high-water mark, so only growth in the last sample period before exit can be missed).
inline ChildRun RunChild(const std::filesystem::path& program, std::vector<std::string> arguments, int quiet,
                         std::vector<std::pair<std::string, std::string>> environment = {}, bool watchPeak = false) {
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.stdoutFd = quiet;
    options.stderrFd = quiet;
    ChildRun run;
    const double cpuBefore = ChildrenCpuSeconds();
    const auto start = Clock::now();
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    if (error) return run;
    platform::ProcessWaitResult result;
    if (watchPeak) {
        const auto deadline = Clock::now() + std::chrono::minutes(5);
        do {
            run.peakKiB = std::max(run.peakKiB, OwnPeakKiB(process.Id()));
            result = process.Wait(std::chrono::milliseconds(5));
        } while (result.status == platform::ProcessWaitStatus::Timeout && Clock::now() < deadline);
    } else {
        result = process.Wait(std::chrono::minutes(5));
    }
    run.wallSeconds = SecondsSince(start);
    run.cpuSeconds = ChildrenCpuSeconds() - cpuBefore;
    run.ok = result.status == platform::ProcessWaitStatus::Finished && result.exitCode == 0;
    run.minorFaults = result.minorFaults;
    run.peakResidentKiB = result.peakResidentKiB;
    return run;
}

// One line a child wrote, with the time from its start to when the line was read.
struct TimedLine {
    double seconds = 0;
    std::string text;
};

// As RunChild, with the child's standard output and error read through a pipe and each line timed, so a run can
// be split into the phases its console lines mark. The end is seen on the child's process descriptor, as in
// RunChild, not on the pipe: a descendant that keeps the pipe open does not hold the run.
inline ChildRun RunChildTimingLines(const std::filesystem::path& program, std::vector<std::string> arguments,
                                    std::vector<std::pair<std::string, std::string>> environment, bool watchPeak,
                                    std::vector<TimedLine>& lines) {
    ChildRun run;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return run;
    const platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    options.stdoutFd = writeEnd.Get();
    options.stderrFd = writeEnd.Get();
    const double cpuBefore = ChildrenCpuSeconds();
    const auto start = Clock::now();
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    writeEnd.Reset();
    if (error) return run;
    std::string pending;
    const auto readAvailable = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0) {
            const double at = SecondsSince(start);
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                lines.push_back({at, pending.substr(0, end)});
                pending.erase(0, end + 1);
            }
        }
    };
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        if (watchPeak) run.peakKiB = std::max(run.peakKiB, OwnPeakKiB(process.Id()));
        pollfd watched[2] = {{process.PidFd(), POLLIN, 0}, {readEnd.Get(), POLLIN, 0}};
        if (::poll(watched, 2, watchPeak ? 5 : 1000) < 0 && errno != EINTR) break;
        if ((watched[0].revents & POLLIN) != 0) {
            run.wallSeconds = SecondsSince(start);
            ended = true;
        }
        readAvailable();
    }
    const platform::ProcessWaitResult result = process.Wait(std::chrono::milliseconds(0));
    if (!ended) run.wallSeconds = SecondsSince(start);
    readAvailable();
    if (!pending.empty()) lines.push_back({SecondsSince(start), pending});
    run.cpuSeconds = ChildrenCpuSeconds() - cpuBefore;
    run.ok = ended && result.status == platform::ProcessWaitStatus::Finished && result.exitCode == 0;
    run.minorFaults = result.minorFaults;
    run.peakResidentKiB = result.peakResidentKiB;
    return run;
}

// `sync -f` on the folder a reference wrote, as ours makes its files durable; its wall time.
inline ChildRun SyncFolder(const std::filesystem::path& folder, int quiet) {
    return RunChild("/bin/sync", {"-f", folder.string()}, quiet);
}

}  // namespace qdx_bench

namespace qdx_bench {

// The CPU time this process has used so far (for an extractor of ours timed in-process).
inline double OwnCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace qdx_bench
