// The file and folder work of the install engine: DIR_SIZE_KB over a tree of 10,000 files in 100 folders (files
// of 1 to 4,096 bytes, plus links that must not be followed), and a checked copy of a 1,000-file tree (each file
// written whole through the atomic writer) into a fresh folder per iteration.
#include "InstallCore/src/InstallEngine/CheckedFileCopy.h"
#include "InstallCore/src/InstallEngine/DirSizeKBSubstitution.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;

// `files` files spread over the folders; returns the total of their sizes.
std::uint64_t MakeTree(const fs::path& root, int files) {
    std::uint64_t total = 0;
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / ("folder" + std::to_string(i % kFolders));
        fs::create_directories(folder);
        const std::size_t size = 1 + static_cast<std::size_t>(i * 37) % 4096;
        std::ofstream(folder / ("file" + std::to_string(i)), std::ios::binary) << std::string(size, 'x');
        total += size;
    }
    return total;
}

void BM_DirSizeKB(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    const fs::path tree = root.Path() / "tree";
    const std::uint64_t total = MakeTree(tree, 10000);
    fs::create_directory_symlink(tree / "folder0", tree / "folder1/loop");
    const std::wstring argument = platform::Utf8ToWide(tree.string());
    const std::wstring expected = std::to_wstring((total + 1023) / 1024);
    InstallCore::DirSizeKBSubstitution substitution;
    for (auto _ : state) {
        const std::wstring result = substitution.Substitute(argument, nullptr);
        if (result != expected) {
            state.SkipWithError("wrong size");
            return;
        }
    }
    state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10000,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirSizeKB)->Unit(benchmark::kMillisecond);

void BM_CheckedCopyFolder(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    const fs::path source = root.Path() / "source";
    MakeTree(source, 1000);
    int round = 0;
    for (auto _ : state) {
        const fs::path destination = root.Path() / "opt" / ("copy" + std::to_string(round++));
        std::error_code error;
        if (!InstallCore::CheckedFileCopy::CopyFolder(source, destination, true, true, error)) {
            state.SkipWithError(error.message().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove_all(destination);
        state.ResumeTiming();
    }
    state.counters["files"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1000,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckedCopyFolder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
