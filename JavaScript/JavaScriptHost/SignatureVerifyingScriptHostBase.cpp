/*
 * Stands between callers and the engine: with checking on, a script reaches AddScriptUnverified
 * only after its signature verifies, and otherwise the call throws. With checking off, which is
 * the initial state, the text goes straight through.
 */
#include "JavaScript/JavaScriptHost/SignatureVerifyingScriptHostBase.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ScriptSignature.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"
#include "platform/text/Windows1252.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace Corvane::Script {

void SignatureVerifyingScriptHostBase::AddScript(const wchar_t* text, const wchar_t* sourceName) {
    if (verify_) {
        const std::optional<std::string> bytes = platform::WideToWindows1252Strict(text != nullptr ? text : L"");
        // Starts false, so text that can't be converted ends in the same exception as a bad
        // signature.
        bool verified = false;
        if (!bytes) {
            CORE_LOG(4, L"Script %ls has a character outside Windows-1252: its signature cannot be checked",
                     sourceName != nullptr ? sourceName : L"(no source name)");
        } else {
            verified = VerifyScriptSignature(bytes->data(), bytes->size(), nullptr);
        }
        if (!verified)
            throw std::runtime_error("Signature check for script verification failed" + CORVANE_THROWN_FROM());
    }
    AddScriptUnverified(text, sourceName);
}

}  // namespace Corvane::Script
