// The demo product's silent offline installation, whole process against whole process, interleaved in one run with
// the order alternating, each iteration in a fresh machine root. `QDXSetup /silent=1 /offline /wait` against the
// standard tools doing what it does before the installer's work: `cp` of the payload cabinet into a folder (the
// setup program writes its payload out), `osslsigncode verify` of that copy against the build's root (it checks the
// payload's signature), `cabextract` of it there, then `cp -r` of the product payload it unpacked; and the installer
// as the setup program starts it (from the payload unpacked as the setup program unpacks it, untimed, under the
// machine's ProgramData, with the setup program's arguments; it removes that folder at its end) against `cp -r` of
// the product payload. Both sides make what they write equally durable: ours flushes the product's files and their
// folders to the disk and leaves its own unpacked folder to the write-back, so each reference ends with an fsync of
// each file and folder it copied (not of what cabextract unpacked); the figures without it are reported beside.
// Ratios are ours speed over the reference's (the reference's time over ours: above 1, ours is faster). CPU times
// are the child's and its descendants'. Before each timed step the file system is synced untimed, so no side pays
// for another's write-back.
// Goals: QDXSetup at least as fast as its synced reference, its whole run (with the installer it waits for) at most
// 18 MiB resident at its peak and at most 3,000 minor faults; install at least half the speed of the synced copy with
// 40 ms added (at most twice that time), with at most 900 minor faults (its waited-for children included); install's
// start-up, up to its first console line, at most twice that of `curl -V` up to its first line, both timed the same
// way in the same run. A run counts only when the product's program is in place afterwards. The install's run is also
// split into the phases its console lines mark.
#include "QDXInstaller/src/Installer/InstallerFolders.h"
#include "QDXInstaller/src/Setup/EmbeddedFileExtractor.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qdx_bench::ChildRun;
using qdx_bench::Median;
using qdx_bench::Series;
using qdx_bench::RunChild;
using qdx_bench::SyncEachEntry;
using qdx_bench::SyncFolder;

const fs::path kBin = QDX_BIN_DIR;
const fs::path kPayloadCabinet = QDX_SETUP_PAYLOAD_CAB;
const fs::path kSigning = QDX_SIGNING_DIR;
// What the demo product lays down last among its files: present only after a complete installation.
const fs::path kInstalledProgram = "opt/Corvane/QDX/bin/qdx-demo";
// The README's main job: a silent, offline installation that the setup program waits for.
const std::vector<std::string> kSetupArguments = {"/silent=1", "/offline", "/wait"};
// The setup program's payload and the entry of it that lists its programs, as the setup program names them.
const wchar_t kPayloadName[] = L"QDXInstaller.CAB";
const char kProgramListName[] = "programs.list";
constexpr double kInstallAllowanceMs = 40;
constexpr double kInstallShareOfAllowedCopy = 0.5;
constexpr double kInstallFaultsGoal = 900;
// Start-up: at most twice the reference's time, as a least ratio.
constexpr double kStartupGoal = 0.5;

void BM_SetupAgainstCabextractAndCopy(benchmark::State& state) {
    // The whole run's goals, as /usr/bin/time reports a run: its minor faults and its peak resident set, each with
    // the children it waits for (the installer), which the launcher's report counts.
    constexpr qdx_bench::UsageGoals kRunGoals{3000, 18};
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Series ours, reference, referenceNoSync;
    std::size_t iteration = 0;
    for (auto _ : state) {
        const auto machine = std::make_unique<platform::testing::TestMachineRoot>();
        const fs::path root = machine->Path();
        const fs::path written = root / "reference";
        fs::create_directories(written / "cabinet");
        const fs::path copy = written / "cabinet" / "QDXInstaller.CAB";
        ChildRun setup, cabinetCopied, checked, unpacked, copied, synced;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                SyncFolder(root, quiet.Get());
                setup = RunChild(kBin / "QDXSetup", kSetupArguments, quiet.Get(),
                                 {{"QDX_MACHINE_ROOT", root.string()}});
            },
            [&] {
                SyncFolder(root, quiet.Get());
                cabinetCopied = RunChild("/bin/cp", {kPayloadCabinet.string(), copy.string()}, quiet.Get());
                checked = RunChild("/usr/bin/osslsigncode",
                                   {"verify", "-CAfile", (kSigning / "root-ca.pem").string(), "-in", copy.string()},
                                   quiet.Get());
                unpacked = RunChild("/usr/bin/cabextract", {"-q", "-d", (written / "cabinet").string(), copy.string()},
                                    quiet.Get());
                // The product as the cabinet carries it (the files the setup program's run lays down), not the
                // build's.
                const fs::path carried = written / "cabinet/Product/payload";
                copied = RunChild("/bin/cp", {"-r", carried.string(), (written / "product").string()}, quiet.Get());
                synced = SyncEachEntry(written / "product", quiet.Get());
            });
        const bool installedWhole = setup.ok && fs::is_regular_file(root / kInstalledProgram);
        const ChildRun unsynced = qdx_bench::Chain({cabinetCopied, checked, unpacked, copied});
        if (!installedWhole || !unsynced.ok || !synced.ok) {
            state.SkipWithError(installedWhole ? "cp, osslsigncode, cabextract, cp -r or sync failed"
                                               : "QDXSetup did not install");
            return;
        }
        qdx_bench::AddRun(ours, setup);
        referenceNoSync.Add(unsynced.wallSeconds, unsynced.cpuSeconds);
        qdx_bench::AddRun(reference, qdx_bench::Chain({unsynced, synced}));
        state.SetIterationTime(setup.wallSeconds);
    }
    // Goals: at least as fast as the synced reference (ratio 1.0); the whole run (QDXSetup with the installer it
    // waits for) at most 18 MiB resident at its peak and at most 3,000 minor faults (medians of the runs).
    qdx_bench::ReportComparison(state, ours, reference, 1.0, kRunGoals);
    state.counters["ref_nosync_ms"] = referenceNoSync.WallMs();
    state.counters["ratio_nosync"] = ours.WallMs() > 0 ? referenceNoSync.WallMs() / ours.WallMs() : 0;
}
// Enough runs that the verdict holds from one run of the program to the next.
BENCHMARK(BM_SetupAgainstCabextractAndCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// The phases of one silent installation as its console lines mark them, in milliseconds: start-up to the first
// line (process start, log session, telemetry, controller), the checks up to "Start installation...", the
// instruction scripts up to the verdict line, the end of the run up to the last line "Exit code: ..." (the last
// telemetry, releasing the models, removing the run's folders, flushing the log), and what follows it (static
// teardown with the registry's closing checkpoint, process exit). Empty when a mark is missing.
std::vector<double> InstallPhasesMs(const std::vector<qdx_bench::TimedLine>& lines, double wallSeconds) {
    const auto at = [&lines](std::string_view prefix) -> double {
        for (const qdx_bench::TimedLine& line : lines) {
            if (line.text.rfind(prefix, 0) == 0) return line.seconds;
        }
        return -1;
    };
    const double first = lines.empty() ? -1 : lines.front().seconds;
    const double checked = at("Start installation...");
    const double verdict = at("Installation was successful.");
    const double last = at("Exit code:");
    if (first < 0 || checked < first || verdict < checked || last < verdict) return {};
    return {first * 1e3, (checked - first) * 1e3, (verdict - checked) * 1e3, (last - verdict) * 1e3,
            (wallSeconds - last) * 1e3};
}

// The payload cabinet's bytes, read once.
const std::vector<std::uint8_t>& PayloadBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::ifstream in(kPayloadCabinet, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// Unpacks the payload into a fresh numbered folder under the machine's ProgramData, as the setup program does
// before it starts the installer from there (checked, its programs executable); the folder, empty on failure.
fs::path UnpackAsTheSetupProgram() {
    Installer::EmbeddedFileExtractor extractor({{kPayloadName, kPayloadName}},
                                               platform::MachinePath(platform::MachinePlace::ProgramData).wstring(),
                                               Installer::kExtractionFolderPrefix);
    extractor.SetProgramListName(kProgramListName);
    extractor.SetResourceSource([](const std::wstring&) -> std::optional<std::span<const std::uint8_t>> {
        return std::span<const std::uint8_t>(PayloadBytes());
    });
    return extractor.ExtractResources(L"") ? fs::path(extractor.Destination()) : fs::path();
}

// The silent offline install the setup program starts, in the machine root (of the process's environment), after an
// untimed unpack and sync, its console lines timed; ok only when it succeeded, the product's program is in place
// and the unpacked folder is gone.
ChildRun RunSilentInstall(const fs::path& root, int quiet, std::vector<qdx_bench::TimedLine>& lines) {
    const fs::path folder = UnpackAsTheSetupProgram();
    if (folder.empty()) return {};
    SyncFolder(root, quiet);
    ChildRun installed = qdx_bench::RunChildTimingLines(folder / "install", kSetupArguments,
                                                        {{"QDX_MACHINE_ROOT", root.string()}}, lines);
    installed.ok = installed.ok && fs::is_regular_file(root / kInstalledProgram) && !fs::exists(folder);
    return installed;
}

void BM_SilentOfflineInstallAgainstCopy(benchmark::State& state) {
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    // The product payload as the cabinet carries it, unpacked once for every copy.
    const platform::testing::TestMachineRoot source;
    const fs::path unpacked = UnpackAsTheSetupProgram();
    const fs::path payload = unpacked / "Product/payload";
    if (unpacked.empty()) {
        state.SkipWithError("the payload could not be unpacked");
        return;
    }
    Series ours, reference, referenceNoSync;
    std::vector<double> peaks;
    std::vector<std::vector<double>> phases(5);
    std::size_t iteration = 0;
    for (auto _ : state) {
        const auto machine = std::make_unique<platform::testing::TestMachineRoot>();
        const fs::path root = machine->Path();
        std::vector<qdx_bench::TimedLine> lines;
        ChildRun installed, copied, synced;
        const fs::path written = root / "copied";
        qdx_bench::RunBothInTurn(
            iteration++, [&] { installed = RunSilentInstall(root, quiet.Get(), lines); },
            [&] {
                SyncFolder(root, quiet.Get());
                copied = RunChild("/bin/cp", {"-r", payload.string(), written.string()}, quiet.Get());
                synced = SyncEachEntry(written, quiet.Get());
            });
        if (!installed.ok || !copied.ok || !synced.ok) {
            state.SkipWithError(installed.ok ? "cp -r or sync failed" : "install did not install");
            return;
        }
        const std::vector<double> phaseMs = InstallPhasesMs(lines, installed.wallSeconds);
        for (std::size_t i = 0; i < phaseMs.size(); ++i) phases[i].push_back(phaseMs[i]);
        qdx_bench::AddRun(ours, installed);
        referenceNoSync.Add(copied.wallSeconds, copied.cpuSeconds);
        qdx_bench::AddRun(reference, qdx_bench::Chain({copied, synced}));
        peaks.push_back(static_cast<double>(installed.peakKiB) / 1024.0);
        state.SetIterationTime(installed.wallSeconds);
    }
    // Goals: at least 0.5 of the speed of the synced copy plus 40 ms, as a least ratio against the copy alone:
    // 0.5 * ref / (ref + 40 ms); and the faults' bound.
    const double referenceMs = reference.WallMs();
    const double allowedMs = referenceMs + kInstallAllowanceMs;
    qdx_bench::ReportComparison(state, ours, reference, kInstallShareOfAllowedCopy * referenceMs / allowedMs,
                                {.maxFaults = kInstallFaultsGoal});
    state.counters["goal_ms"] = allowedMs / kInstallShareOfAllowedCopy;
    state.counters["ref_nosync_ms"] = referenceNoSync.WallMs();
    state.counters["ratio_nosync"] = ours.WallMs() > 0 ? referenceNoSync.WallMs() / ours.WallMs() : 0;
    state.counters["install_peak_rss_MiB"] = Median(peaks);
    const char* const phaseNames[] = {"phase_startup_ms", "phase_checks_ms", "phase_scripts_ms", "phase_end_ms",
                                      "phase_teardown_ms"};
    for (std::size_t i = 0; i < phases.size(); ++i) {
        if (!phases[i].empty()) state.counters[phaseNames[i]] = Median(phases[i]);
    }
}
BENCHMARK(BM_SilentOfflineInstallAgainstCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// What a start costs before any work: the silent offline install's time up to its first console line (process start,
// libraries, static initialisers, log session, the checks that come first) against `curl -V`'s up to its first line
// (a program of a similar set of libraries that starts and prints), both whole processes timed the same way from
// their start to their first line read, interleaved with the order alternating. Neither side's usage or CPU time is
// shown: both belong to the whole run, not to its start.
void BM_InstallStartupAgainstCurlVersion(benchmark::State& state) {
    const platform::UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        const auto machine = std::make_unique<platform::testing::TestMachineRoot>();
        const fs::path root = machine->Path();
        std::vector<qdx_bench::TimedLine> installLines, curlLines;
        ChildRun installed, curl;
        qdx_bench::RunBothInTurn(
            iteration++, [&] { installed = RunSilentInstall(root, quiet.Get(), installLines); },
            [&] {
                SyncFolder(root, quiet.Get());
                curl = qdx_bench::RunChildTimingLines("/usr/bin/curl", {"-V"}, {}, curlLines);
            });
        if (!installed.ok || installLines.empty() || !curl.ok || curlLines.empty()) {
            state.SkipWithError(!installed.ok         ? "install did not install"
                                : installLines.empty() ? "install wrote no console line"
                                                       : "curl -V failed or wrote nothing");
            return;
        }
        ours.Add(installLines.front().seconds, 0);
        reference.Add(curlLines.front().seconds, 0);
        state.SetIterationTime(installLines.front().seconds);
    }
    qdx_bench::ReportComparison(state, ours, reference, kStartupGoal);
}
BENCHMARK(BM_InstallStartupAgainstCurlVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace

BENCHMARK_MAIN();
