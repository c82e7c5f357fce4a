// Cabinet expansion on two cabinets made by gcab and signed with the build's chain at fixture time: 100 MiB in
// 7,096 files spread over a tree, and 16,384 small files in one folder. Each benchmark times one of ours against a
// reference doing the same work, interleaved in the same run with the order alternating; before each timed step the
// file system is synced untimed, so no side pays for another's write-back.
// - EXTRACT_CAB_LOCAL's one try (signature check, then every entry through the atomic writer, made durable), run as
//   a whole process by bench/programs/extract_cabinet, against three whole processes one after the other: the same
//   signature check by the same code (`extract_cabinet check`, which reads the cabinet once into memory as the try
//   does), `cabextract`, and an fsync of each file and folder it wrote (one `sync` given them all), so that both
//   sides check the signature and end with their files on the disk; the figure without that sync is beside it
//   (ratio_nosync). The check costs the reference a process start of its own.
// - The setup program's extractor, which makes nothing durable (its folder is a run's temporary one), against
//   libmspack's own extraction, both in this process, neither flushing: the library cabextract is built on, doing
//   cabextract's work without its process (folders made as the entries need them, every entry written through the
//   library's stdio layer and given its time and mode).
#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSigning = QDX_SIGNING_DIR;
using qdx_bench::ChildRun;
using qdx_bench::Clock;
using qdx_bench::Series;
using qdx_bench::RunChild;
using qdx_bench::Seconds;
using qdx_bench::SyncEachEntry;
using qdx_bench::SyncFolder;

// Text-like content that compresses about as well as program files do: words from a small table in a
// pseudo-random order.
std::string Body(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"install ", "product ", "folder ",  "setting ", "value ",  "0x1F ",
                                         "service ", "\n",        "cabinet ", "entry ",   "signed ", "42 "};
    std::string body;
    body.reserve(size + 16);
    std::uint32_t state = seed;
    while (body.size() < size) {
        state = state * 1664525u + 1013904223u;
        body += kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
    }
    body.resize(size);
    return body;
}

struct Entry {
    std::string name;  // relative, '/' between folders
    std::size_t size;
};

// 100 MiB in 7,096 files of 0.5 to 28 KiB (the last one takes the rest), 28 files a folder over 16 x 16 folders.
std::vector<Entry> TreeLayout() {
    constexpr std::size_t kCount = 7096;
    constexpr std::size_t kTotal = 100u * 1024u * 1024u;
    std::vector<Entry> entries;
    std::uint32_t state = 7;
    std::size_t total = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        state = state * 1664525u + 1013904223u;
        const std::size_t size = 512 + (state >> 8) % 28530;
        char name[64];
        std::snprintf(name, sizeof name, "dir%02zu/sub%02zu/file%04zu.dat", (i / 28) / 16 % 16, (i / 28) % 16, i);
        entries.push_back({name, size});
        total += size;
    }
    if (total < kTotal) entries.back().size += kTotal - total;
    return entries;
}

// 16,384 files of 0.5 to 2.5 KiB in one folder.
std::vector<Entry> FlatLayout() {
    std::vector<Entry> entries;
    std::uint32_t state = 11;
    for (std::size_t i = 0; i < 16384; ++i) {
        state = state * 1664525u + 1013904223u;
        char name[32];
        std::snprintf(name, sizeof name, "file%05zu.txt", i);
        entries.push_back({name, 512 + (state >> 8) % 2048});
    }
    return entries;
}

bool RunQuiet(const fs::path& program, std::vector<std::string> arguments, int quiet, const fs::path& folder) {
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.stdoutFd = quiet;
    options.stderrFd = quiet;
    options.workingFolder = folder;
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    if (error) return false;
    const auto result = process.Wait(std::chrono::minutes(5));
    return result.status == platform::ProcessWaitStatus::Finished && result.exitCode == 0;
}

// A machine root that trusts the build's root, holding the signed cabinet of one layout.
class SignedCabinet {
public:
    explicit SignedCabinet(const std::vector<Entry>& entries) : files_(entries.size()) {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        fs::create_directories(roots);
        fs::copy_file(kSigning / "root-ca.pem", roots / "build-root.pem");
        quiet_.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        const fs::path content = root_.Path() / "content";
        std::vector<std::string> arguments = {"-c", "-z", (root_.Path() / "plain.cab").string()};
        std::uint32_t seed = 1;
        for (const Entry& entry : entries) {
            fs::create_directories((content / entry.name).parent_path());
            std::ofstream(content / entry.name, std::ios::binary) << Body(entry.size, seed++);
            arguments.push_back(entry.name);
            bytes_ += entry.size;
        }
        const fs::path chain = root_.Path() / "chain.pem";
        {
            std::ofstream pem(chain, std::ios::binary);
            for (const char* part : {"maker.pem", "code-ca.pem"}) pem << std::ifstream(kSigning / part).rdbuf();
        }
        cabinet_ = root_.Path() / "signed.cab";
        ready_ = RunQuiet("/usr/bin/gcab", arguments, quiet_.Get(), content) &&
                 RunQuiet("/usr/bin/osslsigncode",
                          {"sign", "-certs", chain.string(), "-key", (kSigning / "maker.key").string(), "-in",
                           (root_.Path() / "plain.cab").string(), "-out", cabinet_.string()},
                          quiet_.Get(), {});
        fs::remove_all(content);
        fs::remove(root_.Path() / "plain.cab");
    }

    platform::testing::TestMachineRoot root_;
    platform::UniqueFd quiet_;
    fs::path cabinet_;
    std::size_t files_ = 0;
    std::size_t bytes_ = 0;
    bool ready_ = false;
};

SignedCabinet& Fixture(bool flat) {
    if (flat) {
        static SignedCabinet cabinet(FlatLayout());
        return cabinet;
    }
    static SignedCabinet cabinet(TreeLayout());
    return cabinet;
}

std::size_t CountFiles(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& item : fs::recursive_directory_iterator(folder)) count += item.is_regular_file() ? 1 : 0;
    return count;
}

// The setup program's extractor into a fresh folder; false when it fails.
bool ExtractWithSetupExtractor(const fs::path& cabinet, const fs::path& folder) {
    fs::create_directories(folder);
    int error = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(cabinet, error);
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, error);
    CCvCabExtractor extractor;
    return cabinetFd && folderFd && extractor.Create() &&
           extractor.Copy(cabinetFd.Get(), folderFd.Get(), cabinet.wstring());
}

// The entry's time and mode on the file written, as cabextract gives them (and ours does): the cabinet's local time,
// read-only entries without write bits.
bool GiveTimeAndMode(const mscabd_file* file, const fs::path& target) {
    std::tm local{};
    local.tm_year = file->date_y - 1900;
    local.tm_mon = file->date_m - 1;
    local.tm_mday = file->date_d;
    local.tm_hour = file->time_h;
    local.tm_min = file->time_m;
    local.tm_sec = file->time_s;
    local.tm_isdst = -1;
    const timespec when{std::mktime(&local), 0};
    const timespec times[2] = {when, when};
    const mode_t mode = (file->attribs & MSCAB_ATTRIB_RDONLY) != 0 ? 0444 : 0644;
    return ::utimensat(AT_FDCWD, target.c_str(), times, 0) == 0 && ::chmod(target.c_str(), mode) == 0;
}

// libmspack's extraction of every entry of the cabinet into a fresh folder, in this process, as cabextract does it:
// the folders made as the entries need them, each file written by the library's own stdio layer and given its time
// and mode, nothing flushed. False when it fails.
bool ExtractWithLibmspack(const fs::path& cabinet, const fs::path& folder) {
    fs::create_directories(folder);
    mscab_decompressor* const decompressor = mspack_create_cab_decompressor(nullptr);
    if (decompressor == nullptr) return false;
    bool ok = false;
    if (mscabd_cabinet* const opened = decompressor->open(decompressor, cabinet.c_str())) {
        ok = true;
        fs::path madeFolder;
        for (mscabd_file* file = opened->files; file != nullptr && ok; file = file->next) {
            std::string name = file->filename;
            for (char& c : name) {
                if (c == '\\') c = '/';
            }
            const fs::path target = folder / name;
            if (target.parent_path() != madeFolder) {
                madeFolder = target.parent_path();
                fs::create_directories(madeFolder);
            }
            ok = decompressor->extract(decompressor, file, target.c_str()) == MSPACK_ERR_OK &&
                 GiveTimeAndMode(file, target);
        }
        decompressor->close(decompressor, opened);
    }
    mspack_destroy_cab_decompressor(decompressor);
    return ok;
}

// EXTRACT_CAB_LOCAL against the same signature check, cabextract and an fsync of what it wrote, on one cabinet,
// whole processes against whole process, interleaved.
void ExtractCabLocalAgainstCabextract(benchmark::State& state, bool flat) {
    SignedCabinet& fixture = Fixture(flat);
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed cabinet (gcab, osslsigncode)");
        return;
    }
    const fs::path root = fixture.root_.Path();
    const int quiet = fixture.quiet_.Get();
    const fs::path mine = root / "ours";
    const fs::path theirs = root / "theirs";
    Series ours, reference, referenceNoSync;
    std::size_t iteration = 0;
    for (auto _ : state) {
        for (const fs::path& folder : {mine, theirs}) fs::remove_all(folder);
        fs::create_directories(theirs);
        ChildRun extractedOurs, checked, extracted, synced;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                SyncFolder(root, quiet);
                extractedOurs = RunChild(QDX_EXTRACT_CABINET,
                                         {"command", fixture.cabinet_.string(), mine.string()}, quiet);
            },
            [&] {
                SyncFolder(root, quiet);
                checked = RunChild(QDX_EXTRACT_CABINET, {"check", fixture.cabinet_.string()}, quiet);
                if (!checked.ok) return;
                extracted = RunChild("/usr/bin/cabextract", {"-q", "-d", theirs.string(), fixture.cabinet_.string()},
                                     quiet);
                synced = SyncEachEntry(theirs, quiet);
            });
        if (!extractedOurs.ok || !checked.ok || !extracted.ok || !synced.ok) {
            state.SkipWithError(!extractedOurs.ok ? "our extraction failed"
                                : !checked.ok     ? "the reference's signature check failed"
                                                  : "cabextract or sync failed");
            return;
        }
        if (CountFiles(mine) != fixture.files_ || CountFiles(theirs) != fixture.files_) {
            state.SkipWithError("an extraction left a different number of files");
            return;
        }
        qdx_bench::AddRun(ours, extractedOurs);
        const ChildRun checkedAndExtracted = qdx_bench::Chain({checked, extracted});
        referenceNoSync.Add(checkedAndExtracted.wallSeconds, checkedAndExtracted.cpuSeconds);
        qdx_bench::AddRun(reference, qdx_bench::Chain({checkedAndExtracted, synced}));
        state.SetIterationTime(extractedOurs.wallSeconds);
    }
    for (const fs::path& folder : {mine, theirs}) fs::remove_all(folder);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.bytes_));
    // Goal: at least 0.9 of the reference's speed (with the check and the fsyncs, as ours checks and makes its
    // files durable).
    qdx_bench::ReportComparison(state, ours, reference, 0.9);
    state.counters["files"] = static_cast<double>(fixture.files_);
    state.counters["cabinet_MiB"] = static_cast<double>(fs::file_size(fixture.cabinet_)) / (1024.0 * 1024.0);
    state.counters["ref_nosync_ms"] = referenceNoSync.WallMs();
    state.counters["ratio_nosync"] = ours.WallMs() > 0 ? referenceNoSync.WallMs() / ours.WallMs() : 0;
}

// The setup program's extractor against libmspack in this process on one cabinet, interleaved; neither flushes.
void SetupExtractorAgainstLibmspack(benchmark::State& state, bool flat) {
    SignedCabinet& fixture = Fixture(flat);
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed cabinet (gcab, osslsigncode)");
        return;
    }
    const fs::path root = fixture.root_.Path();
    const int quiet = fixture.quiet_.Get();
    const fs::path mine = root / "ours";
    const fs::path theirs = root / "theirs";
    Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        for (const fs::path& folder : {mine, theirs}) fs::remove_all(folder);
        bool ok = false, extracted = false;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                SyncFolder(root, quiet);
                ok = qdx_bench::TimeInProcess(ours, [&] { return ExtractWithSetupExtractor(fixture.cabinet_, mine); });
            },
            [&] {
                SyncFolder(root, quiet);
                extracted = qdx_bench::TimeInProcess(reference,
                                                     [&] { return ExtractWithLibmspack(fixture.cabinet_, theirs); });
            });
        if (!ok || !extracted) {
            state.SkipWithError(!ok ? "our extraction failed" : "libmspack's extraction failed");
            return;
        }
        if (CountFiles(mine) != fixture.files_ || CountFiles(theirs) != fixture.files_) {
            state.SkipWithError("an extraction left a different number of files");
            return;
        }
        state.SetIterationTime(ours.wall.back());
    }
    for (const fs::path& folder : {mine, theirs}) fs::remove_all(folder);
    SyncFolder(root, quiet);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.bytes_));
    // Goal: at least 0.9 of libmspack's own speed.
    qdx_bench::ReportComparison(state, ours, reference, 0.9);
    state.counters["files"] = static_cast<double>(fixture.files_);
    state.counters["cabinet_MiB"] = static_cast<double>(fs::file_size(fixture.cabinet_)) / (1024.0 * 1024.0);
}

void BM_ExtractCabLocalTree100MiB(benchmark::State& state) { ExtractCabLocalAgainstCabextract(state, false); }
BENCHMARK(BM_ExtractCabLocalTree100MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void BM_SetupExtractorTree100MiB(benchmark::State& state) { SetupExtractorAgainstLibmspack(state, false); }
BENCHMARK(BM_SetupExtractorTree100MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void BM_ExtractCabLocalFlat16kFiles(benchmark::State& state) { ExtractCabLocalAgainstCabextract(state, true); }
BENCHMARK(BM_ExtractCabLocalFlat16kFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void BM_SetupExtractorFlat16kFiles(benchmark::State& state) { SetupExtractorAgainstLibmspack(state, true); }
BENCHMARK(BM_SetupExtractorFlat16kFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// The signature check alone, on the same descriptor kind the command uses: its share of the try above.
void BM_CabinetSignatureCheck(benchmark::State& state) {
    SignedCabinet& fixture = Fixture(false);
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed cabinet (gcab, osslsigncode)");
        return;
    }
    for (auto _ : state) {
        int error = 0;
        const platform::UniqueFd fd = platform::OpenFileForReading(fixture.cabinet_, error);
        const auto start = Clock::now();
        const bool trusted = XMLUpdater::v3::IsFileTrusted(fd.Get(), fixture.cabinet_.wstring());
        state.SetIterationTime(Seconds(Clock::now() - start));
        if (!trusted) {
            state.SkipWithError("the cabinet is not trusted");
            return;
        }
    }
}
BENCHMARK(BM_CabinetSignatureCheck)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
