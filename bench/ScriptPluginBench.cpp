// "QueryValue" of a REG_SZ value through the registry plug-in against the same read through CoreTech_mini::CRegKey
// directly: once called by name the way a script engine calls it, and once from a script loop on each engine (the
// plug-in made by the factory, as scripts make it). Both sides run interleaved in rounds in the same process so
// that load on a shared machine hits both alike. Counters: the median time per read of each side and
// `time_vs_regkey`, our time divided by the direct read's (goal: at most 1.5).
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/IScriptHost.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "JavaScript/Scriptable/Plugins/CRegistryPlugin.h"
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"
#include "JavaScript/Scriptable/Plugins/GenericPlugins.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <string>
#include <cwchar>
#include <vector>

namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

constexpr int kBatch = 200;

constexpr char kReadLoop[] =
    "var registry = PluginFactory.Create('registry');\r\n"
    "var opened = registry.OpenReg('HKLM\\\\SOFTWARE\\\\Bench\\\\Plugin');\r\n"
    "function readLoop(n) {\r\n"
    "  var text = '';\r\n"
    "  for (var i = 0; i < n; i++) text = registry.QueryValue('Name');\r\n"
    "  return opened ? text : '';\r\n"
    "}\r\n";

void WriteFixture() {
    CoreTech_mini::CRegKey key;
    key.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\Plugin", nullptr, 0, platform::KEY_ALL_ACCESS);
    key.SetStringValue(L"Name", L"a value of ordinary length", platform::REG_SZ);
}

// Seconds per read of the value straight through the registry, over one batch: the reference.
double DirectReadSeconds(CoreTech_mini::CRegKey& direct) {
    const auto start = qdx_bench::Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        std::wstring text;
        direct.QueryStringValue(L"Name", text);
        benchmark::DoNotOptimize(text.data());
    }
    return qdx_bench::SecondsSince(start) / kBatch;
}

void BM_RegistryPluginQueryValue(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    WriteFixture();
    TestEnvironmentFactory environment;
    auto plugin = std::make_shared<CRegistryPlugin>(environment);
    ScriptVariable path = StringValue(L"HKLM\\SOFTWARE\\Bench\\Plugin");
    ScriptVariable opened;
    plugin->Execute(L"OpenReg", opened, 1, &path);
    CoreTech_mini::CRegKey direct;
    direct.Open(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\Plugin", platform::KEY_QUERY_VALUE);
    ScriptVariable name = StringValue(L"Name");
    std::vector<double> ours;
    std::vector<double> reference;
    for (auto _ : state) {
        const auto start = qdx_bench::Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            ScriptVariable result;
            plugin->Execute(L"QueryValue", result, 1, &name);
            benchmark::DoNotOptimize(result.value.bstrVal);
        }
        ours.push_back(qdx_bench::SecondsSince(start) / kBatch);
        state.PauseTiming();
        reference.push_back(DirectReadSeconds(direct));
        state.ResumeTiming();
    }
    const double oursMedian = qdx_bench::Median(ours);
    const double referenceMedian = qdx_bench::Median(reference);
    state.counters["plugin_ns"] = oursMedian * 1e9;
    state.counters["regkey_ns"] = referenceMedian * 1e9;
    state.counters["time_vs_regkey"] = referenceMedian > 0 ? oursMedian / referenceMedian : 0;
}
BENCHMARK(BM_RegistryPluginQueryValue)->Unit(benchmark::kMicrosecond);

// One batch of reads from the script loop; the text read, empty when the loop failed.
std::wstring RunScriptBatch(IScriptOperationInvoker& global) {
    std::shared_ptr<IScriptOperation> operation;
    ScriptVariable result;
    if (!global.Invoke(L"readLoop", IntValue(kBatch), operation) ||
        operation->Wait(0xFFFFFFFFu, result) != kScriptOperationSucceeded) {
        return {};
    }
    return TextOf(result);
}

void BM_ScriptLoopQueryValue(benchmark::State& state, const wchar_t* engine) {
    platform::testing::TestMachineRoot root;
    WriteFixture();
    auto environment = CreateScriptEnvironmentFactory(ScriptEngineNames.at(engine));
    IScriptHost* host = environment ? environment->GetScriptHost() : nullptr;
    if (host == nullptr) return state.SkipWithError("the engine is not available");
    auto factory = std::make_shared<CPluginFactory>(*environment);
    RegisterGenericPlugins(*factory, std::make_shared<ContextItemStorePlugin>(*environment));
    host->AddObject(L"PluginFactory", factory);
    host->AddScriptUnverified(std::wstring(kReadLoop, kReadLoop + sizeof kReadLoop - 1).c_str(), nullptr);
    const auto global = host->GetInvoker();
    CoreTech_mini::CRegKey direct;
    direct.Open(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\Plugin", platform::KEY_QUERY_VALUE);
    std::vector<double> ours;
    std::vector<double> reference;
    for (auto _ : state) {
        const auto start = qdx_bench::Clock::now();
        const std::wstring read = global ? RunScriptBatch(*global) : std::wstring();
        ours.push_back(qdx_bench::SecondsSince(start) / kBatch);
        if (read.empty()) {
            state.SkipWithError("the script loop did not read the value");
            break;
        }
        state.PauseTiming();
        reference.push_back(DirectReadSeconds(direct));
        state.ResumeTiming();
    }
    host->Shutdown();
    const double oursMedian = qdx_bench::Median(ours);
    const double referenceMedian = qdx_bench::Median(reference);
    state.counters["script_ns"] = oursMedian * 1e9;
    state.counters["regkey_ns"] = referenceMedian * 1e9;
    state.counters["time_vs_regkey"] = referenceMedian > 0 ? oursMedian / referenceMedian : 0;
}

// The engines scripts run on, by their configuration names.
const bool kScriptLoopsRegistered = [] {
    for (const wchar_t* engine : {L"olddefault", L"jsrt"}) {
        const std::string name = "BM_ScriptLoopQueryValue/" + std::string(engine, engine + std::wcslen(engine));
        benchmark::RegisterBenchmark(name.c_str(), BM_ScriptLoopQueryValue, engine)->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
