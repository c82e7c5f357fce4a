// The silent offline installation of the demo product, `install` started to its exit, against `cp -r` of the same
// payload in the same run; and the peak resident set of `install` while it runs.
#include "platform/ChildResources.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kBin = QDX_BIN_DIR;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool RunToEnd(const fs::path& program, std::vector<std::string> arguments, int quiet, const fs::path& root) {
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.stdoutFd = quiet;
    options.stderrFd = quiet;
    options.environment = {{"QDX_MACHINE_ROOT", root.string()}};
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    if (error) return false;
    const auto result = process.Wait(std::chrono::minutes(5));
    return result.status == platform::ProcessWaitStatus::Finished && result.exitCode == 0;
}

void BM_SilentOfflineInstallAgainstCopy(benchmark::State& state) {
    platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const fs::path payload = kBin / "Product/payload";
    std::vector<double> installTimes;
    std::vector<double> copyTimes;
    for (auto _ : state) {
        state.PauseTiming();
        auto machine = std::make_unique<platform::testing::TestMachineRoot>();
        const fs::path root = machine->Path();
        state.ResumeTiming();
        auto start = Clock::now();
        const bool installed = RunToEnd(kBin / "install", {"/silent=2", "/offline"}, quiet.Get(), root);
        const double installSeconds = Seconds(Clock::now() - start);
        start = Clock::now();
        const bool copied = RunToEnd("/bin/cp", {"-r", payload.string(), (root / "copied").string()}, quiet.Get(), root);
        const double copySeconds = Seconds(Clock::now() - start);
        state.PauseTiming();
        machine.reset();
        state.ResumeTiming();
        if (!installed || !copied) {
            state.SkipWithError(installed ? "cp -r failed" : "install did not succeed");
            return;
        }
        installTimes.push_back(installSeconds);
        copyTimes.push_back(copySeconds);
        state.SetIterationTime(installSeconds);
    }
    const double install = Median(installTimes);
    const double copy = Median(copyTimes);
    state.counters["install_median_ms"] = install * 1000;
    state.counters["cp_median_ms"] = copy * 1000;
    // The goal: within 1.2 times the copy plus 150 ms of start-up.
    state.counters["goal_ms"] = (copy * 1.2 + 0.150) * 1000;
    state.counters["within_goal"] = install <= copy * 1.2 + 0.150 ? 1 : 0;
    // The largest child was `install`; the goal is at most 64 MiB.
    state.counters["peak_rss_MiB"] = static_cast<double>(platform::PeakChildResidentKiB()) / 1024.0;
}
BENCHMARK(BM_SilentOfflineInstallAgainstCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
