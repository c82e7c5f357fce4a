// The setup program's payload, whole process against whole process, interleaved in one run with the order
// alternating; before each timed step the file system is synced untimed, so no side pays for another's write-back.
// - Its extractor (libmspack, every entry through the atomic writer below a folder held open; run by
//   bench/programs/extract_cabinet) on the build's payload cabinet against `cabextract` on the same file (goal: at
//   least 0.9 of its speed). Neither flushes to the disk: the setup program's folder is its run's own and removed
//   after it, so its extractor leaves the files to the write-back, as cabextract does.
// - QDXSetup's whole run, with a payload that holds a stand-in for the installer (otherwise as shipped): it writes
//   the payload cabinet out, checks its signature, expands it, starts the stand-in, waits for it and removes its
//   folder. The reference does the same steps with standard tools: `cp` of the cabinet into a fresh folder,
//   `osslsigncode verify` of that copy against the build's root, `cabextract` of it there, `chmod` of the programs
//   its program list names, the unpacked stand-in, and `rm -r` of the folder; nothing flushed on either side (goal:
//   at least 0.5 of its speed).
#include "platform/core/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qdx_bench::ChildRun;
using qdx_bench::RunChild;
using qdx_bench::Series;
using qdx_bench::SyncFolder;

const fs::path kSigning = QDX_SIGNING_DIR;
// The entry of the payload that lists its programs, as the setup program names it.
const char kProgramListName[] = "programs.list";

std::size_t CountFiles(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        count += it->is_regular_file(error) ? 1 : 0;
    }
    return count;
}

void BM_SetupExtractorAgainstCabextract(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    const fs::path cabinet = QDX_SETUP_PAYLOAD_CAB;
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const fs::path mine = root.Path() / "ours";
    const fs::path theirs = root.Path() / "theirs";
    Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        fs::remove_all(mine);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        ChildRun extracted, referenced;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                SyncFolder(root.Path(), quiet.Get());
                extracted = RunChild(QDX_EXTRACT_CABINET,
                                     {"setup", cabinet.string(), mine.string(), kProgramListName}, quiet.Get());
            },
            [&] {
                SyncFolder(root.Path(), quiet.Get());
                referenced = RunChild("/usr/bin/cabextract", {"-q", "-d", theirs.string(), cabinet.string()},
                                      quiet.Get());
            });
        if (!extracted.ok || !referenced.ok) {
            state.SkipWithError(!extracted.ok ? "extract_cabinet failed" : "cabextract failed");
            return;
        }
        // The same files, but for the program list, which ours reads rather than writes.
        if (CountFiles(mine) + 1 != CountFiles(theirs) || fs::exists(mine / kProgramListName) ||
            !fs::exists(theirs / kProgramListName)) {
            state.SkipWithError("the two extractions left different files");
            return;
        }
        qdx_bench::AddRun(ours, extracted);
        qdx_bench::AddRun(reference, referenced);
        state.SetIterationTime(extracted.wallSeconds);
    }
    fs::remove_all(mine);
    fs::remove_all(theirs);
    qdx_bench::ReportComparison(state, ours, reference, 0.9);
    state.counters["cabinet_MiB"] = static_cast<double>(fs::file_size(cabinet)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_SetupExtractorAgainstCabextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

// The programs the unpacked payload's program list names, as paths in `folder`.
std::vector<std::string> ListedPrograms(const fs::path& folder) {
    std::vector<std::string> programs;
    std::ifstream list(folder / kProgramListName);
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) programs.push_back((folder / line).string());
    }
    return programs;
}

// The standard tools' run of the setup program's steps in `folder` (made fresh): the cabinet copied in, its
// signature checked, expanded beside it, the programs its list names made executable, the unpacked installer run and
// the folder removed.
ChildRun CopyCheckExtractStartRemove(const fs::path& cabinet, const fs::path& folder, int quiet) {
    fs::create_directories(folder);
    const fs::path copy = folder / "QDXInstaller.CAB";
    const ChildRun copied = RunChild("/bin/cp", {cabinet.string(), copy.string()}, quiet);
    const ChildRun checked = RunChild(
        "/usr/bin/osslsigncode", {"verify", "-CAfile", (kSigning / "root-ca.pem").string(), "-in", copy.string()},
        quiet);
    const ChildRun expanded = RunChild("/usr/bin/cabextract", {"-q", "-d", folder.string(), copy.string()}, quiet);
    std::vector<std::string> chmodArguments = {"0755"};
    for (std::string& program : ListedPrograms(folder)) chmodArguments.push_back(std::move(program));
    const ChildRun marked = RunChild("/bin/chmod", chmodArguments, quiet);
    const ChildRun started = RunChild(folder / "install", {"/wait"}, quiet);
    const ChildRun removed = RunChild("/bin/rm", {"-r", folder.string()}, quiet);
    return qdx_bench::Chain({copied, checked, expanded, marked, started, removed});
}

void BM_SetupRunAgainstCopyCheckExtractStart(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const fs::path folder = root.Path() / "reference";
    Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        ChildRun setup, steps;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                SyncFolder(root.Path(), quiet.Get());
                setup = RunChild(QDX_SETUP_BENCH_PROGRAM, {"/wait"}, quiet.Get());
            },
            [&] {
                SyncFolder(root.Path(), quiet.Get());
                steps = CopyCheckExtractStartRemove(QDX_SETUP_BENCH_CAB, folder, quiet.Get());
            });
        if (!setup.ok || !steps.ok) {
            state.SkipWithError(!setup.ok ? "the setup program failed" : "a step of the standard tools failed");
            return;
        }
        qdx_bench::AddRun(ours, setup);
        qdx_bench::AddRun(reference, steps);
        state.SetIterationTime(setup.wallSeconds);
    }
    qdx_bench::ReportComparison(state, ours, reference, 0.5);
}
BENCHMARK(BM_SetupRunAgainstCopyCheckExtractStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
