/*
 * Lets scripts write text to the console and to the local syslog. kBindings ties each script name
 * to a method, and the methods check their arguments against a signature table before they use
 * argv. Console text goes to the console as it is and then to the core log through LogConsoleLine,
 * while syslog text goes to logger_, which picks the severity prefix and sends it. These calls
 * hand no value back, so result is left cleared.
 */
#include "JavaScript/Scriptable/Plugins/CLoggingPlugin.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "platform/console/ConsoleLineWriter.h"

#include <string>

namespace Corvane::Script {

namespace {

// Reads bstrVal without looking at the variable's type, so call it only after CheckArguments has
// matched a string there. The length comes from SysStringLen, so text after an embedded null is
// kept.
std::wstring TextOf(const ScriptVariable& value) {
    if (value.value.bstrVal == nullptr) return {};
    return std::wstring(value.value.bstrVal, platform::SysStringLen(value.value.bstrVal));
}

}  // namespace

void LogConsoleLine(std::wstring_view text) {
    // The log call hides a URL's user information in the line.
    CORE_LOG(6, L"%ls", (L"[console] " + std::wstring(text) + L"\n").c_str());
}

const std::array<Binding<CLoggingPlugin>, 4> CLoggingPlugin::kBindings = {{
    {L"LogMessage", &CLoggingPlugin::LogMessage},
    {L"WriteToTrace", &CLoggingPlugin::WriteToTrace},
    {L"WriteToConsole", &CLoggingPlugin::WriteToConsole},
    {L"WriteToSyslog", &CLoggingPlugin::WriteToSyslog},
}};

CLoggingPlugin::CLoggingPlugin(IScriptEnvironmentFactory& factory)
    : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CLoggingPlugin>>(kBindings)) {}

void CLoggingPlugin::LogMessage(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgInt, kArgString, kArgInt, kArgString, kArgString};
    CheckArguments(kTable, argc, argv);
    result.Clear();
}

void CLoggingPlugin::WriteToTrace(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString};
    CheckArguments(kTable, argc, argv);
    result.Clear();
}

void CLoggingPlugin::WriteToConsole(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    const std::wstring text = TextOf(argv[0]);
    platform::ConsoleLineWriter::WriteLine(std::wstring_view(text));
    LogConsoleLine(text);
}

void CLoggingPlugin::WriteToSyslog(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    static constexpr std::uint32_t kTable[] = {kArgString, kArgString};
    CheckArguments(kTable, argc, argv);
    result.Clear();
    // The first argument names the severity, the second is the text. The script is not told about
    // an unknown severity: the logger drops the text and sends an error message in its place.
    logger_.Log(TextOf(argv[0]), TextOf(argv[1]));
}

}  // namespace Corvane::Script
