// SHA-256 of a 128 MiB file, each side measured the same way as its reference, interleaved in one run with the order
// alternating:
//  - whole process: bench/programs/hash_file (the crypto layer hashing the file) against `openssl dgst -sha256`;
//  - in process: the crypto layer's hash_file against OpenSSL's EVP digest over the same stream and block size.
// The file sits in a temporary machine root (page cache warm for both sides) and is removed after the run.
#include "core_tech/crypto.h"
#include "core_tech/hash_source_file.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AnonymousFile.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An exact multiple of kBlock: the fixture writes whole blocks until it reaches this size, so 128
// of them give exactly the byte count that both benchmarks report as processed.
constexpr std::size_t kFileSize = 128u * 1024u * 1024u;
constexpr int kRounds = 15;
constexpr std::size_t kBlock = 1024u * 1024u;

// Holds what a benchmark needs for its whole run: the file to hash and a descriptor for output
// nobody reads. Built before the timing loop, so writing the file costs no round anything; callers
// must check Ok() first.
class HashFixture {
public:
    HashFixture() : file_(root_.Path() / "hash-bench.bin") {
        std::string block(kBlock, '\0');
        // The step 131 is odd, so the low byte takes all 256 values before the pattern repeats:
        // 17, 148, 23 and so on.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        for (std::size_t written = 0; written < kFileSize; written += block.size()) {
            // The shift turns the offset into the block's index, 0 to 127, which fits one byte.
            // This holds because kBlock is 1 MiB (2^20).
            block[0] = static_cast<char>(written >> 20);  // no two blocks alike
            out << block;
        }
        ok_ = out.good();
        std::error_code error;
        quiet_ = platform::OpenNullDevice(error);
    }
    const fs::path& File() const { return file_; }
    int Quiet() const { return quiet_.Get(); }
    // The error from opening the null device is not kept; a negative descriptor stands for that
    // failure here.
    bool Ok() const { return ok_ && quiet_.Get() >= 0; }

private:
    // Must stay declared before file_, whose initialiser asks it for the path.
    platform::testing::TestMachineRoot root_;
    fs::path file_;
    platform::UniqueFd quiet_;
    bool ok_ = false;
};

using Digest = std::array<std::byte, 32>;

// Opens the stream itself, as EvpInProcess does, so both timings include the open. The digest goes
// into the caller's array, and success is an error code left clear.
bool OursInProcess(const fs::path& path, Digest& digest) {
    std::ifstream file(path, std::ios::binary);
    core_tech::v1::crypto::detail::hash_source_file source(file);
    const std::uint32_t algorithm = 2;  // SHA-256
    const core_tech::v1::crypto::hash_output output{digest.data(), digest.size()};
    std::error_code error;
    core_tech::v1::crypto::hash_file(source, &algorithm, &output, &error);
    return !error;
}

// The reference: the same stream read in 1 MiB blocks into EVP's SHA-256.
bool EvpInProcess(const fs::path& path, Digest& digest) {
    std::ifstream file(path, std::ios::binary);
    // The deleter frees the context on each of the early returns below.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<char> buffer(kBlock);
    // A short read ends the loop but still reports its bytes through gcount, so they are hashed
    // first. For this file, 128 full reads are followed by one that gets 0 bytes and skips the
    // update.
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = file.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return false;
    }
    unsigned int length = 0;
    auto* out = reinterpret_cast<unsigned char*>(digest.data());
    // Reaching the end of the file sets the fail bit too, so only bad() can tell a read error from
    // a normal end.
    return !file.bad() && EVP_DigestFinal_ex(context.get(), out, &length) == 1 && length == digest.size();
}

void BM_Sha256InProcessAgainstEvp(benchmark::State& state) {
    HashFixture fixture;
    if (!fixture.Ok()) {
        state.SkipWithError("could not write the file to hash");
        return;
    }
    qdx_bench::Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        // Fresh, zeroed digests each round keep an earlier round's result from passing the
        // comparison below.
        Digest oursDigest{}, referenceDigest{};
        bool oursOk = false, referenceOk = false;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] { oursOk = qdx_bench::TimeInProcess(ours, [&] { return OursInProcess(fixture.File(), oursDigest); }); },
            [&] {
                referenceOk = qdx_bench::TimeInProcess(reference,
                                                       [&] { return EvpInProcess(fixture.File(), referenceDigest); });
            });
        // A round counts only if both sides succeed and agree, so a fast but wrong hash stops the
        // benchmark. When both fail, ours is the one named.
        if (!oursOk || !referenceOk || oursDigest != referenceDigest) {
            state.SkipWithError(!oursOk ? "ours failed" : !referenceOk ? "EVP failed" : "the digests differ");
            return;
        }
        state.SetIterationTime(ours.wall.back());
    }
    // With manual time the rate rests on our times alone: 15 rounds make 1,920 MiB over their sum.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    qdx_bench::ReportComparison(state, ours, reference, 0);
}
BENCHMARK(BM_Sha256InProcessAgainstEvp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

// Here success is judged by each child's run, not by comparing digests, as both children get the
// null device for their output. The times therefore include process start and exit.
void BM_Sha256WholeProcessAgainstOpensslDgst(benchmark::State& state) {
    HashFixture fixture;
    if (!fixture.Ok()) {
        state.SkipWithError("could not write the file to hash");
        return;
    }
    qdx_bench::Series ours, reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        qdx_bench::ChildRun oursRun, referenceRun;
        qdx_bench::RunBothInTurn(
            iteration++, [&] { oursRun = qdx_bench::RunChild(QDX_HASH_FILE, {fixture.File().string()}, fixture.Quiet()); },
            [&] {
                referenceRun = qdx_bench::RunChild("/usr/bin/openssl", {"dgst", "-sha256", fixture.File().string()},
                                                   fixture.Quiet());
            });
        if (!oursRun.ok || !referenceRun.ok) {
            state.SkipWithError(oursRun.ok ? "openssl dgst failed" : "hash_file failed");
            return;
        }
        // Added only once both runs succeeded, so the two series stay paired round by round.
        qdx_bench::AddRun(ours, oursRun);
        qdx_bench::AddRun(reference, referenceRun);
        state.SetIterationTime(oursRun.wallSeconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    qdx_bench::ReportComparison(state, ours, reference, 0);
}
BENCHMARK(BM_Sha256WholeProcessAgainstOpensslDgst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
