// App packages of 100 MiB (four deflated payload files, made by tools/appxpack and signed with the build's chain
// with osslsigncode), against unzip on the same file, both as whole processes (bench/programs/appx_package runs our
// side as the installer would), interleaved in one run with the order alternating; before each timed step the file
// system is synced untimed, so no side pays for another's write-back:
//   - verifying: the package check (signature digests recomputed from the descriptor, signer, block map) and
//     every payload file read through and checked block by block, against `unzip -t` (which checks each entry's CRC
//     and no signature: the reference does less);
//   - deploying: the package store's staging (the same checks, every block checked as it is written and each file
//     made durable, the folder renamed into place and recorded), against `unzip -o -d` into a fresh folder followed
//     by an fsync of each file and folder it wrote (one `sync` given them all), as ours makes its files durable
//     (`ratio_nosync`: against unzip alone).
// Goal: within 1.5x unzip's time. The package is made in a temporary machine root and removed at the end.
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AnonymousFile.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileSize = 25u * 1024u * 1024u;  // 100 MiB in all
constexpr int kRounds = 15;
constexpr double kGoal = 1 / 1.5;  // at most 1.5x unzip's time
const fs::path kSigning = QDX_SIGNING_DIR;
constexpr const char* kPublisher = "CN=Corvane Software, O=Corvane";

// Text-like content that compresses about as well as program files do.
std::string Body(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"install ", "product ", "folder ",  "setting ", "value ",  "0x1F ",
                                         "service ", "\n",        "package ", "entry ",   "signed ", "42 "};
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

// A machine root that trusts the build's root, and the signed package in it.
class SignedPackage {
public:
    SignedPackage() {
        std::error_code error;
        quiet_ = platform::OpenNullDevice(error);
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        fs::create_directories(roots);
        fs::copy_file(kSigning / "root-ca.pem", roots / "build-root.pem");
        const fs::path work = root_.Path() / "fixture";
        fs::create_directories(work);
        package_ = work / "bench.appx";
        std::vector<std::string> arguments = {QDX_APPXPACK, "package", "--out", (work / "bench.unsigned").string(),
                                              "--name", "Bench.App", "--publisher", kPublisher, "--version", "1.0.0.0"};
        for (std::size_t i = 0; i < kFiles; ++i) {
            const fs::path file = work / ("file" + std::to_string(i) + ".dat");
            std::ofstream(file, std::ios::binary) << Body(kFileSize, static_cast<std::uint32_t>(i + 1));
            arguments.push_back("--file");
            arguments.push_back(file.string() + "=data/file" + std::to_string(i) + ".dat");
        }
        ready_ = quiet_ && qdx_bench::RunChild("/usr/bin/python3", arguments, quiet_.Get()).ok &&
                 qdx_bench::RunChild("/usr/bin/python3",
                                     {QDX_APPXPACK, "sign", "--in", (work / "bench.unsigned").string(), "--out",
                                      package_.string(), "--certs", (kSigning / "maker-chain.pem").string(), "--key",
                                      (kSigning / "maker.key").string()},
                                     quiet_.Get())
                     .ok;
        for (std::size_t i = 0; i < kFiles; ++i) fs::remove(work / ("file" + std::to_string(i) + ".dat"));
        fs::remove(work / "bench.unsigned");
    }

    qdx_bench::ChildRun Ours(const char* command) {
        return qdx_bench::RunChild(QDX_APPX_PACKAGE, {command, package_.string()}, quiet_.Get());
    }

    platform::testing::TestMachineRoot root_;
    platform::UniqueFd quiet_;
    fs::path package_;
    bool ready_ = false;
};

SignedPackage& Fixture() {
    static SignedPackage fixture;
    return fixture;
}

// What a comparison's two sides do: check the package, or deploy it.
enum class Work { Verify, Deploy };

// appx_package against unzip on the package, round by round, interleaved. Deploying, each round starts from no
// staged package and an empty folder for unzip, and unzip's side ends with an fsync of what it wrote.
void CompareWithUnzip(benchmark::State& state, Work work) {
    SignedPackage& fixture = Fixture();
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed package (python3, osslsigncode)");
        return;
    }
    const bool deploy = work == Work::Deploy;
    const char* const command = deploy ? "stage" : "verify";
    const fs::path theirs = fixture.root_.Path() / "theirs";
    std::vector<std::string> unzipArguments = deploy ? std::vector<std::string>{"-o", "-q", "-d", theirs.string()}
                                                     : std::vector<std::string>{"-t", "-q"};
    unzipArguments.push_back(fixture.package_.string());
    qdx_bench::Series ours, reference, unsynced;
    const int quiet = fixture.quiet_.Get();
    std::size_t iteration = 0;
    for (auto _ : state) {
        if (deploy) {
            fs::remove_all(fixture.root_.Path() / "opt");
            fs::remove_all(fixture.root_.Path() / "var/lib/qdx-registry");
            fs::remove_all(theirs);
            fs::create_directories(theirs);
        }
        qdx_bench::ChildRun oursRun, unzipRun, syncRun;
        syncRun.ok = true;  // verifying writes nothing to sync
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                qdx_bench::SyncFolder(fixture.root_.Path(), quiet);
                oursRun = fixture.Ours(command);
            },
            [&] {
                qdx_bench::SyncFolder(fixture.root_.Path(), quiet);
                unzipRun = qdx_bench::RunChild("/usr/bin/unzip", unzipArguments, quiet);
                if (deploy) syncRun = qdx_bench::SyncEachEntry(theirs, quiet);
            });
        if (!oursRun.ok || !unzipRun.ok || !syncRun.ok) {
            state.SkipWithError(!oursRun.ok ? (std::string("appx_package ") + command + " failed").c_str()
                                            : "unzip or sync failed");
            return;
        }
        qdx_bench::AddRun(ours, oursRun);
        qdx_bench::AddRun(reference, qdx_bench::Chain({unzipRun, syncRun}));
        unsynced.Add(unzipRun.wallSeconds, unzipRun.cpuSeconds);
        state.SetIterationTime(oursRun.wallSeconds);
    }
    fs::remove_all(theirs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
    qdx_bench::ReportComparison(state, ours, reference, kGoal);
    if (deploy) state.counters["ratio_nosync"] = ours.WallMs() > 0 ? unsynced.WallMs() / ours.WallMs() : 0;
}

void BM_VerifyPackageAgainstUnzipTest(benchmark::State& state) { CompareWithUnzip(state, Work::Verify); }
BENCHMARK(BM_VerifyPackageAgainstUnzipTest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

void BM_DeployPackageAgainstUnzip(benchmark::State& state) { CompareWithUnzip(state, Work::Deploy); }
BENCHMARK(BM_DeployPackageAgainstUnzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
