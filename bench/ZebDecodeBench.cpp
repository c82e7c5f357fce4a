// Loading a ~200 MiB LZMA-compressed archive, each side measured the same way as its reference:
//  - in-process: our LZMA decode, and our whole load (signature check, decode, tables), against liblzma's
//    lzma_alone_decoder on the same stream into a buffer of the same size, interleaved in one process;
//  - whole process: the load_archive program against `xz --format=lzma -t` on the same stream with the 13-byte
//    .lzma header, interleaved, plus the peak resident memory of each (as /usr/bin/time reports it).
// Ratios are reference time / our time (>= 1: we are as fast or faster); absolute times drift on shared machines.
// The fixture takes a while to encode, so it is kept under the build tree and reused.
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZEBSDK/ZEBSignatureVerifier.h"
#include "ZEBSDK/ZebFormat.h"
#include "platform/Process.h"

#include <lzma.h>
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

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

constexpr std::size_t kContentSize = 200u * 1024 * 1024;
constexpr std::size_t kPieceSize = 1024 * 1024;
// Bumped whenever the generated content or encoder settings change, so that a cached fixture is remade.
constexpr const char* kFixtureStamp = "zeb-bench-fixture-3";
constexpr int kProcessRuns = 7;

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

struct Fixture {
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

// The unpacked content: one file record, then its name and data (three parts text to one part code).
std::vector<std::uint8_t> MakeContent() {
    std::mt19937 random(42);
    std::vector<std::uint8_t> content(fmt::kFileRecordSize, 0);
    content.reserve(kContentSize);
    const std::u16string name = u"flow\\app.js";
    const std::uint32_t nameBytes = static_cast<std::uint32_t>(name.size() * 2);
    for (char16_t c : name) {
        content.push_back(static_cast<std::uint8_t>(c));
        content.push_back(0);
    }
    for (std::size_t piece = 0; content.size() < kContentSize; ++piece) {
        const std::size_t size = std::min(kPieceSize, kContentSize - content.size());
        if (piece % 4 == 3) {
            AppendBinary(random, content, size);
        } else {
            AppendText(random, content, size);
        }
    }
    fmt::WriteU32(content.data(), 0);
    fmt::WriteU16(content.data() + 4, static_cast<std::uint16_t>(nameBytes));
    content[10] = 1;
    fmt::WriteU32(content.data() + 11, nameBytes);
    fmt::WriteU32(content.data() + 15,
                  static_cast<std::uint32_t>(content.size() - fmt::kFileRecordSize - nameBytes));
    return content;
}

bool Sign(EVP_PKEY* key, const std::vector<std::uint8_t>& message, std::uint8_t* out) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t length = 0;
    bool ok = context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha384(), nullptr, key) == 1 &&
              EVP_DigestSign(context, nullptr, &length, message.data(), message.size()) == 1;
    std::vector<unsigned char> der(length);
    ok = ok && EVP_DigestSign(context, der.data(), &length, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) return false;
    const unsigned char* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
    ok = sig != nullptr && BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, 48) == 48 &&
         BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + 48, 48) == 48;
    ECDSA_SIG_free(sig);
    return ok;
}

bool ReadAll(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteAll(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out.good()) return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    return !error;
}

// Encodes, signs and writes the archive, the .lzma file and the public key blob.
bool MakeFixture(Fixture& f) {
    const std::vector<std::uint8_t> content = MakeContent();
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    // The fast match finder: 200 MiB encode in about a minute (the packer's higher levels take several); the
    // decoder's work per byte is alike.
    props.level = 4;
    props.dictSize = 16u * 1024 * 1024;
    props.reduceSize = static_cast<UInt32>(content.size());
    props.numThreads = 1;
    std::vector<std::uint8_t> packed(content.size() + content.size() / 3 + 256);
    SizeT packedSize = packed.size();
    std::uint8_t encodedProps[5];
    SizeT propsSize = 5;
    if (LzmaEncode(packed.data(), &packedSize, content.data(), content.size(), &props, encodedProps, &propsSize, 0,
                   nullptr, &g_alloc, &g_alloc) != SZ_OK)
        return false;
    packed.resize(packedSize);

    std::vector<std::uint8_t> archive(fmt::kHeaderSizeV4, 0);
    fmt::WriteU32(archive.data(), fmt::kMagic);
    fmt::WriteU16(archive.data() + fmt::kVersionOffset, 4);
    fmt::WriteU32(archive.data() + fmt::kDataOffsetOffset,
                  static_cast<std::uint32_t>(fmt::kHeaderSizeV4 + fmt::kFileRecordSize));
    fmt::WriteU16(archive.data() + 108, 1);
    fmt::WriteU32(archive.data() + 110, fmt::kFlagLzma);
    fmt::WriteU32(archive.data() + 114, static_cast<std::uint32_t>(content.size()));
    std::memcpy(archive.data() + 118, encodedProps, 5);
    archive.insert(archive.end(), packed.begin(), packed.end());

    EVP_PKEY* key = EVP_EC_gen("secp384r1");
    unsigned char point[97];
    std::size_t pointSize = 0;
    const bool signedOk =
        key != nullptr && Sign(key, archive, archive.data() + fmt::kSignatureOffset) &&
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointSize) == 1;
    EVP_PKEY_free(key);
    if (!signedOk || pointSize != sizeof(point)) return false;
    Orlix::ZebPublicKeyBlob blob{};
    const std::uint8_t head[8] = {'E', 'C', 'S', '3', 48, 0, 0, 0};
    std::memcpy(blob.data(), head, 8);
    std::memcpy(blob.data() + 8, point + 1, 96);

    std::vector<std::uint8_t> lzmaFile(encodedProps, encodedProps + 5);
    const std::uint64_t size = content.size();
    for (int i = 0; i < 8; ++i) lzmaFile.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    lzmaFile.insert(lzmaFile.end(), packed.begin(), packed.end());

    const auto stamp = reinterpret_cast<const std::uint8_t*>(kFixtureStamp);
    return WriteAll(f.archivePath, archive.data(), archive.size()) &&
           WriteAll(f.lzmaPath, lzmaFile.data(), lzmaFile.size()) &&
           WriteAll(f.keyPath, blob.data(), blob.size()) &&
           WriteAll(f.archivePath.parent_path() / "stamp", stamp, std::strlen(kFixtureStamp));
}

const Fixture& GetFixture() {
    static const Fixture fixture = [] {
        Fixture f;
        const fs::path folder = QDX_ZEB_BENCH_CACHE;
        std::error_code error;
        fs::create_directories(folder, error);
        f.archivePath = folder / "bench.zeb";
        f.lzmaPath = folder / "bench.lzma";
        f.keyPath = folder / "bench.key";
        std::vector<std::uint8_t> stamp;
        const bool cached = ReadAll(folder / "stamp", stamp) &&
                            std::string(stamp.begin(), stamp.end()) == kFixtureStamp;
        if (!cached && !MakeFixture(f)) return f;
        std::vector<std::uint8_t> key;
        if (!ReadAll(f.archivePath, f.archive) || !ReadAll(f.lzmaPath, f.lzmaFile) || !ReadAll(f.keyPath, key) ||
            key.size() != f.key.size() || f.archive.size() < fmt::kHeaderSizeV4)
            return f;
        std::copy(key.begin(), key.end(), f.key.begin());
        f.unpacked = fmt::ReadU32(f.archive.data() + 114);
        f.ok = true;
        return f;
    }();
    return fixture;
}

using qdx_bench::Median;
double Seconds(qdx_bench::Clock::time_point start) { return qdx_bench::SecondsSince(start); }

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
           archive.GetFileCount() == 1;
}

void SetCommonCounters(benchmark::State& state, const Fixture& f) {
    state.counters["unpacked_MiB"] = static_cast<double>(f.unpacked) / (1024.0 * 1024.0);
    state.counters["packed_MiB"] = static_cast<double>(f.archive.size()) / (1024.0 * 1024.0);
}

// Runs ours and the reference in turn once per iteration; the iteration's time is ours.
template <typename Ours, typename Reference>
void Interleaved(benchmark::State& state, Ours ours, Reference reference) {
    const Fixture& f = GetFixture();
    if (!f.ok) {
        state.SkipWithError("could not build the fixture");
        return;
    }
    std::vector<double> oursTimes;
    std::vector<double> referenceTimes;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const bool oursOk = ours(f);
        const double oursSeconds = Seconds(start);
        start = std::chrono::steady_clock::now();
        const bool referenceOk = reference(f);
        const double referenceSeconds = Seconds(start);
        if (!oursOk || !referenceOk) {
            state.SkipWithError(oursOk ? "reference failed" : "ours failed");
            return;
        }
        state.SetIterationTime(oursSeconds);
        oursTimes.push_back(oursSeconds);
        referenceTimes.push_back(referenceSeconds);
    }
    SetCommonCounters(state, f);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked));
    state.counters["ours_median_ms"] = Median(oursTimes) * 1000;
    state.counters["ref_median_ms"] = Median(referenceTimes) * 1000;
    state.counters["ratio_median"] = Median(referenceTimes) / Median(oursTimes);
    state.counters["ratio_best"] = Best(referenceTimes) / Best(oursTimes);
}

void BM_LzmaDecodeInProcess(benchmark::State& state) { Interleaved(state, OursDecode, ReferenceDecode); }
BENCHMARK(BM_LzmaDecodeInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_ZebLoadInProcess(benchmark::State& state) { Interleaved(state, OursLoad, ReferenceDecode); }
BENCHMARK(BM_ZebLoadInProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Runs a program to its end; false unless it exited with 0.
bool Run(const fs::path& program, const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.exitCodeChannel = false;
    std::error_code error;
    auto process = platform::Process::Start(program, options, error);
    if (!process.IsValid()) return false;
    const auto result = process.Wait();
    return result.status == platform::ProcessWaitStatus::Finished && result.exitCode == 0;
}

// The peak resident memory of one run of the program, in MiB, as /usr/bin/time measures it (0 when unknown).
double PeakMiB(const fs::path& program, const std::vector<std::string>& arguments) {
    const fs::path report = fs::path(QDX_ZEB_BENCH_CACHE) / "peak.txt";
    std::vector<std::string> timed = {"-f", "%M", "-o", report.string(), program.string()};
    timed.insert(timed.end(), arguments.begin(), arguments.end());
    if (!Run("/usr/bin/time", timed)) return 0;
    std::ifstream in(report);
    double kib = 0;
    in >> kib;
    return kib / 1024.0;
}

void BM_ZebLoadWholeProcess(benchmark::State& state) {
    const Fixture& f = GetFixture();
    if (!f.ok) {
        state.SkipWithError("could not build the fixture");
        return;
    }
    const fs::path loader = QDX_ZEB_LOADER;
    const std::vector<std::string> ourArguments = {"--public-key", f.keyPath.string(), f.archivePath.string()};
    const fs::path xz = "/usr/bin/xz";
    const std::vector<std::string> xzArguments = {"--format=lzma", "-t", f.lzmaPath.string()};
    std::vector<double> oursTimes;
    std::vector<double> referenceTimes;
    for (auto _ : state) {
        for (int i = 0; i < kProcessRuns; ++i) {
            auto start = std::chrono::steady_clock::now();
            const bool oursOk = Run(loader, ourArguments);
            oursTimes.push_back(Seconds(start));
            start = std::chrono::steady_clock::now();
            const bool referenceOk = Run(xz, xzArguments);
            referenceTimes.push_back(Seconds(start));
            if (!oursOk || !referenceOk) {
                state.SkipWithError(oursOk ? "xz failed" : "load_archive failed");
                return;
            }
        }
        state.SetIterationTime(Median(oursTimes));
    }
    SetCommonCounters(state, f);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked));
    state.counters["ours_median_ms"] = Median(oursTimes) * 1000;
    state.counters["xz_median_ms"] = Median(referenceTimes) * 1000;
    state.counters["ratio_median"] = Median(referenceTimes) / Median(oursTimes);
    state.counters["ratio_best"] = Best(referenceTimes) / Best(oursTimes);
    const double oursPeak = PeakMiB(loader, ourArguments);
    state.counters["ours_peak_MiB"] = oursPeak;
    state.counters["xz_peak_MiB"] = PeakMiB(xz, xzArguments);
    // What the goal allows beyond the file and the unpacked content themselves.
    state.counters["ours_peak_over_file_plus_unpacked_MiB"] =
        oursPeak - static_cast<double>(f.archive.size() + f.unpacked) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ZebLoadWholeProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
