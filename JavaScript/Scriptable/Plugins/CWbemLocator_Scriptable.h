#pragma once

#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "platform/com/ComPtr.h"
#include "platform/wmi/Wbem.h"

#include <array>

namespace Corvane::Script {

// The "wmi" plug-in: "connectServer" opens a namespace of the machine's management data.
class CWbemLocator_Scriptable final : public PluginObject {
public:
    explicit CWbemLocator_Scriptable(IScriptEnvironmentFactory& factory);

    std::wstring GetName() override { return L"wmi"; }
    std::wstring GetVersion() override { return L"3"; }

    void ConnectServer(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CWbemLocator_Scriptable>, 1> kBindings;
    platform::ComPtr<platform::IWbemLocator> locator_;
};

}  // namespace Corvane::Script
