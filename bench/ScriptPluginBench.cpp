// "QueryValue" of a REG_SZ value through the registry plug-in, called by name the way a script engine calls it,
// against the same read through CoreTech_mini::CRegKey directly. Both run interleaved in rounds in the same process
// so that load on a shared machine hits both alike. Counters: the median time per read of each side and
// `time_vs_regkey`, our time divided by the direct read's (goal: at most 1.5).
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "JavaScript/Scriptable/Plugins/CRegistryPlugin.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

constexpr int kBatch = 200;

void WriteFixture() {
    CoreTech_mini::CRegKey key;
    key.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Bench\\Plugin", nullptr, 0, platform::KEY_ALL_ACCESS);
    key.SetStringValue(L"Name", L"a value of ordinary length", platform::REG_SZ);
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
        auto start = qdx_bench::Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            ScriptVariable result;
            plugin->Execute(L"QueryValue", result, 1, &name);
            benchmark::DoNotOptimize(result.value.bstrVal);
        }
        ours.push_back(qdx_bench::SecondsSince(start) / kBatch);
        state.PauseTiming();
        start = qdx_bench::Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::wstring text;
            direct.QueryStringValue(L"Name", text);
            benchmark::DoNotOptimize(text.data());
        }
        reference.push_back(qdx_bench::SecondsSince(start) / kBatch);
        state.ResumeTiming();
    }
    const double oursMedian = qdx_bench::Median(ours);
    const double referenceMedian = qdx_bench::Median(reference);
    state.counters["plugin_ns"] = oursMedian * 1e9;
    state.counters["regkey_ns"] = referenceMedian * 1e9;
    state.counters["time_vs_regkey"] = referenceMedian > 0 ? oursMedian / referenceMedian : 0;
}
BENCHMARK(BM_RegistryPluginQueryValue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
