/*
 * Declares a script-facing object whose methods share one signature, so that a static table can
 * bind each to its script name. The methods keep no state here; they read argv and pass the values
 * on.
 */
#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <array>

namespace Orlix::Analytics {

// "analyticsLogger": the three automation logs. A wrong call only logs; nothing is thrown to the script.
class CAnalyticsLoggingPlugin final : public Corvane::Script::PluginObject {
public:
    explicit CAnalyticsLoggingPlugin(Corvane::Script::IScriptEnvironmentFactory& factory);

    std::wstring GetName() override { return L"AnalyticsLoggingPlugin"; }
    std::wstring GetVersion() override { return L"1"; }

    void WriteToRawTrackLog(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                            Corvane::Script::ScriptVariable* argv);
    void WriteToTransportsLog(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                              Corvane::Script::ScriptVariable* argv);
    void WriteToAutomationErrorLog(Corvane::Script::ScriptVariable& result, std::uint32_t argc,
                                   Corvane::Script::ScriptVariable* argv);

private:
    // A new script method needs a row in this table and a larger count in both the declaration and
    // the definition.
    static const std::array<Corvane::Script::Binding<CAnalyticsLoggingPlugin>, 3> kBindings;
};

}  // namespace Orlix::Analytics
