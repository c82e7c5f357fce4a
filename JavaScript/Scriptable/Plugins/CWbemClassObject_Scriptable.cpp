/*
 * Lets a script read properties of one WMI object. Get asks the object for a named property and
 * converts the VARIANT into a script value.
 */
#include "JavaScript/Scriptable/Plugins/CWbemClassObject_Scriptable.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <stdexcept>

namespace Corvane::Script {

const std::array<Binding<CWbemClassObject_Scriptable>, 1> CWbemClassObject_Scriptable::kBindings = {{
    {L"get", &CWbemClassObject_Scriptable::Get},
}};

CWbemClassObject_Scriptable::CWbemClassObject_Scriptable(std::shared_ptr<SharedContext> context,
                                                         platform::ComPtr<platform::IWbemClassObject> object)
    : PluginObjectWrapper(std::move(context), std::span<const Binding<CWbemClassObject_Scriptable>>(),
                          std::span<const Binding<CWbemClassObject_Scriptable>>(kBindings)),
      object_(std::move(object)) {}

// A null object throws, but an unknown property only logs and leaves the result empty, so a script
// can probe for names.
void CWbemClassObject_Scriptable::Get(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    if (!object_) throw std::runtime_error("Invalid State: Class object is [null]");
    const std::wstring name = GetStringArgument(argc, argv);
    result.Clear();
    platform::VARIANT value;
    const platform::HRESULT status = object_->Get(name.c_str(), 0, &value, nullptr, nullptr);
    if (status < 0) {
        CORE_LOG(6, L"No such property: '%ls' (0x%08X)", name.c_str(), static_cast<unsigned>(status));
        return;
    }
    // Only strings and 32-bit integers are converted; a property of another type leaves the result
    // empty. A null BSTR becomes an empty string.
    if (value.vt == platform::VT_BSTR) {
        const wchar_t* text = value.bstrVal;
        SetStringResult(result, text != nullptr ? std::wstring(text, platform::SysStringLen(value.bstrVal)) : L"");
    } else if (value.vt == platform::VT_I4) {
        result.value.intVal = value.lVal;
        result.type = ScriptVariableType_Int;
    }
    // Frees what the VARIANT holds. This must come last, because the text is copied out of its
    // BSTR above.
    platform::VariantClear(&value);
}

}  // namespace Corvane::Script
