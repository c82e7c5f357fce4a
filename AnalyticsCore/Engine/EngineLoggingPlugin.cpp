#include "AnalyticsCore/Engine/EngineLoggingPlugin.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/Scriptable/Plugins/CLoggingPlugin.h"

#include <string>

namespace Orlix::Analytics {

EngineLoggingPlugin::EngineLoggingPlugin(Corvane::Script::IScriptEnvironmentFactory& factory)
    : plugin_(std::make_shared<Corvane::Script::CLoggingPlugin>(factory)) {}

EngineLoggingPlugin::~EngineLoggingPlugin() = default;

bool EngineLoggingPlugin::Execute(const wchar_t* name, Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                                  Corvane::Script::ScriptVariable* argv) {
    // A well-formed console line is logged here; anything else gets the plug-in's own checks and errors.
    if (name != nullptr && std::wstring(name) == L"WriteToConsole" && argc == 1 &&
        argv[0].type == Corvane::Script::ScriptVariableType_String) {
        const wchar_t* text = argv[0].value.bstrVal != nullptr ? argv[0].value.bstrVal : L"";
        CORE_LOG(6, L"%ls", (L"[console] " + std::wstring(text) + L"\n").c_str());
        result.Clear();
        return true;
    }
    return plugin_->Execute(name, result, argc, argv);
}

}  // namespace Orlix::Analytics
