/*
 * Gives scripts four logging methods. Three are passed on by name, through Forward, to an inner
 * logging plug-in that the constructor creates and this object holds for its whole life;
 * WriteToConsole is answered here and goes to the log. A call the inner plug-in reports as failed
 * leaves as a C++ exception carrying that plug-in's last error text.
 */
#include "AnalyticsCore/Engine/EngineLoggingPlugin.h"

#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/SharedContext.h"
#include "JavaScript/Scriptable/Plugins/CLoggingPlugin.h"
#include "platform/text/TextEncoding.h"

#include <stdexcept>
#include <string>

namespace Orlix::Analytics {

using Corvane::Script::ScriptVariable;

const std::array<Corvane::Script::Binding<EngineLoggingPlugin>, 4> EngineLoggingPlugin::kBindings = {{
    {L"LogMessage", &EngineLoggingPlugin::LogMessage},
    {L"WriteToTrace", &EngineLoggingPlugin::WriteToTrace},
    {L"WriteToConsole", &EngineLoggingPlugin::WriteToConsole},
    {L"WriteToSyslog", &EngineLoggingPlugin::WriteToSyslog},
}};

// The base gets a view of kBindings, not an array of its own; the table's static storage keeps
// that view valid for as long as the base holds it.
EngineLoggingPlugin::EngineLoggingPlugin(Corvane::Script::IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<Corvane::Script::SharedContext>(factory),
                   std::span<const Corvane::Script::Binding<EngineLoggingPlugin>>(kBindings)),
      plugin_(std::make_shared<Corvane::Script::CLoggingPlugin>(factory)) {}

EngineLoggingPlugin::~EngineLoggingPlugin() = default;

void EngineLoggingPlugin::WriteToConsole(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {Corvane::Script::kArgString};
    // One string is expected, and the check has to come first because argv[0] is read below
    // without looking at argc.
    Corvane::Script::CheckArguments(kTable, argc, argv);
    result.Clear();
    const wchar_t* text = argv[0].value.bstrVal != nullptr ? argv[0].value.bstrVal : L"";
    Corvane::Script::LogConsoleLine(text);
}

void EngineLoggingPlugin::Forward(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                  ScriptVariable* argv) {
    // A false return carries no reason, so a second call asks for the message; a null string there
    // becomes an empty exception text.
    if (!plugin_->Execute(name, result, argc, argv)) {
        ScriptVariable message;
        plugin_->Execute(L"GetLastErrorMessage", message, 0, nullptr);
        throw std::runtime_error(platform::WideToUtf8(message.value.bstrVal != nullptr ? message.value.bstrVal : L""));
    }
}

void EngineLoggingPlugin::LogMessage(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    Forward(L"LogMessage", result, argc, argv);
}

void EngineLoggingPlugin::WriteToTrace(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    Forward(L"WriteToTrace", result, argc, argv);
}

void EngineLoggingPlugin::WriteToSyslog(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    Forward(L"WriteToSyslog", result, argc, argv);
}

}  // namespace Orlix::Analytics
