// EXTRACT_CAB_LOCAL's one try (signature check on the open cabinet, then every entry expanded through the atomic
// writer) on a 100 MiB MSZIP cabinet made by gcab and signed with the build's chain, against `cabextract` on the
// same file, interleaved in the same run. The ratio is cabextract's time over ours (>= 1: ours is as fast or
// faster); cabextract is timed as the whole process it is.
#include "XmlUpdater/Commands/ExtractCabLocalCommand.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/FileSystem.h"
#include "platform/MachineLayout.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileSize = 25u * 1024u * 1024u;  // 100 MiB in all
const fs::path kSigning = QDX_SIGNING_DIR;
using qdx_bench::Clock;
using qdx_bench::Median;
using qdx_bench::Seconds;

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

bool RunToEnd(const fs::path& program, std::vector<std::string> arguments, int quiet, const fs::path& folder = {}) {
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

// A machine root that trusts the build's root, holding the signed cabinet.
class SignedCabinet {
public:
    SignedCabinet() {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        fs::create_directories(roots);
        fs::copy_file(kSigning / "root-ca.pem", roots / "build-root.pem");
        quiet_.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        const fs::path content = root_.Path() / "content";
        fs::create_directories(content);
        std::vector<std::string> arguments = {"-c", "-z", (root_.Path() / "plain.cab").string()};
        for (std::size_t i = 0; i < kFiles; ++i) {
            const std::string name = "file" + std::to_string(i) + ".dat";
            std::ofstream(content / name, std::ios::binary) << Body(kFileSize, static_cast<std::uint32_t>(i + 1));
            arguments.push_back(name);
        }
        const fs::path chain = root_.Path() / "chain.pem";
        {
            std::ofstream pem(chain, std::ios::binary);
            for (const char* part : {"maker.pem", "code-ca.pem"}) pem << std::ifstream(kSigning / part).rdbuf();
        }
        cabinet_ = root_.Path() / "signed.cab";
        ready_ = RunToEnd("/usr/bin/gcab", arguments, quiet_.Get(), content) &&
                 RunToEnd("/usr/bin/osslsigncode",
                          {"sign", "-certs", chain.string(), "-key", (kSigning / "maker.key").string(), "-in",
                           (root_.Path() / "plain.cab").string(), "-out", cabinet_.string()},
                          quiet_.Get());
        fs::remove_all(content);
    }

    platform::testing::TestMachineRoot root_;
    platform::UniqueFd quiet_;
    fs::path cabinet_;
    bool ready_ = false;
};

void BM_ExtractCabLocalAgainstCabextract(benchmark::State& state) {
    static SignedCabinet fixture;
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed cabinet (gcab, osslsigncode)");
        return;
    }
    const fs::path ours = fixture.root_.Path() / "ours";
    const fs::path theirs = fixture.root_.Path() / "theirs";
    std::vector<double> oursTimes;
    std::vector<double> referenceTimes;
    for (auto _ : state) {
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        auto start = Clock::now();
        const bool extracted = XMLUpdater::v3::CExtractCabLocalCommand::ExecuteExtractCabLocalCommand(
            fixture.cabinet_.wstring(), ours.wstring());
        const double oursSeconds = Seconds(Clock::now() - start);
        start = Clock::now();
        const bool referenced = RunToEnd("/usr/bin/cabextract", {"-q", "-d", theirs.string(), fixture.cabinet_.string()},
                                         fixture.quiet_.Get());
        const double referenceSeconds = Seconds(Clock::now() - start);
        if (!extracted || !referenced) {
            state.SkipWithError("an extraction failed");
            return;
        }
        oursTimes.push_back(oursSeconds);
        referenceTimes.push_back(referenceSeconds);
        state.SetIterationTime(oursSeconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
    state.counters["cabinet_MiB"] = static_cast<double>(fs::file_size(fixture.cabinet_)) / (1024.0 * 1024.0);
    state.counters["ours_median_ms"] = Median(oursTimes) * 1000;
    state.counters["cabextract_median_ms"] = Median(referenceTimes) * 1000;
    state.counters["ratio_median"] = Median(referenceTimes) / Median(oursTimes);
}
BENCHMARK(BM_ExtractCabLocalAgainstCabextract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The signature check alone, on the same descriptor kind the command uses: its share of the try above.
void BM_CabinetSignatureCheck(benchmark::State& state) {
    static SignedCabinet fixture;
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
