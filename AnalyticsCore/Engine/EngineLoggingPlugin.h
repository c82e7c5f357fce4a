#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <array>
#include <memory>

namespace Corvane::Script {
class CLoggingPlugin;
}  // namespace Corvane::Script

namespace Orlix::Analytics {

// The engine's "logging" plug-in: the script host's logging plug-in, except that console lines go to the log only.
// The engine runs inside programs whose standard output is the user's console (install's progress lines), which
// the scripts' debug lines must neither fill nor, through a closed pipe, bring down.
class EngineLoggingPlugin final : public Corvane::Script::PluginObject {
public:
    explicit EngineLoggingPlugin(Corvane::Script::IScriptEnvironmentFactory& factory);
    ~EngineLoggingPlugin() override;

    std::wstring GetName() override { return L"logging"; }
    std::wstring GetVersion() override { return L"1"; }

    void WriteToConsole(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                        Corvane::Script::ScriptVariable* argv);
    // The host plug-in's own methods.
    void LogMessage(Corvane::Script::ScriptVariable& result, std::uint32_t argc, Corvane::Script::ScriptVariable* argv);
    void WriteToTrace(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                      Corvane::Script::ScriptVariable* argv);
    void WriteToSyslog(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                       Corvane::Script::ScriptVariable* argv);

private:
    void Forward(const wchar_t* name, Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                 Corvane::Script::ScriptVariable* argv);

    static const std::array<Corvane::Script::Binding<EngineLoggingPlugin>, 4> kBindings;
    std::shared_ptr<Corvane::Script::CLoggingPlugin> plugin_;
};

}  // namespace Orlix::Analytics
