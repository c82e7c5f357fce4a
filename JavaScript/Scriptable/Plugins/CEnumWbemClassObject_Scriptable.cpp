/*
 * Lets scripts walk a WMI enumerator through a plug-in object with the methods "reset" and "next".
 * Each successful next fetches one object and returns it in a new wrapper that shares this
 * object's context. The end of the list and a failed fetch look the same to the script, as both
 * give an Empty result, whereas a null enumerator throws.
 */
#include "JavaScript/Scriptable/Plugins/CEnumWbemClassObject_Scriptable.h"

#include "Integration/core_log.h"
#include "JavaScript/Scriptable/Plugins/CWbemClassObject_Scriptable.h"

#include <stdexcept>

namespace Corvane::Script {

const std::array<Binding<CEnumWbemClassObject_Scriptable>, 2> CEnumWbemClassObject_Scriptable::kBindings = {{
    {L"reset", &CEnumWbemClassObject_Scriptable::Reset},
    {L"next", &CEnumWbemClassObject_Scriptable::Next},
}};

CEnumWbemClassObject_Scriptable::CEnumWbemClassObject_Scriptable(
    std::shared_ptr<SharedContext> context, platform::ComPtr<platform::IEnumWbemClassObject> enumerator)
    : PluginObjectWrapper(std::move(context), std::span<const Binding<CEnumWbemClassObject_Scriptable>>(),
                          std::span<const Binding<CEnumWbemClassObject_Scriptable>>(kBindings)),
      enumerator_(std::move(enumerator)) {}

void CEnumWbemClassObject_Scriptable::Reset(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    if (!enumerator_) throw std::runtime_error("Invalid State: Enum object is [null]");
    result.Clear();
    const platform::HRESULT status = enumerator_->Reset();
    // Negative codes are failures. The script then gets Empty instead of true, and the reason goes
    // to the log alone.
    if (status < 0) {
        CORE_LOG(2, L"Iterator Reset Failed (0x%08X)", static_cast<unsigned>(status));
        return;
    }
    returned_ = 0;
    result.value.boolVal = true;
    result.type = ScriptVariableType_Bool;
}

void CEnumWbemClassObject_Scriptable::Next(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    if (!enumerator_) throw std::runtime_error("Invalid State: Enum object is [null]");
    result.Clear();
    platform::IWbemClassObject* object = nullptr;
    // Asks for one object and waits without a time limit. At the end of the list WMI returns a
    // non-negative code with a count of 0, so the status alone cannot tell whether an object
    // arrived.
    const platform::HRESULT status = enumerator_->Next(platform::WBEM_INFINITE, 1, &object, &returned_);
    // Attach takes over the reference that Next already added, so it is released on every path out
    // of here.
    auto held = platform::ComPtr<platform::IWbemClassObject>::Attach(returned_ == 1 ? object : nullptr);
    if (status < 0 || !held) return;
    result.object = std::make_shared<CWbemClassObject_Scriptable>(Context(), std::move(held));
    result.type = ScriptVariableType_Object;
}

}  // namespace Corvane::Script
