// "QueryValue" of a REG_SZ value through the registry plug-in against the same read through CoreTech_mini::CRegKey
// directly: once called by name the way a script engine calls it, and once from a script loop on each engine (the
// plug-in made by the factory, as scripts make it). Batches of both sides alternate in the same process, each side
// first every other time, so that load on a shared machine hits both alike; the comparison is of the medians of one
// batch, wall and CPU (goal: at most 1.5x the direct read's time).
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
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <cwchar>
#include <string>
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

constexpr double kGoal = 1 / 1.5;

// One batch of reads of the value straight through the registry: the reference.
void DirectReadBatch(CoreTech_mini::CRegKey& direct) {
    for (int i = 0; i < kBatch; ++i) {
        std::wstring text;
        direct.QueryStringValue(L"Name", text);
        benchmark::DoNotOptimize(text.data());
    }
}

// Runs our batch and the reference's once each, the first of them taking turns with `iteration`, adding each to its
// series; false when our batch failed.
template <class OurBatch>
bool TimeBoth(OurBatch ourBatch, CoreTech_mini::CRegKey& direct, std::size_t iteration, qdx_bench::Series& ours,
              qdx_bench::Series& reference) {
    bool done = false;
    qdx_bench::RunBothInTurn(
        iteration, [&] { done = qdx_bench::TimeInProcess(ours, ourBatch); },
        [&] {
            qdx_bench::TimeInProcess(reference, [&] {
                DirectReadBatch(direct);
                return true;
            });
        });
    return done;
}

void Report(benchmark::State& state, const qdx_bench::Series& ours, const qdx_bench::Series& reference) {
    qdx_bench::ReportComparison(state, ours, reference, kGoal);
    state.counters["ours_ns_per_read"] = ours.WallMs() * 1e6 / kBatch;
    state.counters["ref_ns_per_read"] = reference.WallMs() * 1e6 / kBatch;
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
    const auto ourBatch = [&] {
        for (int i = 0; i < kBatch; ++i) {
            ScriptVariable result;
            plugin->Execute(L"QueryValue", result, 1, &name);
            benchmark::DoNotOptimize(result.value.bstrVal);
        }
        return true;
    };
    qdx_bench::Series ours;
    qdx_bench::Series reference;
    std::size_t iteration = 0;
    for (auto _ : state) TimeBoth(ourBatch, direct, iteration++, ours, reference);
    Report(state, ours, reference);
}
BENCHMARK(BM_RegistryPluginQueryValue)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    const auto ourBatch = [&] { return global && !RunScriptBatch(*global).empty(); };
    // One batch of each first: the engine compiles the loop.
    ourBatch();
    DirectReadBatch(direct);
    qdx_bench::Series ours;
    qdx_bench::Series reference;
    std::size_t iteration = 0;
    for (auto _ : state) {
        if (!TimeBoth(ourBatch, direct, iteration++, ours, reference)) {
            state.SkipWithError("the script loop did not read the value");
            break;
        }
    }
    host->Shutdown();
    Report(state, ours, reference);
}

// The engines scripts run on, by their configuration names.
const bool kScriptLoopsRegistered = [] {
    for (const wchar_t* engine : {L"olddefault", L"jsrt"}) {
        const std::string name = "BM_ScriptLoopQueryValue/" + std::string(engine, engine + std::wcslen(engine));
        benchmark::RegisterBenchmark(name.c_str(), BM_ScriptLoopQueryValue, engine)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
