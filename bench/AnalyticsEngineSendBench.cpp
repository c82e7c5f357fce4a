// Records per second from Track to the collector's answer through the analytics engine (Duktape, the bootstrap's
// delayed queue, the collector's engine.js, "RESTclient" in Avro mode) against curl posting the same Avro bodies to
// the same collector over one connection, in the same run. The collector only counts. The ratio is the engine's
// rate over curl's (goal: at least 0.5).
#include "AnalyticsCore/Avro/avro_serializer.h"
#include "AnalyticsCore/Engine/CALEController.h"
#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/Process.h"
#include "platform/TextEncoding.h"
#include "platform/testing/TestMachineRoot.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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

void BM_TrackToCollectorAgainstCurl(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    AnalyticsCore::testing::AnalyticsCollector collector(
        root.Path() / "collector", true,
        {"--scriptsign", QDX_SCRIPTSIGN_PROGRAM, "--script-key", QDX_SCRIPT_SIGNING_KEY});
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
    const fs::path bodyFile = root.Path() / "body.avro";
    std::ofstream(bodyFile, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                    static_cast<std::streamsize>(body.size()));
    std::vector<std::string> curlArguments;
    const std::string url = platform::WideToUtf8(collector.Url("/events"));
    for (int i = 0; i < kBatch; ++i) {
        if (i > 0) curlArguments.push_back("--next");
        for (const char* argument : {"-sk", "-o", "/dev/null", "-H", "Content-Type: avro/binary", "--data-binary"}) {
            curlArguments.emplace_back(argument);
        }
        curlArguments.push_back("@" + bodyFile.string());
        curlArguments.push_back(url);
    }

    using clock = std::chrono::steady_clock;
    clock::duration throughEngine{};
    clock::duration throughCurl{};
    int index = 0;
    for (auto _ : state) {
        const auto start = clock::now();
        for (int i = 0; i < kBatch; ++i) {
            Orlix::Analytics::v2::CEvent event(L"installer_installation_checkpoint");
            FillRecord(event, index++);
            event.Track();
        }
        if (!Flush(engine)) {
            state.SkipWithError("the engine did not work off its queue");
            break;
        }
        const auto middle = clock::now();
        platform::ProcessOptions options;
        options.arguments = curlArguments;
        std::error_code error;
        platform::Process curl = platform::Process::Start("/usr/bin/curl", options, error);
        if (!curl.IsValid() || curl.Wait(kReadyWait).exitCode != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        throughCurl += clock::now() - middle;
        throughEngine += middle - start;
    }
    engine.Stop();
    engine.Uninitialize();

    const double records = static_cast<double>(state.iterations()) * kBatch;
    const double engineSeconds = std::chrono::duration<double>(throughEngine).count();
    const double curlSeconds = std::chrono::duration<double>(throughCurl).count();
    state.counters["engine_records_per_s"] = engineSeconds > 0 ? records / engineSeconds : 0;
    state.counters["curl_records_per_s"] = curlSeconds > 0 ? records / curlSeconds : 0;
    state.counters["engine_over_curl_rate"] = engineSeconds > 0 ? curlSeconds / engineSeconds : 0;
}
BENCHMARK(BM_TrackToCollectorAgainstCurl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
