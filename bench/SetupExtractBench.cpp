// The setup program's payload. First its extractor (libmspack, every entry through the atomic writer below a
// folder held open) on the build's payload cabinet against `cabextract` on the same file, interleaved in the same
// run; the ratio is cabextract's time over ours (>= 1: ours is as fast or faster), cabextract timed as the whole
// process it is and followed by `sync -f` on the folder it wrote (the figure without that sync beside it); the file
// system is synced untimed before each timed step. Then QDXSetup's start to the start of the installer it unpacked
// (a stand-in that reports when it runs, in a payload otherwise as shipped), beside the extraction of that payload
// alone; the ratio is the start time over the extraction time (goal: below 2).
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Expands the cabinet into a fresh folder with the setup program's extractor; false when it fails.
bool ExtractOurs(const fs::path& cabinet, const fs::path& folder) {
    fs::create_directories(folder);
    int error = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(cabinet, error);
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, error);
    CCvCabExtractor extractor;
    extractor.SetProgramListName("programs.list");
    return cabinetFd && folderFd && extractor.Create() && extractor.Copy(cabinetFd.Get(), folderFd.Get(), cabinet.wstring());
}

void BM_SetupExtractorAgainstCabextract(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    const fs::path cabinet = QDX_SETUP_PAYLOAD_CAB;
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    std::vector<double> oursTimes, oursCpu, referenceTimes, referenceNoSyncTimes, referenceCpu;
    for (auto _ : state) {
        const fs::path ours = root.Path() / "ours";
        const fs::path theirs = root.Path() / "theirs";
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        qdx_bench::SyncFolder(root.Path(), quiet.Get());
        const double cpu = qdx_bench::OwnCpuSeconds();
        const auto start = Clock::now();
        const bool extracted = ExtractOurs(cabinet, ours);
        oursTimes.push_back(Seconds(Clock::now() - start));
        oursCpu.push_back(qdx_bench::OwnCpuSeconds() - cpu);
        qdx_bench::SyncFolder(root.Path(), quiet.Get());
        const qdx_bench::ChildRun referenced = qdx_bench::RunChild(
            "/usr/bin/cabextract", {"-q", "-d", theirs.string(), cabinet.string()}, quiet.Get());
        const qdx_bench::ChildRun synced = qdx_bench::SyncFolder(theirs, quiet.Get());
        if (!extracted || !referenced.ok || !synced.ok) {
            state.SkipWithError("an extraction failed");
            return;
        }
        referenceNoSyncTimes.push_back(referenced.wallSeconds);
        referenceTimes.push_back(referenced.wallSeconds + synced.wallSeconds);
        referenceCpu.push_back(referenced.cpuSeconds + synced.cpuSeconds);
        state.SetIterationTime(oursTimes.back());
    }
    state.counters["cabinet_MiB"] = static_cast<double>(fs::file_size(cabinet)) / (1024.0 * 1024.0);
    state.counters["ours_median_ms"] = Median(oursTimes) * 1000;
    state.counters["ours_cpu_ms"] = Median(oursCpu) * 1000;
    state.counters["cabextract_median_ms"] = Median(referenceTimes) * 1000;
    state.counters["cabextract_cpu_ms"] = Median(referenceCpu) * 1000;
    state.counters["cabextract_nosync_ms"] = Median(referenceNoSyncTimes) * 1000;
    state.counters["ratio_median"] = Median(referenceTimes) / Median(oursTimes);
    state.counters["ratio_nosync"] = Median(referenceNoSyncTimes) / Median(oursTimes);
}
BENCHMARK(BM_SetupExtractorAgainstCabextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Reads one line from the descriptor (blocking); empty when the writer is gone.
std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') return line;
        line.push_back(c);
    }
}

void BM_SetupStartToInstallerStart(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    std::vector<double> startTimes;
    std::vector<double> extractionTimes;
    for (auto _ : state) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe2");
            return;
        }
        platform::UniqueFd inputRead(input[0]);
        platform::UniqueFd inputWrite(input[1]);
        platform::UniqueFd outputRead(output[0]);
        platform::UniqueFd outputWrite(output[1]);
        platform::ProcessOptions options;
        options.arguments = {"/wait"};
        options.environment = {{"QDX_STANDIN_WAIT_FOR_INPUT", "1"}};
        options.stdinFd = inputRead.Get();
        options.stdoutFd = outputWrite.Get();
        std::error_code error;
        auto start = Clock::now();
        platform::Process setup = platform::Process::Start(QDX_SETUP_BENCH_PROGRAM, options, error);
        outputWrite.Reset();
        inputRead.Reset();
        const bool started = setup.IsValid() && ReadLine(outputRead.Get()) == "recorded";
        const double startSeconds = Seconds(Clock::now() - start);
        inputWrite.Reset();  // the stand-in ends; the setup program cleans up
        const platform::ProcessWaitResult result = setup.Wait(std::chrono::minutes(5));
        const fs::path folder = root.Path() / "alone";
        fs::remove_all(folder);
        start = Clock::now();
        const bool extracted = ExtractOurs(QDX_SETUP_BENCH_CAB, folder);
        const double extractionSeconds = Seconds(Clock::now() - start);
        if (!started || result.exitCode != 0 || !extracted) {
            state.SkipWithError("the setup program or the extraction failed");
            return;
        }
        startTimes.push_back(startSeconds);
        extractionTimes.push_back(extractionSeconds);
        state.SetIterationTime(startSeconds);
    }
    state.counters["start_median_ms"] = Median(startTimes) * 1000;
    state.counters["extraction_median_ms"] = Median(extractionTimes) * 1000;
    state.counters["ratio_median"] = Median(startTimes) / Median(extractionTimes);
}
BENCHMARK(BM_SetupStartToInstallerStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
