// Loading a multi-megabyte LZMA-compressed archive (signature check, decompression, tables) against
// `xz --format=lzma -t` on the same LZMA stream with the 13-byte .lzma header, in the same run. The ratio
// (xz time / our time; goal >= 0.9) is reported because absolute times drift on shared machines.
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZEBSDK/ZEBSignatureVerifier.h"
#include "ZEBSDK/ZebFormat.h"
#include "platform/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include <lzma/LzmaEnc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fmt = Orlix::Internal::v2::zeb_format;

constexpr std::size_t kContentSize = 8u * 1024 * 1024;
constexpr int kReferenceRuns = 3;

void* Alloc(void*, size_t size) { return std::malloc(size); }
void Free(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {Alloc, Free};

struct Fixture {
    std::vector<std::uint8_t> archive;
    std::vector<std::uint8_t> lzmaFile;  // the same stream as a .lzma file
    Orlix::ZebPublicKeyBlob key{};
    std::size_t unpacked = 0;
    bool ok = false;
};

// Text-like content with the repetition real page and string files have.
std::vector<std::uint8_t> MakeBlock() {
    static const char* const words[] = {"install", "product", "<div class=\"", "\"/>", "function(", "return ",
                                        "IDS_", "strings", "config", "\r\n", "var ", "window.", "0x", "{", "}"};
    std::mt19937 random(42);
    std::vector<std::uint8_t> block;
    const std::u16string name = u"flow\\app.js";
    for (char16_t c : name) {
        block.push_back(static_cast<std::uint8_t>(c));
        block.push_back(0);
    }
    while (block.size() < kContentSize) {
        const char* word = words[random() % std::size(words)];
        block.insert(block.end(), word, word + std::strlen(word));
        if (random() % 5 == 0) block.push_back(static_cast<std::uint8_t>('a' + random() % 26));
    }
    return block;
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

const Fixture& GetFixture() {
    static const Fixture fixture = [] {
        Fixture f;
        const std::vector<std::uint8_t> block = MakeBlock();
        std::vector<std::uint8_t> content(fmt::kFileRecordSize, 0);
        const std::uint32_t nameBytes = 22;
        fmt::WriteU32(content.data(), 0);
        fmt::WriteU16(content.data() + 4, static_cast<std::uint16_t>(nameBytes));
        content[10] = 1;
        fmt::WriteU32(content.data() + 11, nameBytes);
        fmt::WriteU32(content.data() + 15, static_cast<std::uint32_t>(block.size() - nameBytes));
        content.insert(content.end(), block.begin(), block.end());
        f.unpacked = content.size();

        CLzmaEncProps props;
        LzmaEncProps_Init(&props);
        props.level = 7;
        props.dictSize = 128u * 1024 * 1024;
        props.reduceSize = static_cast<UInt32>(content.size());
        props.lc = 0;
        props.lp = 2;
        props.pb = 2;
        props.numThreads = 1;
        std::vector<std::uint8_t> packed(content.size() + content.size() / 3 + 256);
        SizeT packedSize = packed.size();
        std::uint8_t encodedProps[5];
        SizeT propsSize = 5;
        if (LzmaEncode(packed.data(), &packedSize, content.data(), content.size(), &props, encodedProps, &propsSize, 0,
                       nullptr, &g_alloc, &g_alloc) != SZ_OK)
            return f;
        packed.resize(packedSize);

        f.archive.assign(fmt::kHeaderSizeV4, 0);
        fmt::WriteU32(f.archive.data(), fmt::kMagic);
        fmt::WriteU16(f.archive.data() + fmt::kVersionOffset, 4);
        fmt::WriteU32(f.archive.data() + fmt::kDataOffsetOffset,
                      static_cast<std::uint32_t>(fmt::kHeaderSizeV4 + fmt::kFileRecordSize));
        fmt::WriteU16(f.archive.data() + 108, 1);
        fmt::WriteU32(f.archive.data() + 110, fmt::kFlagLzma);
        fmt::WriteU32(f.archive.data() + 114, static_cast<std::uint32_t>(content.size()));
        std::memcpy(f.archive.data() + 118, encodedProps, 5);
        f.archive.insert(f.archive.end(), packed.begin(), packed.end());

        EVP_PKEY* key = EVP_EC_gen("secp384r1");
        unsigned char point[97];
        std::size_t pointSize = 0;
        const bool signedOk =
            key != nullptr && Sign(key, f.archive, f.archive.data() + fmt::kSignatureOffset) &&
            EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointSize) == 1;
        EVP_PKEY_free(key);
        if (!signedOk || pointSize != sizeof(point)) return f;
        const std::uint8_t head[8] = {'E', 'C', 'S', '3', 48, 0, 0, 0};
        std::memcpy(f.key.data(), head, 8);
        std::memcpy(f.key.data() + 8, point + 1, 96);

        f.lzmaFile.assign(encodedProps, encodedProps + 5);
        const std::uint64_t size = content.size();
        for (int i = 0; i < 8; ++i) f.lzmaFile.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        f.lzmaFile.insert(f.lzmaFile.end(), packed.begin(), packed.end());
        f.ok = true;
        return f;
    }();
    return fixture;
}

bool LoadOnce(const Fixture& f) {
    const Orlix::Internal::v2::ZebSignatureCheck check = [&f](const std::uint8_t* h, std::uint32_t hl,
                                                              const std::uint8_t* r, std::uint32_t rl,
                                                              const std::uint8_t* s) {
        return Orlix::Internal::v2::VerifyZEBBuffersWithKey(h, hl, r, rl, s, f.key);
    };
    Orlix::Internal::v2::ZEBFile archive;
    return Orlix::Internal::v2::LoadZEBBuffer(f.archive.data(), f.archive.size(), L"bench.zeb", archive, check) &&
           archive.GetFileCount() == 1;
}

// Seconds per `xz --format=lzma -t` of the same stream (process start included; small against the decode).
double XzSeconds(const Fixture& f) {
    platform::testing::TestMachineRoot root;
    const auto file = root.Path() / "content.lzma";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(f.lzmaFile.data()), static_cast<std::streamsize>(f.lzmaFile.size()));
    }
    platform::ProcessOptions options;
    options.arguments = {"--format=lzma", "-t", file.string()};
    double best = 0;
    for (int i = 0; i < kReferenceRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::error_code error;
        auto process = platform::Process::Start("/usr/bin/xz", options, error);
        if (!process.IsValid()) return 0;
        const auto result = process.Wait();
        if (result.status != platform::ProcessWaitStatus::Finished || result.exitCode != 0) return 0;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0 || seconds < best) best = seconds;
    }
    return best;
}

void BM_ZebLoadLzmaArchive(benchmark::State& state) {
    const Fixture& f = GetFixture();
    if (!f.ok || !LoadOnce(f)) {
        state.SkipWithError("could not build or load the archive");
        return;
    }
    double best = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool loaded = LoadOnce(f);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!loaded) state.SkipWithError("load failed");
        if (best == 0 || seconds < best) best = seconds;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.unpacked));
    const double xz = XzSeconds(f);
    state.counters["unpacked_MiB"] = static_cast<double>(f.unpacked) / (1024.0 * 1024.0);
    state.counters["xz_ms"] = xz * 1000;
    state.counters["ours_ms"] = best * 1000;
    state.counters["ratio_to_xz"] = best > 0 && xz > 0 ? xz / best : 0;
}
BENCHMARK(BM_ZebLoadLzmaArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
