// Loading an LZMA-compressed resource archive of 16 files (16 MiB unpacked) packed by the archive packer with its
// shipped settings, each side measured the same way as its reference, interleaved in one run with the order
// alternating:
//  - in process: our LZMA decode, and our whole load (signature check, decode, tables), against liblzma's
//    lzma_alone_decoder on the same stream into a buffer of the same size;
//  - whole process: the load_archive program against `xz --format=lzma -t` on the same stream with the 13-byte
//    .lzma header, plus the peak resident memory of each. xz's test mode is a fair reference though it writes
//    nothing out: its dictionary is larger than the content, so it fills the same 16 MiB of fresh memory that ours
//    keeps, and what it does besides (copying out of the dictionary) is its own way of decoding. Ours does more:
//    it also reads the key and checks the archive's signature, which xz has nothing like.
// The fixture is packed into a temporary folder at start (the packer's level takes a while) and removed at exit.
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZEBSDK/ZEBSignatureVerifier.h"
#include "ZEBSDK/ZebFormat.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AnonymousFile.h"
#include "platform/testing/TestMachineRoot.h"
#include "tools/zebpack/ZebPacker.h"
#include "tools/zebpack/ZebSigner.h"

#include <lzma.h>
#include <lzma/LzmaDec.h>

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fmt = Orlix::Internal::v2::zeb_format;

constexpr std::size_t kFiles = 16;
constexpr std::size_t kFileSize = 1024 * 1024;
constexpr int kInProcessRuns = 15;
constexpr int kProcessRuns = 15;

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

// The archive, the same stream as a .lzma file and the key, in a temporary folder removed with the fixture.
struct Fixture {
    Fixture();
    platform::testing::TestMachineRoot folder;
    fs::path archivePath;
    fs::path lzmaPath;
    fs::path keyPath;
    std::vector<std::uint8_t> archive;
    std::vector<std::uint8_t> lzmaFile;  // the same stream as a .lzma file
    Orlix::ZebPublicKeyBlob key{};
    std::size_t unpacked = 0;
    bool ok = false;
};

// Page and script text with the repetition real resource files have.
void AppendText(std::mt19937& random, std::vector<std::uint8_t>& out, std::size_t size) {
    static const char* const words[] = {"install", "product", "<div class=\"", "\"/>", "function(", "return ",
                                        "IDS_", "strings", "config", "\r\n", "var ", "window.", "0x", "{", "}",
                                        "setup", "progress", "</span>", "if (", "else", "this.", "length",
                                        "document.", "style=\"", "width:", "px;", "null", "true", "false"};
    const std::size_t end = out.size() + size;
    while (out.size() < end) {
        const char* word = words[random() % std::size(words)];
        out.insert(out.end(), word, word + std::strlen(word));
        if (random() % 4 == 0) out.push_back(static_cast<std::uint8_t>('a' + random() % 26));
        if (random() % 7 == 0) out.push_back(static_cast<std::uint8_t>('0' + random() % 10));
    }
    out.resize(end);
}

// Something shaped like machine code: small operands, frequent call and jump opcodes.
void AppendBinary(std::mt19937& random, std::vector<std::uint8_t>& out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned pick = random() % 16;
        if (pick == 0) {
            out.push_back(0xE8);
        } else if (pick == 1) {
            out.push_back(0x48);
        } else {
            out.push_back(static_cast<std::uint8_t>(random() % 5 == 0 ? random() : random() % 8));
        }
    }
}

// The files to pack: three parts text to one part code, as resource archives hold.
std::vector<zebpack::PackFile> MakeFiles() {
    std::mt19937 random(42);
    std::vector<zebpack::PackFile> files(kFiles);
    for (std::size_t i = 0; i < kFiles; ++i) {
        files[i].data.reserve(kFileSize);
        if (i % 4 == 3) {
            files[i].name = L"bin\\module" + std::to_wstring(i) + L".dll";
            AppendBinary(random, files[i].data, kFileSize);
        } else {
            files[i].name = L"flow\\page" + std::to_wstring(i) + L".js";
            AppendText(random, files[i].data, kFileSize);
        }
    }
    return files;
}

bool WriteAll(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return out.good();
}

// Packs and signs the archive with the packer's shipped settings, then writes it, the same stream as a .lzma file
// and the public key blob.
bool MakeFixture(Fixture& f) {
    zebpack::ZebSigner signer;
    std::string error;
    if (!signer.Generate(error) ||
        !zebpack::ZebPacker::Pack({}, {}, MakeFiles(), zebpack::PackOptions{}, signer, f.archive, error) ||
        f.archive.size() <= fmt::kHeaderSizeV4 || fmt::ReadU32(f.archive.data() + 110) != fmt::kFlagLzma)
        return false;
    f.key = signer.PublicKeyBlob();
    f.unpacked = fmt::ReadU32(f.archive.data() + 114);
    // The .lzma file: the five property bytes, the unpacked size as 64 bits, then the archive's one stream.
    f.lzmaFile.assign(f.archive.begin() + 118, f.archive.begin() + 118 + fmt::kLzmaPropsSize);
    for (int i = 0; i < 8; ++i) f.lzmaFile.push_back(static_cast<std::uint8_t>(std::uint64_t{f.unpacked} >> (8 * i)));
    f.lzmaFile.insert(f.lzmaFile.end(), f.archive.begin() + fmt::kHeaderSizeV4, f.archive.end());
    return WriteAll(f.archivePath, f.archive.data(), f.archive.size()) &&
           WriteAll(f.lzmaPath, f.lzmaFile.data(), f.lzmaFile.size()) &&
           WriteAll(f.keyPath, f.key.data(), f.key.size());
}

Fixture::Fixture()
    : archivePath(folder.Path() / "bench.zeb"), lzmaPath(folder.Path() / "bench.lzma"),
      keyPath(folder.Path() / "bench.key") {
    ok = MakeFixture(*this);
}

const Fixture& GetFixture() {
    static const Fixture fixture;
    return fixture;
}

double Best(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

// Our decoder: the stream after the archive header into one fresh buffer of the unpacked size, as the loader does.
bool OursDecode(const Fixture& f) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(f.unpacked);
    SizeT outLength = f.unpacked;
    SizeT inLength = f.archive.size() - fmt::kHeaderSizeV4;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    const SRes result = LzmaDecode(out.get(), &outLength, f.archive.data() + fmt::kHeaderSizeV4, &inLength,
                                   f.archive.data() + 118, fmt::kLzmaPropsSize, LZMA_FINISH_ANY, &status, &g_alloc);
    benchmark::DoNotOptimize(out.get());
    return result == SZ_OK && outLength == f.unpacked;
}

// liblzma on the .lzma file into a fresh buffer of the same size.
bool ReferenceDecode(const Fixture& f) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(f.unpacked);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) return false;
    stream.next_in = f.lzmaFile.data();
    stream.avail_in = f.lzmaFile.size();
    stream.next_out = out.get();
    stream.avail_out = f.unpacked;
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    const bool ok = (result == LZMA_STREAM_END || result == LZMA_OK) && stream.avail_out == 0;
    lzma_end(&stream);
    benchmark::DoNotOptimize(out.get());
    return ok;
}

bool OursLoad(const Fixture& f) {
    const Orlix::Internal::v2::ZebSignatureCheck check = [&f](const std::uint8_t* h, std::uint32_t hl,
                                                              const std::uint8_t* r, std::uint32_t rl,
                                                              const std::uint8_t* s) {
        return Orlix::Internal::v2::VerifyZEBBuffersWithKey(h, hl, r, rl, s, f.key);
    };
    Orlix::Internal::v2::ZEBFile archive;
    return Orlix::Internal::v2::LoadZEBBuffer(f.archive.data(), f.archive.size(), L"bench.zeb", archive, check) &&
           archive.GetFileCount() == kFiles;
}

void SetCommonCounters(benchmark::State& state, const Fixture& f) {
    state.counters["unpacked_MiB"] = static_cast<double>(f.unpacked) / (1024.0 * 1024.0);
    state.counters["packed_MiB"] = static_cast<double>(f.archive.size()) / (1024.0 * 1024.0);
}

// Runs ours and the reference once per iteration, the side that goes first taking turns; the iteration's time is ours.
template <typename Ours, typename Reference>
void Interleaved(benchmark::State& state, Ours ours, Reference reference, double goal) {
    const Fixture& f = GetFixture();
    if (!f.ok) {
        state.SkipWithError("could not build the fixture");
        return;
    }
    qdx_bench::Series oursTimes, referenceTimes;
    std::size_t iteration = 0;
    for (auto _ : state) {
        bool oursOk = false, referenceOk = false;
        qdx_bench::RunBothInTurn(
            iteration++, [&] { oursOk = qdx_bench::TimeInProcess(oursTimes, [&] { return ours(f); }); },
            [&] { referenceOk = qdx_bench::TimeInProcess(referenceTimes, [&] { return reference(f); }); });
        if (!oursOk || !referenceOk) {
            state.SkipWithError(oursOk ? "reference failed" : "ours failed");
            return;
        }
        state.SetIterationTime(oursTimes.wall.back());
    }
    SetCommonCounters(state, f);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked));
    qdx_bench::ReportComparison(state, oursTimes, referenceTimes, goal);
    state.counters["ratio_best"] = Best(referenceTimes.wall) / Best(oursTimes.wall);
}

// Goal: at least 0.9x liblzma's decoding speed.
void BM_LzmaDecodeInProcess(benchmark::State& state) { Interleaved(state, OursDecode, ReferenceDecode, 0.9); }
BENCHMARK(BM_LzmaDecodeInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kInProcessRuns);

// Ours does more than the reference here (signature and tables besides the decode): a bound, with no goal.
void BM_ZebLoadInProcess(benchmark::State& state) { Interleaved(state, OursLoad, ReferenceDecode, 0); }
BENCHMARK(BM_ZebLoadInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kInProcessRuns);

// Goal: at least as fast as xz; peak memory at most the file plus the unpacked content plus a few MiB.
void BM_ZebLoadWholeProcess(benchmark::State& state) {
    const Fixture& f = GetFixture();
    if (!f.ok) {
        state.SkipWithError("could not build the fixture");
        return;
    }
    std::error_code error;
    const platform::UniqueFd quiet = platform::OpenNullDevice(error);
    const fs::path loader = QDX_ZEB_LOADER;
    const std::vector<std::string> ourArguments = {"--public-key", f.keyPath.string(), f.archivePath.string()};
    const fs::path xz = "/usr/bin/xz";
    const std::vector<std::string> xzArguments = {"--format=lzma", "-t", f.lzmaPath.string()};
    qdx_bench::Series oursTimes, referenceTimes;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::ChildRun oursRun, referenceRun;
        qdx_bench::RunBothInTurn(
            iteration++, [&] { oursRun = qdx_bench::RunChild(loader, ourArguments, quiet.Get()); },
            [&] { referenceRun = qdx_bench::RunChild(xz, xzArguments, quiet.Get()); });
        if (!oursRun.ok || !referenceRun.ok) {
            state.SkipWithError(oursRun.ok ? "xz failed" : "load_archive failed");
            return;
        }
        qdx_bench::AddRun(oursTimes, oursRun);
        qdx_bench::AddRun(referenceTimes, referenceRun);
        state.SetIterationTime(oursRun.wallSeconds);
    }
    SetCommonCounters(state, f);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked));
    qdx_bench::ReportComparison(state, oursTimes, referenceTimes, 1.0);
    state.counters["ratio_best"] = Best(referenceTimes.wall) / Best(oursTimes.wall);
    // Peaks from runs of their own, since watching a child samples it.
    const double oursPeak =
        static_cast<double>(qdx_bench::RunChild(loader, ourArguments, quiet.Get()).peakKiB) / 1024.0;
    state.counters["ours_peak_MiB"] = oursPeak;
    state.counters["xz_peak_MiB"] =
        static_cast<double>(qdx_bench::RunChild(xz, xzArguments, quiet.Get()).peakKiB) / 1024.0;
    // What the memory goal allows beyond the file and the unpacked content themselves.
    state.counters["ours_peak_over_file_plus_unpacked_MiB"] =
        oursPeak - static_cast<double>(f.archive.size() + f.unpacked) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ZebLoadWholeProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kProcessRuns);

}  // namespace

BENCHMARK_MAIN();
