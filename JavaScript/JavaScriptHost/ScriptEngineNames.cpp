/*
 * Turns an engine name into a factory in two steps: the table gives the name's number, and the
 * switch creates a new factory for that number. The caller owns the result, and nothing is cached
 * between calls.
 */
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"

#include "JavaScript/JavaScriptHost/ActiveScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JS9ScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/ScriptEnvironmentFactory.h"

namespace Corvane::Script {

const std::map<std::wstring, std::uint32_t> ScriptEngineNames = {
    {L"default", 0}, {L"activescript", 1}, {L"olddefault", 2}, {L"jsrt", 3}, {L"legacy", 4},
};

std::unique_ptr<IScriptEnvironmentFactory> CreateScriptEnvironmentFactory(std::uint32_t engineNumber) {
    switch (engineNumber) {
    // Without the JsRT engine "default" is the Active Scripting one.
    case 0:
        // Checked on each call, so number 0 gives the same class as 3 or as 2, depending on
        // whether the module is there.
        if (GetChakraModule() != nullptr) return std::make_unique<JsRTEnvironmentFactory>();
        return std::make_unique<ScriptEnvironmentFactory>();
    case 2: return std::make_unique<ScriptEnvironmentFactory>();
    case 3: return std::make_unique<JsRTEnvironmentFactory>();
    case 1: return std::make_unique<ActiveScriptEnvironmentFactory>();
    case 4: return std::make_unique<JS9ScriptEnvironmentFactory>();
    // A number without a case gives null, so callers must test the result.
    default: return nullptr;
    }
}

}  // namespace Corvane::Script
