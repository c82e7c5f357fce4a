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
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// Whole-process runs for the benchmarks that time a program of ours against a reference tool. Each program runs
// under bench/programs/measure_run, which reports its wall time, CPU time, minor page faults and peak resident set,
// each with the descendants it waited for (the bench itself only waits). The launcher is started outside the timed
// span: the wall time is the program's own, from its start to its end.
namespace qdx_bench {

struct ChildRun {
    bool ok = false;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    std::uint64_t peakKiB = 0;      // the largest peak resident set among the child and its waited-for descendants
    std::uint64_t minorFaults = 0;  // of the child and its waited-for descendants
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
    }
    return chained;
}

// One run of a side: its times and its usage.
inline void AddRun(Series& series, const ChildRun& run) {
    series.Add(run.wallSeconds, run.cpuSeconds);
    series.AddUsage(static_cast<double>(run.minorFaults), static_cast<double>(run.peakKiB) / 1024.0);
}

// The CPU time this process's waited-for children have used so far.
inline double ChildrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A program started under the launcher, with the read end of its report.
struct MeasuredStart {
    platform::Process process;
    platform::UniqueFd report;
    Clock::time_point start;
};

inline MeasuredStart StartMeasured(const std::filesystem::path& program, std::vector<std::string> arguments,
                                   std::vector<std::pair<std::string, std::string>> environment, int out, int err) {
    MeasuredStart started;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return started;
    started.report.Reset(ends[0]);
    const platform::UniqueFd reportWrite(ends[1]);
    platform::ProcessOptions options;
    options.arguments = {std::to_string(reportWrite.Get()), program.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = std::move(environment);
    options.inheritedFds = {reportWrite.Get()};
    options.stdoutFd = out;
    options.stderrFd = err;
    started.start = Clock::now();
    std::error_code error;
    started.process = platform::Process::Start(QDX_MEASURE_RUN, options, error);
    return started;
}

// Fills `run` from the launcher's report (once the launcher has ended, so the pipe is at its end); false without one.
inline bool ReadMeasuredReport(int report, ChildRun& run) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(report, buffer, sizeof buffer)) > 0 && text.size() < 4096) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    long long wallNs = 0, cpuUs = 0, faults = 0, peakKiB = 0;
    if (std::sscanf(text.c_str(), "wall_ns=%lld cpu_us=%lld minor_faults=%lld peak_kib=%lld", &wallNs, &cpuUs,
                    &faults, &peakKiB) != 4) {
        return false;
    }
    run.wallSeconds = static_cast<double>(wallNs) / 1e9;
    run.cpuSeconds = static_cast<double>(cpuUs) / 1e6;
    run.minorFaults = static_cast<std::uint64_t>(faults);
    run.peakKiB = static_cast<std::uint64_t>(peakKiB);
    return true;
}

// Runs `program` to its end with its output on `quiet`; the report's peak counts the descendants it waited for.
inline ChildRun RunChild(const std::filesystem::path& program, std::vector<std::string> arguments, int quiet,
                         std::vector<std::pair<std::string, std::string>> environment = {}) {
    ChildRun run;
    MeasuredStart started = StartMeasured(program, std::move(arguments), std::move(environment), quiet, quiet);
    if (!started.process.IsValid()) return run;
    const platform::ProcessWaitResult result = started.process.Wait(std::chrono::minutes(5));
    const bool finished = result.status == platform::ProcessWaitStatus::Finished;
    run.ok = finished && ReadMeasuredReport(started.report.Get(), run) && result.exitCode == 0;
    return run;
}

// One line a child wrote, with the time from its start to when the line was read.
struct TimedLine {
    double seconds = 0;
    std::string text;
};

// As RunChild, with the child's standard output and error read through a pipe and each line timed (from the
// launcher's start, a fraction of a millisecond before the program's), so a run can be split into the phases its
// console lines mark. The end is seen on the launcher's process descriptor, not on the pipe: a descendant that
// keeps the pipe open does not hold the run.
inline ChildRun RunChildTimingLines(const std::filesystem::path& program, std::vector<std::string> arguments,
                                    std::vector<std::pair<std::string, std::string>> environment,
                                    std::vector<TimedLine>& lines) {
    ChildRun run;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return run;
    const platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    MeasuredStart started =
        StartMeasured(program, std::move(arguments), std::move(environment), writeEnd.Get(), writeEnd.Get());
    writeEnd.Reset();
    if (!started.process.IsValid()) return run;
    std::string pending;
    const auto readAvailable = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0) {
            const double at = SecondsSince(started.start);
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
        pollfd watched[2] = {{started.process.PidFd(), POLLIN, 0}, {readEnd.Get(), POLLIN, 0}};
        if (::poll(watched, 2, 1000) < 0 && errno != EINTR) break;
        ended = (watched[0].revents & POLLIN) != 0;
        readAvailable();
    }
    const platform::ProcessWaitResult result = started.process.Wait(std::chrono::milliseconds(0));
    readAvailable();
    if (!pending.empty()) lines.push_back({SecondsSince(started.start), pending});
    const bool finished = ended && result.status == platform::ProcessWaitStatus::Finished;
    run.ok = finished && ReadMeasuredReport(started.report.Get(), run) && result.exitCode == 0;
    return run;
}

// `sync -f`: the whole file system that holds the folder, with whatever else of the machine waits to be written
// on it; its wall time.
inline ChildRun SyncFolder(const std::filesystem::path& folder, int quiet) {
    return RunChild("/bin/sync", {"-f", folder.string()}, quiet);
}

// The durability our programs give what they write, for a reference that wrote the tree `top`: an fsync of each
// file and folder of it and of the folder that holds it (whose entry names the new top), by one `sync` given them
// all (GNU sync fsyncs each file it is given). The tree is listed untimed; the run is the sync's.
inline ChildRun SyncEachEntry(const std::filesystem::path& top, int quiet) {
    std::vector<std::string> entries = {top.parent_path().string(), top.string()};
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error) || it->is_directory(error)) entries.push_back(it->path().string());
    }
    if (error) return {};
    return RunChild("/bin/sync", std::move(entries), quiet);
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

// Runs `job` in this process and adds its wall time and this process's CPU time (every thread's) to `series`;
// returns what the job returned.
template <typename Job>
auto TimeInProcess(Series& series, Job&& job) {
    const double cpu = OwnCpuSeconds();
    const Clock::time_point start = Clock::now();
    auto result = job();
    series.Add(SecondsSince(start), OwnCpuSeconds() - cpu);
    return result;
}

}  // namespace qdx_bench
