// Records from Track to the collector's answer through the analytics engine (Duktape, the bootstrap's delayed
// queue, the collector's engine.js, "RESTclient" in Avro mode) against libcurl posting the same Avro bodies, one
// request per record, over one verified connection kept from batch to batch; both in this process, after a first
// batch of each that connects and warms them. Both send to a loopback collector that only counts (bench/programs/
// event_sink), so that neither side waits on a slow collector; the analytics test collector only serves the signed
// engine.js, which names that sink. Batches of both sides alternate, each side first every other time; the
// comparison is of the medians of one batch: wall time, and CPU time (this process's, every thread's, on both
// sides). Goals: at least libcurl's speed in wall time and 0.8 of it in CPU time.
#include "AnalyticsCore/Avro/avro_serializer.h"
#include "AnalyticsCore/Engine/CALEController.h"
#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Orlix::Analytics::CALEController;

constexpr int kBatch = 50;
constexpr auto kReadyWait = std::chrono::seconds(30);

// The installer's dimensions of a checkpoint, as the engine receives them.
void FillRecord(Orlix::Analytics::v2::CEvent& event, int index) {
    event.SetDimension(L"Hit.GUID", L"{11111111-2222-4333-8444-" + std::to_wstring(100000000000LL + index) + L"}");
    event.SetDimension(L"Hit.Label.1", L"checkpoint_name");
    event.SetDimension(L"Hit.Label.2", L"0");
    event.SetDimension(L"Hit.Label.3", L"details of the step");
    event.SetDimension(L"hit_label_7", L"16.3.101.1");
    event.SetDimension(L"hit_metric_0", std::to_wstring(index));
    event.SetDimension(L"Trigger", L"offline");
}

// The body engine.js posts for such a record.
std::wstring RecordBody() {
    return L"{\"event_id\":\"installer_installation_checkpoint\",\"event_guid\":"
           L"\"{11111111-2222-4333-8444-100000000000}\",\"additional_attributes\":{\"Hit.Label.1\":"
           L"\"checkpoint_name\",\"Hit.Label.2\":\"0\",\"Hit.Label.3\":\"details of the step\",\"hit_label_7\":"
           L"\"16.3.101.1\",\"hit_metric_0\":\"0\",\"Trigger\":\"offline\",\"__track.api.version\":\"1.2.0\","
           L"\"__transport.name\":\"InProcess v1\",\"__caller.name\":\"bench\",\"__record.created\":"
           L"\"2026-03-01T09:05:07.123Z\"}}";
}

// Waits on the script thread: true once everything queued before has run.
bool Flush(CALEController& engine) {
    const auto invoker = engine.ScriptHost().ScriptInvoker();
    if (!invoker) return false;
    std::shared_ptr<Corvane::Script::IScriptOperation> operation;
    Corvane::Script::ScriptVariable name;
    name.value.bstrVal = platform::SysAllocString(L"engineEventsUrl");
    name.type = Corvane::Script::ScriptVariableType_String;
    if (!invoker->Invoke(L"get", name, operation) || !operation) return false;
    Corvane::Script::ScriptVariable result;
    return operation->Wait(static_cast<std::uint32_t>(kReadyWait.count() * 1000), result) == 0 &&
           result.type == Corvane::Script::ScriptVariableType_String;
}

constexpr double kGoalWall = 1.0;
constexpr double kGoalCpu = 0.8;

// The counting collector, with a certificate of its own authority; stopped when the object goes.
class EventSink {
public:
    explicit EventSink(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_);
        authority_.IssueServerCertificate(folder_ / "server.pem", folder_ / "server-key.pem");
        authority_.WriteCertificate(folder_ / "authority.pem");
        platform::ProcessOptions options;
        options.arguments = {"--cert", (folder_ / "server.pem").string(), "--key", (folder_ / "server-key.pem").string(),
                             "--port-file", (folder_ / "port.txt").string()};
        std::error_code error;
        process_ = platform::Process::Start(QDX_EVENT_SINK, options, error);
        if (!process_.IsValid()) throw std::runtime_error("cannot start the event sink: " + error.message());
        // The port file appears whole (written, then renamed) once the sink listens.
        const auto deadline = qdx_bench::Clock::now() + std::chrono::seconds(10);
        while (port_ == 0 && qdx_bench::Clock::now() < deadline) {
            std::ifstream in(folder_ / "port.txt");
            unsigned port = 0;
            if (in >> port) port_ = static_cast<std::uint16_t>(port);
            if (port_ == 0 && process_.Wait(std::chrono::milliseconds(20)).status ==
                                  platform::ProcessWaitStatus::Finished) {
                throw std::runtime_error("the event sink ended while starting");
            }
        }
        if (port_ == 0) throw std::runtime_error("the event sink did not report its port in time");
    }
    ~EventSink() { XMLUpdater::v3::testing::StopLoopbackServer(process_); }
    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    fs::path AuthorityFile() const { return folder_ / "authority.pem"; }

private:
    fs::path folder_;
    XMLUpdater::v3::testing::TestCertificateAuthority authority_{"Event Sink Test Authority"};
    platform::Process process_;
    std::uint16_t port_ = 0;
};

// One file holding every authority in `parts`, trusted by this machine root's downloads.
fs::path TrustAll(const fs::path& file, const std::vector<fs::path>& parts) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const fs::path& part : parts) out << std::ifstream(part, std::ios::binary).rdbuf();
    }
    XMLUpdater::v3::testing::TrustCertificateAuthority(file);
    return file;
}

// Tracks one batch of records and waits until the engine has worked off its queue: wall and this process's CPU.
bool TrackBatch(CALEController& engine, int& index, qdx_bench::Series& series) {
    const double cpuStart = qdx_bench::OwnCpuSeconds();
    const auto start = qdx_bench::Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        Orlix::Analytics::v2::CEvent event(L"installer_installation_checkpoint");
        FillRecord(event, index++);
        event.Track();
    }
    if (!Flush(engine)) return false;
    series.Add(qdx_bench::SecondsSince(start), qdx_bench::OwnCpuSeconds() - cpuStart);
    return true;
}

// Reads the sink's count of requests with curl; -1 when that fails.
long SinkCount(const EventSink& sink, const fs::path& trusted, const fs::path& folder) {
    const fs::path out = folder / "count.txt";
    const auto run = qdx_bench::RunChild("/usr/bin/curl", {"-s", "--cacert", trusted.string(), "-o", out.string(),
                                                          sink.Url("/count")}, -1);
    std::ifstream in(out);
    long count = -1;
    return run.ok && (in >> count) ? count : -1;
}

// libcurl posting `body` to `url` once per record, `kBatch` records a batch, over one handle whose verified connection
// stays open from batch to batch.
class CurlPoster {
public:
    CurlPoster(const std::string& url, const fs::path& trusted, const std::vector<std::uint8_t>& body)
        : curl_(curl_easy_init()) {
        if (curl_ == nullptr) return;
        headers_ = curl_slist_append(headers_, "Content-Type: avro/binary");
        headers_ = curl_slist_append(headers_, "Schema-Version: 7");
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, trusted.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Discard);
    }
    ~CurlPoster() {
        curl_slist_free_all(headers_);
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
    }
    CurlPoster(const CurlPoster&) = delete;
    CurlPoster& operator=(const CurlPoster&) = delete;

    // One batch; false when a post failed or was not answered with 200.
    bool PostBatch() {
        for (int i = 0; i < kBatch; ++i) {
            long status = 0;
            if (curl_ == nullptr || curl_easy_perform(curl_) != CURLE_OK ||
                curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
                return false;
            }
        }
        return true;
    }

private:
    static std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

    CURL* curl_;
    curl_slist* headers_ = nullptr;
};

void BM_TrackToCollectorAgainstLibcurl(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    EventSink sink(root.Path() / "sink");
    AnalyticsCore::testing::AnalyticsCollector collector(
        root.Path() / "collector", true,
        {"--scriptsign", QDX_SCRIPTSIGN_PROGRAM, "--script-key", QDX_SCRIPT_SIGNING_KEY, "--events-url",
         sink.Url("/events")});
    const fs::path trusted = TrustAll(root.Path() / "trusted.pem",
                                      {root.Path() / "collector/authority.pem", sink.AuthorityFile()});
    {
        CoreTech_mini::CRegKey key;
        key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::kContentUpdateBaseKey);
        key.SetStringValue(Orlix::Analytics::kContentUpdateBaseValue, collector.Url("").c_str());
    }
    const fs::path base = root.Path() / "tmp/cache/ClientAnalytics";
    fs::create_directories(base);
    // Persistence off: the comparison is the path to the collector, not the queue file.
    fs::create_directories(base / "Scripts");
    std::ofstream(base / "Scripts/analytics_settings.json") << R"({"delayedQueuePersistence":{"enabled":false}})";
    CALEController engine(platform::Utf8ToWide(base.string()), L"HKLM\\SOFTWARE\\Corvane\\QDX\\ALE");
    engine.SetProperty(L"Analytics.ScriptHost.Type", L"olddefault");
    engine.SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"0");
    if (engine.Initialize() != 0 || engine.Start() != 0) {
        state.SkipWithError("the engine did not start");
        return;
    }
    // The entry point fetched engine.js and loaded it before this call ran.
    if (!Flush(engine)) {
        state.SkipWithError("engine.js did not load");
        return;
    }

    Orlix::Analytics::avro_serializer serializer(L"prod", 0);
    const std::vector<std::uint8_t> body = serializer.serialize(RecordBody());
    CurlPoster poster(sink.Url("/events"), trusted, body);

    qdx_bench::Series throughEngine;
    qdx_bench::Series throughCurl;
    int index = 0;
    // One batch of each first: both connect, and the script compiles its paths.
    qdx_bench::Series warmUp;
    if (!TrackBatch(engine, index, warmUp) || !poster.PostBatch()) {
        state.SkipWithError("the first batch failed");
        return;
    }
    std::size_t iteration = 0;
    bool failed = false;
    for (auto _ : state) {
        qdx_bench::RunBothInTurn(
            iteration++, [&] { failed = !TrackBatch(engine, index, throughEngine) || failed; },
            [&] { failed = !qdx_bench::TimeInProcess(throughCurl, [&] { return poster.PostBatch(); }) || failed; });
        if (failed) return state.SkipWithError("the engine did not work off its queue, or a post failed");
    }
    engine.Stop();
    engine.Uninitialize();

    // Every record of both sides reached the collector.
    const long expected = (static_cast<long>(state.iterations()) + 1) * 2 * kBatch;
    const long counted = SinkCount(sink, trusted, root.Path());
    if (counted != expected) {
        return state.SkipWithError(("the collector counted " + std::to_string(counted) + " records of " +
                                    std::to_string(expected)).c_str());
    }
    qdx_bench::ReportComparison(state, throughEngine, throughCurl, kGoalWall);
    state.counters["goal_cpu"] = kGoalCpu;
    state.counters["ours_cpu_us_per_record"] = throughEngine.CpuMs() * 1000 / kBatch;
    state.counters["ref_cpu_us_per_record"] = throughCurl.CpuMs() * 1000 / kBatch;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kBatch);
}
BENCHMARK(BM_TrackToCollectorAgainstLibcurl)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
