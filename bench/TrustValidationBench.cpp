// Validation of a 20 MiB signed file by the built-in check, each side measured the way its reference is:
// - in-process: our check (read and hash from the file, signature, chain) against one read plus one SHA-256 pass
//   over the same file, read as ours reads it (positioned reads of the same size into a reused page-aligned
//   buffer), interleaved in the same process;
// - whole process: our small validating program against `osslsigncode verify` with the build's root as its CA
//   file, and against `openssl dgst -sha256` (one read and hash of the file, goal at least 0.9), on the same signed
//   PE image, interleaved;
// plus the same in-process check of a 4 KiB image (the fixed cost of one validation), alone and right after a pass
// over the large file, and a validation answered from the result cache. Each comparison is of the medians of both
// sides, wall and CPU (ratio >= 1: ours is faster); goal for the large files in process: at least 0.98.
#include "cv-av-sig-lib/trust/trust_validate.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFileSize = 20u * 1024u * 1024u;
constexpr std::size_t kSmallFileSize = 4096;  // what a validation costs besides reading and hashing
constexpr std::size_t kReadBuffer = 128u * 1024u;  // the reader's chunk size
const std::filesystem::path kSigning = QDX_SIGNING_DIR;

using qdx_bench::Clock;
using qdx_bench::Seconds;

// Content of `size` bytes that does not compress or repeat within a block.
std::string Body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131 + 17 + (i >> 16));
    return body;
}

void Put16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void Put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A 64-bit PE image of `size` bytes: headers and one section holding the rest.
std::string PeImage(std::size_t size) {
    std::string image = Body(size);
    std::fill(image.begin(), image.begin() + 0x200, '\0');
    image.replace(0, 2, "MZ");
    Put32(image, 0x3C, 0x40);
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    const std::size_t file = 0x44;
    Put16(image, file, 0x8664);
    Put16(image, file + 2, 1);
    Put16(image, file + 16, 240);
    Put16(image, file + 18, 0x22);
    const std::size_t optional = file + 20;
    const auto raw = static_cast<std::uint32_t>(size - 0x200);
    Put16(image, optional, 0x20B);
    Put32(image, optional + 16, 0x1000);
    Put32(image, optional + 24, 0x40000000);
    Put32(image, optional + 32, 0x1000);
    Put32(image, optional + 36, 0x200);
    Put16(image, optional + 40, 6);
    Put16(image, optional + 48, 6);
    Put32(image, optional + 56, 0x1000 + ((raw + 0xFFF) & ~0xFFFu));
    Put32(image, optional + 60, 0x200);
    Put16(image, optional + 68, 3);
    Put32(image, optional + 108, 16);
    const std::size_t section = optional + 240;
    image.replace(section, 5, ".text");
    Put32(image, section + 8, raw);
    Put32(image, section + 12, 0x1000);
    Put32(image, section + 16, raw);
    Put32(image, section + 20, 0x200);
    Put32(image, section + 36, 0x60000020);
    return image;
}

bool RunToEnd(const std::filesystem::path& program, std::vector<std::string> arguments, int quiet,
              std::int32_t& exitCode) {
    platform::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.stdoutFd = quiet;
    options.stderrFd = quiet;
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    if (error) return false;
    const auto result = process.Wait(std::chrono::minutes(2));
    exitCode = result.exitCode;
    return result.status == platform::ProcessWaitStatus::Finished;
}

// A machine root that trusts the build's root, with two 20 MiB files signed by the build's maker certificate: a
// PE image (Authenticode, as osslsigncode reads it too) and one of our programs (appended signature).
class SignedFiles {
public:
    SignedFiles() {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(kSigning / "root-ca.pem", roots / "build-root.pem");
        // The tools' reports would drown the benchmark's own.
        quiet_.Reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));

        const auto unsignedImage = root_.Path() / "unsigned.exe";
        std::ofstream(unsignedImage, std::ios::binary) << PeImage(kFileSize);
        const auto chain = root_.Path() / "chain.pem";
        {
            std::ofstream out(chain, std::ios::binary);
            for (const char* part : {"maker.pem", "code-ca.pem"}) out << std::ifstream(kSigning / part).rdbuf();
        }
        image_ = root_.Path() / "program.exe";
        signed_ = SignImage(unsignedImage, chain, image_);
        const auto unsignedSmall = root_.Path() / "unsigned-small.exe";
        std::ofstream(unsignedSmall, std::ios::binary) << PeImage(kSmallFileSize);
        smallImage_ = root_.Path() / "small.exe";
        signed_ = signed_ && SignImage(unsignedSmall, chain, smallImage_);
        std::int32_t code = -1;

        program_ = root_.Path() / "program";
        {
            std::string body = Body(kFileSize);
            body.replace(0, 4, "\x7f" "ELF");
            std::ofstream(program_, std::ios::binary) << body;
        }
        signed_ = signed_ &&
                  RunToEnd(QDX_CODESIGN,
                           {"--key", (kSigning / "maker.key").string(), "--cert", (kSigning / "maker.pem").string(),
                            "--chain", (kSigning / "code-ca.pem").string(), program_.string()},
                           quiet_.Get(), code) &&
                  code == 0;
    }

    bool Signed() const { return signed_; }
    const std::filesystem::path& Image() const { return image_; }
    const std::filesystem::path& SmallImage() const { return smallImage_; }
    const std::filesystem::path& Program() const { return program_; }
    int Quiet() const { return quiet_.Get(); }

private:
    bool SignImage(const std::filesystem::path& in, const std::filesystem::path& chain,
                   const std::filesystem::path& out) const {
        std::int32_t code = -1;
        return RunToEnd("/usr/bin/osslsigncode",
                        {"sign", "-certs", chain.string(), "-key", (kSigning / "maker.key").string(), "-in",
                         in.string(), "-out", out.string()},
                        quiet_.Get(), code) &&
               code == 0;
    }

    platform::testing::TestMachineRoot root_;
    platform::UniqueFd quiet_;
    std::filesystem::path image_;
    std::filesystem::path smallImage_;
    std::filesystem::path program_;
    bool signed_ = false;
};

SignedFiles& Files() {
    static SignedFiles files;
    return files;
}

bool ValidatesAsMakers(const std::wstring& path, std::uint64_t flags) {
    ctp::trust::validate_request request;
    request.path = path;
    request.flags = flags;
    const auto verdict = ctp::trust::validate_lib(request);
    return verdict && (*verdict & ctp::trust::flags::is_corvane) != 0;
}

// The reader's buffer, reused from pass to pass and starting on a page as ours does: the kernel's copy into a
// buffer off the page grid costs the whole pass one to two per cent, which would flatter ours.
class PageAlignedBuffer {
public:
    explicit PageAlignedBuffer(std::size_t size)
        : bytes_(static_cast<char*>(::operator new[](size, kPage))), size_(size) {}
    char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    static constexpr std::align_val_t kPage{4096};
    struct Free {
        void operator()(char* bytes) const { ::operator delete[](bytes, kPage); }
    };
    std::unique_ptr<char[], Free> bytes_;
    std::size_t size_;
};

// The in-process reference: one read of the file in pieces of the reader's size and one SHA-256 pass.
bool ReadAndHash(const std::filesystem::path& path, const PageAlignedBuffer& buffer) {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(path, error);
    std::uint64_t size = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!file || !platform::GetFileSize(file.Get(), size, error) || !context ||
        EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return false;
    }
    for (std::uint64_t at = 0; at < size;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, buffer.size()));
        if (!platform::ReadFileAt(file.Get(), at, buffer.data(), piece, error) ||
            EVP_DigestUpdate(context.get(), buffer.data(), piece) != 1) {
            return false;
        }
        at += piece;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = EVP_DigestFinal_ex(context.get(), digest, &length) == 1;
    benchmark::DoNotOptimize(digest);
    return done;
}

// `goal`: the least ratio asked (0 for none).
void InProcess(benchmark::State& state, const std::filesystem::path& file, double goal) {
    if (!Files().Signed()) {
        state.SkipWithError("signing the files failed");
        return;
    }
    const std::wstring path = platform::Utf8ToWide(file.string());
    constexpr std::uint64_t kSignatures = ctp::trust::request_flags::embedded | ctp::trust::request_flags::catalog;
    const PageAlignedBuffer buffer(kReadBuffer);
    // Steady state: the file in the page cache and both sides' code and tables warm.
    if (!ValidatesAsMakers(path, kSignatures) || !ReadAndHash(file, buffer)) {
        state.SkipWithError("the first validation or reference pass failed");
        return;
    }
    qdx_bench::Series ours;
    qdx_bench::Series reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        // Interleaved, each side first every other time, so that both see the same machine load and page cache.
        bool oursDone = false, referenceDone = false;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] { oursDone = qdx_bench::TimeInProcess(ours, [&] { return ValidatesAsMakers(path, kSignatures); }); },
            [&] { referenceDone = qdx_bench::TimeInProcess(reference, [&] { return ReadAndHash(file, buffer); }); });
        if (!oursDone || !referenceDone) {
            state.SkipWithError(!oursDone ? "the signed file did not validate as the maker's"
                                          : "the reference pass failed");
            return;
        }
        state.SetIterationTime(ours.wall.back());
    }
    const double size = static_cast<double>(std::filesystem::file_size(file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    qdx_bench::ReportComparison(state, ours, reference, goal);
    state.counters["ours_MBps"] = size / ours.WallMs() / 1e3;
    state.counters["ref_MBps"] = size / reference.WallMs() / 1e3;
}

// Goal for a large file: at least 0.98 of read + one SHA-256 pass. The small file shows the fixed cost (no goal).
constexpr double kLargeFileGoal = 0.98;
void BM_ValidatePeInProcess(benchmark::State& state) { InProcess(state, Files().Image(), kLargeFileGoal); }
void BM_ValidateProgramInProcess(benchmark::State& state) { InProcess(state, Files().Program(), kLargeFileGoal); }
void BM_ValidateSmallPeInProcess(benchmark::State& state) { InProcess(state, Files().SmallImage(), 0); }

// The small image's check right after a pass over a large file, as in the large cases: what the work besides
// reading and hashing costs once that pass has swept it out of the core's caches.
void BM_ValidateSmallPeAfterLargePass(benchmark::State& state) {
    if (!Files().Signed()) {
        state.SkipWithError("signing the files failed");
        return;
    }
    const std::wstring path = platform::Utf8ToWide(Files().SmallImage().string());
    constexpr std::uint64_t kSignatures = ctp::trust::request_flags::embedded | ctp::trust::request_flags::catalog;
    const PageAlignedBuffer buffer(kReadBuffer);
    for (auto _ : state) {
        if (!ReadAndHash(Files().Image(), buffer)) {
            state.SkipWithError("the pass over the large image failed");
            return;
        }
        const auto start = Clock::now();
        const bool done = ValidatesAsMakers(path, kSignatures);
        state.SetIterationTime(Seconds(Clock::now() - start));
        if (!done) {
            state.SkipWithError("the signed file did not validate as the maker's");
            return;
        }
    }
}

// Our validating program against a reference tool on the same signed image, whole process against whole process,
// interleaved; `goal` the least ratio asked (0 for none).
void WholeProcess(benchmark::State& state, const std::filesystem::path& referenceProgram,
                  const std::vector<std::string>& referenceArguments, double goal) {
    if (!Files().Signed()) {
        state.SkipWithError("signing the files failed");
        return;
    }
    const std::string image = Files().Image().string();
    qdx_bench::Series ours;
    qdx_bench::Series theirs;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::ChildRun oursRun, theirRun;
        qdx_bench::RunBothInTurn(
            iteration++, [&] { oursRun = qdx_bench::RunChild(QDX_VALIDATE_FILE, {image}, Files().Quiet()); },
            [&] { theirRun = qdx_bench::RunChild(referenceProgram, referenceArguments, Files().Quiet()); });
        if (!oursRun.ok || !theirRun.ok) {
            state.SkipWithError(!oursRun.ok ? "our program did not validate the image"
                                            : "the reference tool failed on the image");
            return;
        }
        qdx_bench::AddRun(ours, oursRun);
        qdx_bench::AddRun(theirs, theirRun);
        state.SetIterationTime(oursRun.wallSeconds);
    }
    qdx_bench::ReportComparison(state, ours, theirs, goal);
}

// Against a full Authenticode verification by osslsigncode with the build's root as its CA file.
void BM_ValidatePeWholeProcess(benchmark::State& state) {
    WholeProcess(state, "/usr/bin/osslsigncode",
                 {"verify", "-CAfile", (kSigning / "root-ca.pem").string(), "-in", Files().Image().string()}, 0);
}

// Against the floor of any check of the whole file: `openssl dgst -sha256` reads and hashes it once. Goal: at least
// 0.9 of it, so that start-up, signature and chain cost at most a tenth beside the one pass.
void BM_ValidatePeWholeProcessAgainstDigest(benchmark::State& state) {
    WholeProcess(state, "/usr/bin/openssl", {"dgst", "-sha256", Files().Image().string()}, 0.9);
}

void BM_ValidateThroughCache(benchmark::State& state) {
    if (!Files().Signed()) {
        state.SkipWithError("signing the files failed");
        return;
    }
    const std::wstring path = platform::Utf8ToWide(Files().Program().string());
    const std::uint64_t flags = ctp::trust::request_flags::embedded | ctp::trust::request_flags::catalog |
                                ctp::trust::request_flags::use_cache;
    for (auto _ : state) {
        // Through the cache this is exactly what `ctp::trust::validate` asks of the built-in check.
        if (!ValidatesAsMakers(path, flags)) {
            state.SkipWithError("the signed program did not validate as the maker's");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ValidatePeInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_ValidateProgramInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);
BENCHMARK(BM_ValidateSmallPeInProcess)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_ValidateSmallPeAfterLargePass)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_ValidatePeWholeProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(BM_ValidatePeWholeProcessAgainstDigest)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);
BENCHMARK(BM_ValidateThroughCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
