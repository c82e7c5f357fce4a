// Commands per second of a 10,000-command instruction script: one run with SETVAR commands (the engine's own
// overhead: parse, table building, expansion), one with REGISTRY commands (plus the registry store). Both run
// unsigned in memory on a fresh machine root; the counter "commands" is reported as a rate.
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/Engine/QuietHost.h"
#include "platform/testing/TestMachineRoot.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace XMLUpdater::v3;
using XMLUpdater::v3::testing::QuietLogger;
using XMLUpdater::v3::testing::SilentSender;

// Builds one instruction script as text and times a whole engine run over it per benchmark
// iteration. Each benchmark hands its command writer to BuildScript, which calls it once per index
// and wraps the results in a single UPDATE. RunScript then feeds that text to one engine, set up
// once before the timed loop, so engine state and the machine root carry over between iterations.
constexpr int kCommands = 10000;

// The writer returns a reference to the shared buffer, which its next call overwrites, so each
// command is appended at once.
std::string BuildScript(const std::string& (*command)(int index, std::string& buffer)) {
    std::string script = "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>";
    std::string buffer;
    for (int i = 0; i < kCommands; ++i) script += command(i, buffer);
    return script + "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
}

// Index 257 gives Key v57 and Value [plat]-257: keys repeat every 100 commands, while the values
// differ.
const std::string& SetVarCommand(int index, std::string& buffer) {
    buffer = "<SETVAR Key=\"v" + std::to_string(index % 100) + "\" Value=\"[plat]-" + std::to_string(index) + "\"/>";
    return buffer;
}

const std::string& RegistryCommand(int index, std::string& buffer) {
    buffer = "<REGISTRY Key=\"SOFTWARE\\Bench\\Xml\" Name=\"n" + std::to_string(index % 100) +
             "\" Type=\"DWORD\" Value=\"" + std::to_string(index) + "\"/>";
    return buffer;
}

void RunScript(benchmark::State& state, const std::string& script) {
    // Declared before the engine, so it is destroyed after it.
    platform::testing::TestMachineRoot root;
    CUpdater engine;
    if (!engine.Initialize(std::make_shared<SilentSender>(), false, std::make_shared<QuietLogger>(), nullptr,
                           nullptr)) {
        state.SkipWithError("the engine did not initialise");
        return;
    }
    for (auto _ : state) {
        std::int32_t exitCode = 0;
        const int result = engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()),
                                                    script.size(), exitCode);
        if (result != kUpdateSucceeded) {
            state.SkipWithError("the script failed");
            return;
        }
    }
    // Five iterations make 50,000 commands, which kIsRate divides by the measured time.
    state.counters["commands"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCommands, benchmark::Counter::kIsRate);
}

void BM_SetVarScript(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count.
    static const std::string script = BuildScript(&SetVarCommand);
    RunScript(state, script);
}
BENCHMARK(BM_SetVarScript)->Unit(benchmark::kMillisecond);

void BM_RegistryScript(benchmark::State& state) {
    static const std::string script = BuildScript(&RegistryCommand);
    RunScript(state, script);
}
BENCHMARK(BM_RegistryScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
