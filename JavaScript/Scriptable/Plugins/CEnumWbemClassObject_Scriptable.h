#pragma once

#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"
#include "platform/com/ComPtr.h"
#include "platform/wmi/Wbem.h"

#include <array>

namespace Corvane::Script {

// The results of one query: "next" gives them one at a time; "reset" fails on these forward-only enumerators.
class CEnumWbemClassObject_Scriptable final : public PluginObjectWrapper {
public:
    CEnumWbemClassObject_Scriptable(std::shared_ptr<SharedContext> context,
                                    platform::ComPtr<platform::IEnumWbemClassObject> enumerator);

    void Reset(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
    void Next(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CEnumWbemClassObject_Scriptable>, 2> kBindings;
    platform::ComPtr<platform::IEnumWbemClassObject> enumerator_;
    std::uint32_t returned_ = 0;
};

}  // namespace Corvane::Script
