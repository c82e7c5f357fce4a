// Feeds arbitrary bytes to the script front end and the interpreter: the bytes are parsed as a script and run
// (unsigned) on an engine whose machine root is a private temporary folder and whose REDIRECT never leaves the
// process; the same bytes, as text, also go through the bracket expansion. Beyond "no crash", every expansion must
// end and a parsed script must give one of the defined result codes.
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/Updater.h"
#include "XmlUpdater/tests/Engine/QuietHost.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/text/TextEncoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace XMLUpdater::v3;
using XMLUpdater::v3::testing::QuietLogger;
using XMLUpdater::v3::testing::SilentSender;

// A redirect target is never fetched: the input is the whole world of a run.
class OfflineUpdater : public CUpdater {
public:
    bool Update(const std::wstring&, std::int32_t& exitCode) override {
        exitCode = 0;
        return false;
    }
};

// The private machine root goes when the process ends.
struct FuzzRoot {
    FuzzRoot()
        : path(std::filesystem::temp_directory_path() /
               ("qdx-xml-fuzz-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directories(path);
    }
    ~FuzzRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

OfflineUpdater& Engine() {
    static FuzzRoot fuzzRoot;
    static OfflineUpdater* engine = [] {
        const std::filesystem::path& root = fuzzRoot.path;
        platform::WriteEnvironmentVariable("QDX_MACHINE_ROOT", root.string());
        auto* created = new OfflineUpdater();  // lives for the whole fuzzing process
        if (!created->Initialize(std::make_shared<SilentSender>(), false, std::make_shared<QuietLogger>(), nullptr,
                                 nullptr)) {
            std::abort();
        }
        return created;
    }();
    return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    OfflineUpdater& engine = Engine();
    std::int32_t exitCode = 0;
    const int result = engine.ExecuteUpdateCode(data, size, exitCode);
    if (result < kUpdateSucceeded || result > kUpdateUnreadable || result == kUpdateNotInitialised ||
        result == kUpdateSignatureFailed) {
        std::abort();
    }

    CSubstitutionManager manager;
    manager.SetVariable(L"A", L"[A]");
    manager.SetVariable(L"B", L"[B][B]");
    manager.SetVariable(L"C", L"x");
    std::wstring text = platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    manager.Substitute(text);
    engine.GetSubstitutionManager()->Substitute(text);
    return 0;
}
