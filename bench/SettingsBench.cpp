// Typed setting reads through the setting manager: the flow and the page bridge read settings on every step and
// every page request. A plain hash-map lookup of the same key is measured beside the top-layer read as the reference
// (a floor: no lower-casing, copy or lock, so there is no goal), in alternating batches.
#include "InstallCore/src/DataModel/SettingManager.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"

#include "bench/BenchBatches.h"

#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <unordered_map>

namespace {

constexpr int kOverlays = 4;

// A manager as it looks after start-up: command-line values in the top layer, a few configuration overlays.
class LoadedSettings {
public:
    LoadedSettings() {
        parser_.Initialize();
        manager_.Initialize();
        for (int i = 0; i < kOverlays; ++i) {
            std::ostringstream text;
            text << "[Installer]\n";
            for (int k = 0; k < 40; ++k) text << "Key" << k << "=value" << k << "\n";
            text << "[Overlay" << i << "]\nNumber=" << i << "\n";
            if (i == 0) text << "[Product]\nName=Oldest overlay\n";
            std::istringstream stream(text.str());
            manager_.AddOverlayFromStream(L"config" + std::to_wstring(i), stream);
        }
        manager_.SetBool("Installer.SilentMode.Flag", true);
        manager_.SetInt("Installer.SilentMode", 1);
    }
    InstallCore::SettingManager& Manager() { return manager_; }

private:
    InstallCore::SettingParser parser_;
    InstallCore::SettingManager manager_{parser_};
};

LoadedSettings& Shared() {
    static LoadedSettings settings;
    return settings;
}

void BM_GetBoolSettingTopLayer(benchmark::State& state) {
    const InstallCore::SettingManager& manager = Shared().Manager();
    const std::string key = "Installer.SilentMode.Flag";
    for (auto _ : state) benchmark::DoNotOptimize(Installer::GetBoolSetting(manager, key));
}
BENCHMARK(BM_GetBoolSettingTopLayer)->ThreadRange(1, 4);

void BM_GetStringOldestOverlay(benchmark::State& state) {
    const InstallCore::SettingManager& manager = Shared().Manager();
    const std::string key = "Product.Name";
    for (auto _ : state) benchmark::DoNotOptimize(Installer::GetStringSetting(manager, key));
}
BENCHMARK(BM_GetStringOldestOverlay)->ThreadRange(1, 4);

void BM_GetIntMissThroughEveryLayer(benchmark::State& state) {
    const InstallCore::SettingManager& manager = Shared().Manager();
    const std::string key = "Installer.NotThere";
    for (auto _ : state) {
        int value = 0;
        benchmark::DoNotOptimize(manager.GetInt(key, value));
    }
}
BENCHMARK(BM_GetIntMissThroughEveryLayer);

void BM_SetIntTopLayer(benchmark::State& state) {
    InstallCore::SettingManager& manager = Shared().Manager();
    const std::string key = "Performance.StepMilliseconds";
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(manager.SetInt(key, ++value));
}
BENCHMARK(BM_SetIntTopLayer);

// Against the reference: one lookup of an already lower-cased key in a plain hash map, no copy and no lock.
void BM_GetBoolSettingAgainstHashMapLookup(benchmark::State& state) {
    const InstallCore::SettingManager& manager = Shared().Manager();
    const std::string key = "Installer.SilentMode.Flag";
    std::unordered_map<std::string, bool> map;
    for (int k = 0; k < 40; ++k) map.emplace("installer.key" + std::to_string(k), true);
    map.emplace("installer.silentmode.flag", true);
    const std::string lowered = "installer.silentmode.flag";
    qdx_bench::CompareBatches(
        state, 20000, [&] { benchmark::DoNotOptimize(Installer::GetBoolSetting(manager, key)); },
        [&] { benchmark::DoNotOptimize(map.find(lowered)); }, 0);
}
BENCHMARK(BM_GetBoolSettingAgainstHashMapLookup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(101);

}  // namespace

BENCHMARK_MAIN();
