// App packages of 100 MiB (four deflated payload files, made by tools/appxpack and signed with the build's chain
// with osslsigncode), against unzip on the same file, interleaved in the same run:
//   - verifying: the package check (signature digests recomputed from the descriptor, signer, block map) and
//     every payload file read through and checked block by block, against `unzip -t`;
//   - deploying: the package store's staging (the same checks, every block checked as it is written, the folder
//     renamed into place and recorded), against `unzip -o -d` into a fresh folder.
// The ratios are ours over unzip's time (goal: 1.5 or less); unzip is timed as the whole process it is.
#include "platform/AppxPackageVerifier.h"
#include "platform/CodeTrust.h"
#include "platform/MachineLayout.h"
#include "platform/PackageStore.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"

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
namespace appx = platform::appx;

constexpr std::size_t kFiles = 4;
constexpr std::size_t kFileSize = 25u * 1024u * 1024u;  // 100 MiB in all
const fs::path kSigning = QDX_SIGNING_DIR;
const fs::path kCache = QDX_APPX_BENCH_CACHE;
constexpr const char* kPublisher = "CN=Corvane Software, O=Corvane";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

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

bool RunToEnd(const fs::path& program, std::vector<std::string> arguments, int quiet) {
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.stdoutFd = quiet;
    options.stderrFd = quiet;
    options.exitCodeChannel = false;
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    if (error) return false;
    const auto result = process.Wait(std::chrono::minutes(10));
    return result.status == platform::ProcessWaitStatus::Finished && result.exitCode == 0;
}

bool ChainTrusted(int descriptor) {
    return platform::trust::VerifyFileSignature(descriptor, 0, 0, std::time(nullptr)).result == 0;
}

// A machine root that trusts the build's root, and the signed package (made once per build tree).
class SignedPackage {
public:
    SignedPackage() {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        fs::create_directories(roots);
        fs::copy_file(kSigning / "root-ca.pem", roots / "build-root.pem");
        quiet_.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        package_ = kCache / "bench.appx";
        if (fs::exists(package_)) {
            ready_ = true;
            return;
        }
        fs::create_directories(kCache);
        std::vector<std::string> arguments = {QDX_APPXPACK, "package", "--out", (kCache / "bench.unsigned").string(),
                                              "--name", "Bench.App", "--publisher", kPublisher, "--version", "1.0.0.0"};
        for (std::size_t i = 0; i < kFiles; ++i) {
            const fs::path file = kCache / ("file" + std::to_string(i) + ".dat");
            std::ofstream(file, std::ios::binary) << Body(kFileSize, static_cast<std::uint32_t>(i + 1));
            arguments.push_back("--file");
            arguments.push_back(file.string() + "=data/file" + std::to_string(i) + ".dat");
        }
        const fs::path signedTemporary = kCache / "bench.appx.partial";
        ready_ = RunToEnd("/usr/bin/python3", arguments, quiet_.Get()) &&
                 RunToEnd("/usr/bin/python3",
                          {QDX_APPXPACK, "sign", "--in", (kCache / "bench.unsigned").string(), "--out",
                           signedTemporary.string(), "--certs", (kSigning / "maker-chain.pem").string(), "--key",
                           (kSigning / "maker.key").string()},
                          quiet_.Get());
        for (std::size_t i = 0; i < kFiles; ++i) fs::remove(kCache / ("file" + std::to_string(i) + ".dat"));
        if (ready_) fs::rename(signedTemporary, package_);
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

void BM_VerifyPackageAgainstUnzipTest(benchmark::State& state) {
    SignedPackage& fixture = Fixture();
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed package (python3, osslsigncode)");
        return;
    }
    std::vector<double> oursTimes;
    std::vector<double> referenceTimes;
    for (auto _ : state) {
        auto start = Clock::now();
        const platform::UniqueFd file(::open(fixture.package_.c_str(), O_RDONLY | O_CLOEXEC));
        appx::VerifyResult verified = appx::VerifyPackage(file.Get(), ChainTrusted, std::time(nullptr));
        std::string text;
        const bool ours = verified.code == 0 && appx::CheckPayloadBlocks(*verified.package, text);
        const double oursSeconds = Seconds(Clock::now() - start);
        start = Clock::now();
        const bool reference = RunToEnd("/usr/bin/unzip", {"-t", "-q", fixture.package_.string()}, fixture.quiet_.Get());
        const double referenceSeconds = Seconds(Clock::now() - start);
        if (!ours || !reference) {
            state.SkipWithError(("a check failed: " + verified.text + text).c_str());
            return;
        }
        oursTimes.push_back(oursSeconds);
        referenceTimes.push_back(referenceSeconds);
        state.SetIterationTime(oursSeconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
    state.counters["ours_median_ms"] = Median(oursTimes) * 1000;
    state.counters["unzip_t_median_ms"] = Median(referenceTimes) * 1000;
    state.counters["ratio_median"] = Median(oursTimes) / Median(referenceTimes);
}
BENCHMARK(BM_VerifyPackageAgainstUnzipTest)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_DeployPackageAgainstUnzip(benchmark::State& state) {
    SignedPackage& fixture = Fixture();
    if (!fixture.ready_) {
        state.SkipWithError("could not make the signed package (python3, osslsigncode)");
        return;
    }
    const fs::path theirs = fixture.root_.Path() / "theirs";
    std::vector<double> oursTimes;
    std::vector<double> referenceTimes;
    for (auto _ : state) {
        fs::remove_all(fixture.root_.Path() / "opt");
        fs::remove_all(fixture.root_.Path() / "var/lib/qdx-registry");
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        appx::PackageStore::Options options;
        options.signerTrust = ChainTrusted;
        appx::PackageStore store(options);
        auto start = Clock::now();
        const appx::DeploymentOperation staged = store.Stage(fixture.package_, {});
        const double oursSeconds = Seconds(Clock::now() - start);
        start = Clock::now();
        const bool reference = RunToEnd("/usr/bin/unzip", {"-o", "-q", "-d", theirs.string(), fixture.package_.string()},
                                        fixture.quiet_.Get());
        const double referenceSeconds = Seconds(Clock::now() - start);
        if (staged.errorCode != 0 || !reference) {
            state.SkipWithError(("a deployment failed: " + staged.result.errorText).c_str());
            return;
        }
        oursTimes.push_back(oursSeconds);
        referenceTimes.push_back(referenceSeconds);
        state.SetIterationTime(oursSeconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFiles * kFileSize));
    state.counters["ours_median_ms"] = Median(oursTimes) * 1000;
    state.counters["unzip_median_ms"] = Median(referenceTimes) * 1000;
    state.counters["ratio_median"] = Median(oursTimes) / Median(referenceTimes);
}
BENCHMARK(BM_DeployPackageAgainstUnzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
