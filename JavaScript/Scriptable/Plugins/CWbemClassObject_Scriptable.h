/*
 * Declares the script wrapper that keeps one WMI object and serves property reads from it.
 */
#pragma once

#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"
#include "platform/com/ComPtr.h"
#include "platform/wmi/Wbem.h"

#include <array>

namespace Corvane::Script {

// One query result: "get" reads a property.
class CWbemClassObject_Scriptable final : public PluginObjectWrapper {
public:
    CWbemClassObject_Scriptable(std::shared_ptr<SharedContext> context, platform::ComPtr<platform::IWbemClassObject> object);

    void Get(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);

private:
    static const std::array<Binding<CWbemClassObject_Scriptable>, 1> kBindings;
    // Taken over from the creator and held as long as the wrapper lives. Get throws when it is
    // null.
    platform::ComPtr<platform::IWbemClassObject> object_;
};

}  // namespace Corvane::Script
