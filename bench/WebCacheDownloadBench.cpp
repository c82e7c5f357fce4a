// The web cache's download (DOWNLOADEX's fetch) of a 200 MB file over loopback HTTPS against `curl -o` of the same
// URL from the same server, both as whole processes, interleaved in one run with the order alternating:
// bench/programs/web_cache_fetch runs the web cache's fetch for one URL as curl runs its own (goal: at least 0.9x
// curl's throughput). Neither flushes the body to the disk (ours makes only its small record of the download
// durable); before each timed step the file system is synced untimed, so no side pays for another's write-back. The server runs in this
// process, so the benchmark needs two cores. A second benchmark drops the connection cleanly at half the file and
// counts what the resumed fetch asks for: the missing half in one more request. Pauses between tries are not slept
// here (they are not transfer cost).
#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpRoboFetch.h"
#include "XmlUpdater/WebCache/WebCache.h"
#include "XmlUpdater/tests/Support/CacheTestServer.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/AnonymousFile.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qdx_bench::Clock;
using XMLUpdater::v3::testing::CachedResourceRoute;

constexpr std::size_t kFileSize = 200u * 1000u * 1000u;
const std::string kPath = "/bench/payload.bin";
const std::string kDropPath = "/bench/dropped.bin";

using qdx_bench::Median;
using qdx_bench::Seconds;

// A machine root that trusts a fresh authority and sends the web cache to a loopback server of it.
class LoopbackFixture {
public:
    LoopbackFixture() {
        authority_.WriteCertificate(root_.Path() / "ca.pem");
        XMLUpdater::v3::testing::TrustCertificateAuthority(root_.Path() / "ca.pem");
        server_ = std::make_unique<XMLUpdater::v3::testing::CacheTestServer>(root_.Path() / "server", authority_);
        SetPort(server_->Port());
        std::mt19937_64 generator(20261214);
        std::string body(kFileSize, '\0');
        for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
            const std::uint64_t word = generator();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, body.data() + i);
        }
        CachedResourceRoute route;
        route.versions = {{body, "\"bench\"", ""}};
        server_->SetRoute(kPath, route);
        std::error_code error;
        quiet_ = platform::OpenNullDevice(error);
        XMLUpdater::v3::SetRoboFetchPauseForTesting([](std::chrono::milliseconds) {});
    }

    static void SetPort(std::uint16_t port) {
        platform::testing::RegistryKey key;
        platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, XMLUpdater::v3::kDownloadSettingsKey, 0, nullptr, 0,
                                 platform::KEY_SET_VALUE, nullptr, key.Out(), nullptr);
        const platform::DWORD value = port;
        platform::RegSetValueEx(key.Get(), XMLUpdater::v3::kWebCachePortValue, 0, platform::REG_DWORD,
                                reinterpret_cast<const std::uint8_t*>(&value), sizeof(value));
    }

    bool Fetch(const std::string& path) {
        try {
            XMLUpdater::v3::WebCache cache;
            const auto url = XMLUpdater::v3::UrlParts::Crack(server_->Url(path));
            std::atomic<bool> stop{false};
            cache.open(url, platform::Utf8ToWide((root_.Path() / "ours").string()))
                ->fetch([](std::int64_t, std::uint64_t, std::uint32_t) {}, stop);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The web cache's fetch as a program of ours, into `folder`.
    qdx_bench::ChildRun FetchProcess(const fs::path& folder) {
        return qdx_bench::RunChild(QDX_WEB_CACHE_FETCH, {platform::WideToUtf8(server_->Url(kPath)), folder.string()},
                                   quiet_.Get());
    }

    qdx_bench::ChildRun Curl(const fs::path& output) {
        return qdx_bench::RunChild("/usr/bin/curl",
                                   {"-s", "-S", "--proto", "=https", "--cacert", (root_.Path() / "ca.pem").string(),
                                    "-o", output.string(), platform::WideToUtf8(server_->Url(kPath))},
                                   quiet_.Get());
    }

    platform::testing::TestMachineRoot root_;
    XMLUpdater::v3::testing::TestCertificateAuthority authority_{"QDX Download Bench CA"};
    std::unique_ptr<XMLUpdater::v3::testing::CacheTestServer> server_;
    platform::UniqueFd quiet_;
};

LoopbackFixture& Fixture() {
    static LoopbackFixture fixture;
    return fixture;
}

void BM_WebCacheDownloadAgainstCurl(benchmark::State& state) {
    LoopbackFixture& fixture = Fixture();
    const fs::path ours = fixture.root_.Path() / "ours";
    const fs::path theirs = fixture.root_.Path() / "curl.bin";
    qdx_bench::Series oursTimes, curlTimes;
    const int quiet = fixture.quiet_.Get();
    std::size_t iteration = 0;
    for (auto _ : state) {
        fs::remove_all(ours);
        fs::remove(theirs);
        qdx_bench::ChildRun fetched, curled;
        qdx_bench::RunBothInTurn(
            iteration++,
            [&] {
                qdx_bench::SyncFolder(fixture.root_.Path(), quiet);
                fetched = fixture.FetchProcess(ours);
            },
            [&] {
                qdx_bench::SyncFolder(fixture.root_.Path(), quiet);
                curled = fixture.Curl(theirs);
            });
        std::error_code error;
        if (!fetched.ok || !curled.ok || fs::file_size(ours / "payload.bin", error) != kFileSize ||
            fs::file_size(theirs, error) != kFileSize) {
            state.SkipWithError(!fetched.ok  ? "web_cache_fetch failed"
                                : !curled.ok ? "curl failed"
                                             : "a file is short");
            return;
        }
        qdx_bench::AddRun(oursTimes, fetched);
        qdx_bench::AddRun(curlTimes, curled);
        state.SetIterationTime(fetched.wallSeconds);
    }
    fs::remove_all(ours);
    fs::remove(theirs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
    const double megabytes = static_cast<double>(kFileSize) / 1e6;
    state.counters["ours_MBps"] = megabytes / Median(oursTimes.wall);
    state.counters["curl_MBps"] = megabytes / Median(curlTimes.wall);
    qdx_bench::ReportComparison(state, oursTimes, curlTimes, 0.9);
}
BENCHMARK(BM_WebCacheDownloadAgainstCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// A transfer closed cleanly at half the file, then resumed with a range request within the same fetch.
void BM_ResumeAfterDropAtHalf(benchmark::State& state) {
    LoopbackFixture& fixture = Fixture();
    const fs::path ours = fixture.root_.Path() / "ours";
    std::size_t requests = 0;
    double resumedFrom = 0;
    int round = 0;
    for (auto _ : state) {
        // Each round is a resource of its own, so the server's per-resource request count starts afresh.
        const std::string path = kDropPath + "." + std::to_string(round++);
        CachedResourceRoute route;
        route.versions = {{std::string(kFileSize, 'r'), "\"drop\"", ""}};
        route.faults = {"close_after:" + std::to_string(kFileSize / 2)};
        fixture.server_->SetRoute(path, route);
        fs::remove_all(ours);
        const auto start = Clock::now();
        const bool fetched = fixture.Fetch(path);
        state.SetIterationTime(Seconds(Clock::now() - start));
        const auto logged = fixture.server_->Requests(path);
        if (!fetched || logged.size() != 2 || logged[1].range.rfind("bytes=", 0) != 0) {
            state.SkipWithError("the fetch did not resume with one range request");
            return;
        }
        requests = logged.size();
        resumedFrom = static_cast<double>(std::stoull(logged[1].range.substr(6)));
    }
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["resumed_from_fraction"] = resumedFrom / static_cast<double>(kFileSize);
    // What the resumed request asks for, against the half the drop left missing.
    state.counters["resume_request_MB"] = (static_cast<double>(kFileSize) - resumedFrom) / 1e6;
    state.counters["missing_half_MB"] = static_cast<double>(kFileSize / 2) / 1e6;
}
BENCHMARK(BM_ResumeAfterDropAtHalf)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
