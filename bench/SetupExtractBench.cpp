// The setup program's payload. First its extractor (libmspack, every entry through the atomic writer below a
// folder held open) on the build's payload cabinet against `cabextract` on the same file, interleaved in the same
// run with the order alternating; the ratio is cabextract's time over ours (goal: at least 0.9), cabextract timed as
// the whole process it is. Neither side flushes to the disk: the folder is the setup program's own and removed after
// its run, so its extractor leaves the files to the write-back, as cabextract does. The file system is synced untimed
// before each timed step. Then QDXSetup's start to the start of the installer it unpacked (a stand-in that reports
// when it runs, in a payload otherwise as shipped), beside the extraction of that payload alone; the ratio is the
// extraction time over the start time (goal: at least 0.5).
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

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
using qdx_bench::Clock;
using qdx_bench::Seconds;
using qdx_bench::Series;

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
    Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        const fs::path mine = root.Path() / "ours";
        const fs::path theirs = root.Path() / "theirs";
        fs::remove_all(mine);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        bool extracted = false;
        qdx_bench::ChildRun referenced;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                qdx_bench::SyncFolder(root.Path(), quiet.Get());
                const double cpu = qdx_bench::OwnCpuSeconds();
                const auto start = Clock::now();
                extracted = ExtractOurs(cabinet, mine);
                ours.Add(Seconds(Clock::now() - start), qdx_bench::OwnCpuSeconds() - cpu);
            },
            [&] {
                qdx_bench::SyncFolder(root.Path(), quiet.Get());
                referenced = qdx_bench::RunChild("/usr/bin/cabextract",
                                                 {"-q", "-d", theirs.string(), cabinet.string()}, quiet.Get());
            });
        if (!extracted || !referenced.ok) {
            state.SkipWithError("an extraction failed");
            return;
        }
        reference.Add(referenced.wallSeconds, referenced.cpuSeconds);
        state.SetIterationTime(ours.wall.back());
    }
    // Goal: at least 0.9 of cabextract's speed.
    qdx_bench::ReportComparison(state, ours, reference, 0.9);
    state.counters["cabinet_MiB"] = static_cast<double>(fs::file_size(cabinet)) / (1024.0 * 1024.0);
}
// Enough runs that the medians hold still from one run of the program to the next.
BENCHMARK(BM_SetupExtractorAgainstCabextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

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
    Series startTimes;
    Series extractionTimes;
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
        const double childrenCpu = qdx_bench::ChildrenCpuSeconds();
        auto start = Clock::now();
        platform::Process setup = platform::Process::Start(QDX_SETUP_BENCH_PROGRAM, options, error);
        outputWrite.Reset();
        inputRead.Reset();
        const bool started = setup.IsValid() && ReadLine(outputRead.Get()) == "recorded";
        const double startSeconds = Seconds(Clock::now() - start);
        inputWrite.Reset();  // the stand-in ends; the setup program cleans up
        const platform::ProcessWaitResult result = setup.Wait(std::chrono::minutes(5));
        // CPU time is only known for the whole setup process, once it has ended.
        const double setupCpu = qdx_bench::ChildrenCpuSeconds() - childrenCpu;
        const fs::path folder = root.Path() / "alone";
        fs::remove_all(folder);
        const double cpu = qdx_bench::OwnCpuSeconds();
        start = Clock::now();
        const bool extracted = ExtractOurs(QDX_SETUP_BENCH_CAB, folder);
        const double extractionSeconds = Seconds(Clock::now() - start);
        const double extractionCpu = qdx_bench::OwnCpuSeconds() - cpu;
        if (!started || result.exitCode != 0 || !extracted) {
            state.SkipWithError("the setup program or the extraction failed");
            return;
        }
        startTimes.Add(startSeconds, setupCpu);
        extractionTimes.Add(extractionSeconds, extractionCpu);
        state.SetIterationTime(startSeconds);
    }
    // The reference is the extraction of the same payload alone; goal: the start takes at most twice as long.
    qdx_bench::ReportComparison(state, startTimes, extractionTimes, 0.5);
}
BENCHMARK(BM_SetupStartToInstallerStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
