// Any bytes as a signed script: once as the Windows-1252 bytes the check reads, once as wide text (4 bytes per
// character) given to a host with the check on. Beyond "no crash": a text the host accepts has a Windows-1252 form
// that verifies, and reaches the engine unchanged.
#include "JavaScript/JavaScriptHost/ScriptSignature.h"
#include "JavaScript/JavaScriptHost/SignatureVerifyingScriptHostBase.h"
#include "platform/testing/FuzzMachineRoot.h"
#include "platform/text/Windows1252.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

class RecordingHost final : public Corvane::Script::SignatureVerifyingScriptHostBase {
public:
    bool Initialize() override { return true; }
    void Shutdown() override {}
    void AddObject(const wchar_t*, Corvane::Script::PluginObjectWrapper&) override {}
    void AddObject(const wchar_t*, std::shared_ptr<Corvane::Script::IScriptableObject>) override {}
    std::shared_ptr<Corvane::Script::IScriptOperationInvoker> GetInvoker() override { return nullptr; }
    std::shared_ptr<Corvane::Script::IScriptOperationDispatcher> GetDispatcher() override { return nullptr; }
    void SetDispatcher(std::shared_ptr<Corvane::Script::IScriptOperationDispatcher>) override {}
    void CollectGarbage(bool) override {}
    void AddScriptUnverified(const wchar_t* text, const wchar_t*) override { added = text; }
    std::wstring added;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    (void)platform::testing::FuzzMachineRoot::Path();
    std::size_t dataLength = 0;
    if (Corvane::Script::VerifyScriptSignature(reinterpret_cast<const char*>(data), size, &dataLength) &&
        dataLength > size)
        std::abort();

    std::wstring wide(size / sizeof(wchar_t), L'\0');
    if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
    RecordingHost host;
    host.SetVerifySignature(true);
    try {
        host.AddScript(wide.c_str(), L"fuzz.js");
    } catch (const std::runtime_error&) {
        if (!host.added.empty()) std::abort();
        return 0;
    }
    // Accepted: the whole text (up to its first NUL, as a C string) has a Windows-1252 form that verifies.
    const std::wstring text(wide.c_str());
    const std::optional<std::string> bytes = platform::WideToWindows1252Strict(text);
    if (!bytes || !Corvane::Script::VerifyScriptSignature(bytes->data(), bytes->size(), nullptr) || host.added != text)
        std::abort();
    return 0;
}
