/*
 * Declares the script wrapper that keeps one WMI connection and starts queries on it.
 */
#pragma once

#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"
#include "platform/com/ComPtr.h"
#include "platform/wmi/Wbem.h"

#include <array>

namespace Corvane::Script {

// A connected namespace: "execQuery" runs a WQL query.
class CWbemServices_Scriptable final : public PluginObjectWrapper {
public:
    CWbemServices_Scriptable(std::shared_ptr<SharedContext> context, platform::ComPtr<platform::IWbemServices> services);

    void ExecQuery(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CWbemServices_Scriptable>, 1> kBindings;
    // Taken over from the creator and held as long as the wrapper lives. ExecQuery throws when it
    // is null.
    platform::ComPtr<platform::IWbemServices> services_;
};

}  // namespace Corvane::Script
