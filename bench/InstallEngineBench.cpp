// Commands per second of a 1,000-command instruction script run through InstallEngine::InstallFromFile: SETVAR and
// SETPROGRESS commands (COPYFILE joins once the file commands exist), progress delivered to a counting sink. The
// script is signed with a key made for the run and named in the machine setting of a fresh machine root, so each
// run reads the file, checks its signature, parses and executes it as the installer does.
#include "InstallCore/include/InstallEngine/InstallEngine.h"
#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr int kCommands = 1000;

class CountingNotify : public InstallCore::InstallEngineNotify {
public:
    void OnProgress(std::int32_t, std::int32_t) override { ++reports; }
    void OnError(std::int32_t, std::int32_t) override {}
    bool OnErrorRetry(std::int32_t, std::int32_t) override { return false; }
    void OnAppxInstalled(const std::wstring&) override {}
    void OnInstructionError(const std::wstring&, std::int32_t, const InstallCore::InstructionAttributes&,
                            bool) override {}
    std::uint64_t reports = 0;
};

std::string BuildScript() {
    std::string script = "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>";
    for (int i = 0; i < kCommands; ++i) {
        if (i % 2 == 0) {
            script += "<SETVAR Key=\"v" + std::to_string(i % 50) + "\" Value=\"[ARCH]-" + std::to_string(i) + "\"/>";
        } else {
            script += "<SETPROGRESS Type=\"install\" Percent=\"" + std::to_string(i * 100 / kCommands) + "\"/>";
        }
    }
    return script + "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
}

bool NameScriptKey(const scriptsign::ScriptSigner& signer) {
    const std::array<std::uint8_t, 64> point = signer.PublicPoint();
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, XMLUpdater::v3::NSignatureCheck::kScriptKeySettingKey,
                                 0, nullptr, 0, platform::KEY_SET_VALUE, nullptr, &key,
                                 nullptr) != platform::ERROR_SUCCESS) {
        return false;
    }
    const bool stored = platform::RegSetValueEx(key, XMLUpdater::v3::NSignatureCheck::kScriptKeySettingValue, 0,
                                                platform::REG_BINARY, point.data(),
                                                static_cast<platform::DWORD>(point.size())) == platform::ERROR_SUCCESS;
    platform::RegCloseKey(key);
    return stored;
}

void BM_InstallFromFile(benchmark::State& state) {
    platform::testing::TestMachineRoot root;
    scriptsign::ScriptSigner signer;
    std::string error;
    if (!signer.Generate(error) || !NameScriptKey(signer)) {
        state.SkipWithError("no script key");
        return;
    }
    const std::string script = signer.Sign(BuildScript(), error);
    const auto path = root.Path() / "bench.xml";
    std::ofstream(path, std::ios::binary) << script;
    const std::wstring widePath = platform::Utf8ToWide(path.string());

    auto notify = std::make_shared<CountingNotify>();
    InstallCore::InstallEngine engine(notify, nullptr);
    for (auto _ : state) {
        if (!engine.InstallFromFile(widePath, {})) {
            state.SkipWithError("the script failed");
            return;
        }
    }
    benchmark::DoNotOptimize(notify->reports);
    state.counters["commands"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCommands, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InstallFromFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
