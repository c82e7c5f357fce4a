// Validations per second of a 20 MB signed program by the built-in check: every time from the file, and through
// the result cache.
#include "cv-av-sig-lib/trust/trust_validate.h"
#include "platform/MachineLayout.h"
#include "platform/Process.h"
#include "platform/TextEncoding.h"
#include "platform/testing/TestMachineRoot.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kFileSize = 20u * 1024u * 1024u;

// A machine root that trusts the build's root, with one program of ours signed by the build's maker certificate.
class SignedProgram {
public:
    SignedProgram() {
        const std::filesystem::path signing = QDX_SIGNING_DIR;
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(signing / "root-ca.pem", roots / "build-root.pem");
        path_ = root_.Path() / "program";
        {
            std::string block(1024 * 1024, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
            block.replace(0, 4, "\x7f" "ELF");
            std::ofstream out(path_, std::ios::binary | std::ios::trunc);
            for (std::size_t written = 0; written < kFileSize; written += block.size()) {
                out << block;
                block.replace(0, 4, "data");
            }
        }
        platform::ProcessOptions options;
        options.arguments = {"--key", (signing / "maker.key").string(), "--cert", (signing / "maker.pem").string(),
                             "--chain", (signing / "code-ca.pem").string(), path_.string()};
        std::error_code error;
        auto signer = platform::Process::Start(QDX_CODESIGN, options, error);
        signed_ = !error && signer.Wait(std::chrono::seconds(120)).exitCode == 0;
    }

    bool Signed() const { return signed_; }
    std::wstring Path() const { return platform::Utf8ToWide(path_.string()); }

private:
    platform::testing::TestMachineRoot root_;
    std::filesystem::path path_;
    bool signed_ = false;
};

void Validate(benchmark::State& state, std::uint64_t flags) {
    SignedProgram program;
    if (!program.Signed()) {
        state.SkipWithError("signing the program failed");
        return;
    }
    const std::wstring path = program.Path();
    ctp::trust::validate_request request;
    request.path = path;
    request.flags = flags;
    for (auto _ : state) {
        // Through the cache this is exactly what `ctp::trust::validate` asks of the built-in check.
        const auto verdict = ctp::trust::validate_lib(request);
        if (!verdict || (*verdict & ctp::trust::flags::is_corvane) == 0) {
            state.SkipWithError("the signed program did not validate as the maker's");
            return;
        }
        benchmark::DoNotOptimize(*verdict);
    }
    state.SetItemsProcessed(state.iterations());
    if ((flags & ctp::trust::request_flags::use_cache) == 0) {
        // Only a cold validation reads the file.
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileSize));
    }
}

constexpr std::uint64_t kSignatures = ctp::trust::request_flags::embedded | ctp::trust::request_flags::catalog;

void BM_ValidateCold(benchmark::State& state) { Validate(state, kSignatures); }
void BM_ValidateThroughCache(benchmark::State& state) {
    Validate(state, kSignatures | ctp::trust::request_flags::use_cache);
}

BENCHMARK(BM_ValidateCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateThroughCache)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
