#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/Scriptable/Plugins/CSysLogger.h"

#include <array>
#include <string_view>

namespace Corvane::Script {

// Logs a script's console line at level 6 as "[console] " and the text, the user information of every URL in the
// text hidden: a log others may read gets no password a script put in a URL.
void LogConsoleLine(std::wstring_view text);

// The "logging" plug-in: console lines and local syslog messages for scripts.
class CLoggingPlugin final : public PluginObject {
public:
    explicit CLoggingPlugin(IScriptEnvironmentFactory& factory);

    std::wstring GetName() override { return L"logging"; }
    std::wstring GetVersion() override { return L"1"; }

    void LogMessage(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void WriteToTrace(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void WriteToConsole(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void WriteToSyslog(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CLoggingPlugin>, 4> kBindings;
    CSysLogger logger_;
};

}  // namespace Corvane::Script
