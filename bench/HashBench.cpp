// File hashing throughput of the crypto layer against sha256sum on the same file in the same run.
#include "core_tech/crypto.h"
#include "core_tech/hash_source_file.h"
#include "platform/Process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t kFileSize = 64u * 1024u * 1024u;

std::filesystem::path MakeFile() {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "qdx_hash_bench.bin";
    std::string block(1024 * 1024, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0; written < kFileSize; written += block.size()) out << block;
    return path;
}

void BM_FileSha256VsSha256sum(benchmark::State& state) {
    const std::filesystem::path path = MakeFile();
    double oursSeconds = 0;
    double toolSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            std::ifstream file(path, std::ios::binary);
            core_tech::v1::crypto::detail::hash_source_file source(file);
            const std::uint32_t algorithm = 2;
            std::byte digest[32];
            const core_tech::v1::crypto::hash_output output{digest, sizeof digest};
            std::error_code error;
            core_tech::v1::crypto::hash_file(source, &algorithm, &output, &error);
            if (error) state.SkipWithError("hash_file failed");
            benchmark::DoNotOptimize(digest);
        }
        oursSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        platform::ProcessOptions options;
        options.arguments = {path.string()};
        std::error_code error;
        platform::Process tool = platform::Process::Start("/usr/bin/sha256sum", options, error);
        if (!tool.IsValid()) {
            state.SkipWithError("sha256sum did not start");
            break;
        }
        const platform::ProcessWaitResult result = tool.Wait();
        if (result.status != platform::ProcessWaitStatus::Finished || result.exitCode != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
        toolSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double bytes = static_cast<double>(kFileSize) * static_cast<double>(state.iterations());
    if (oursSeconds > 0 && toolSeconds > 0) {
        state.counters["ours_MBps"] = bytes / oursSeconds / 1e6;
        state.counters["sha256sum_MBps"] = bytes / toolSeconds / 1e6;
        // Above 1: we hash faster than sha256sum (which also pays for its process start).
        state.counters["ratio_to_sha256sum"] = toolSeconds / oursSeconds;
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_FileSha256VsSha256sum)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
