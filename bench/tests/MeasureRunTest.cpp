// bench/programs/measure_run: what it reports of the program it runs, and that the benchmark's own memory stays out
// of the program's peak even though the benchmark starts it in its own memory.
#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace measure_run_test {
namespace {

struct Report {
    int exitCode = -1;
    long long wallNs = -1, cpuUs = -1, faults = -1, peakKiB = -1;
};

Report Measure(const std::vector<std::string>& command) {
    Report report;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return report;
    const platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    platform::ProcessOptions options;
    options.arguments = {std::to_string(writeEnd.Get())};
    options.arguments.insert(options.arguments.end(), command.begin(), command.end());
    options.inheritedFds = {writeEnd.Get()};
    std::error_code error;
    platform::Process launcher = platform::Process::Start(QDX_MEASURE_RUN, options, error);
    writeEnd.Reset();
    if (error) return report;
    const platform::ProcessWaitResult result = launcher.Wait(std::chrono::seconds(60));
    if (result.status != platform::ProcessWaitStatus::Finished) return report;
    report.exitCode = result.exitCode;
    char text[256] = {};
    const ssize_t got = ::read(readEnd.Get(), text, sizeof text - 1);
    if (got > 0) {
        std::sscanf(text, "wall_ns=%lld cpu_us=%lld minor_faults=%lld peak_kib=%lld", &report.wallNs, &report.cpuUs,
                    &report.faults, &report.peakKiB);
    }
    return report;
}

TEST(MeasureRun, ReportsTheProgramWithWhatItWaitedForAndEndsWithItsStatus) {
    constexpr long long kBufferKiB = 32 * 1024;
    // The benchmark side holds far more memory than either program: none of it may show in their peaks.
    constexpr std::size_t kHeld = 96u * 1024u * 1024u;
    const std::unique_ptr<char[]> held(new char[kHeld]);
    std::memset(held.get(), 1, kHeld);
    const Report idle = Measure({"/bin/sh", "-c", "exit 0"});
    const Report filled = Measure({"/bin/sh", "-c", "dd if=/dev/zero of=/dev/null bs=32M count=1 2>/dev/null; exit 3"});
    EXPECT_EQ(idle.exitCode, 0);
    EXPECT_EQ(filled.exitCode, 3) << "the program's status is the launcher's";
    for (const Report* report : {&idle, &filled}) {
        EXPECT_GT(report->wallNs, 0);
        EXPECT_GE(report->cpuUs, 0);
        EXPECT_GT(report->faults, 0);
        EXPECT_GT(report->peakKiB, 0);
    }
    EXPECT_LT(idle.peakKiB, kBufferKiB) << "the peak counts the benchmark's memory";
    EXPECT_GE(filled.peakKiB, kBufferKiB) << "the shell's dd is not counted";
    EXPECT_LT(filled.peakKiB, static_cast<long long>(kHeld / 1024)) << "the peak counts the benchmark's memory";
    EXPECT_GT(filled.faults, idle.faults);
}

TEST(MeasureRun, SaysWhenTheProgramCannotStart) {
    EXPECT_EQ(Measure({"/nonexistent/program"}).exitCode, 127);
}

}  // namespace
}  // namespace measure_run_test
