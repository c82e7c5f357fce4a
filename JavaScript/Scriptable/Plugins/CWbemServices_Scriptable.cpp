/*
 * Runs WQL queries for scripts on a connected namespace. ExecQuery wraps the enumerator it gets
 * back in a new script object that shares this object's context.
 */
#include "JavaScript/Scriptable/Plugins/CWbemServices_Scriptable.h"

#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/Scriptable/Plugins/CEnumWbemClassObject_Scriptable.h"

#include <stdexcept>

namespace Corvane::Script {

const std::array<Binding<CWbemServices_Scriptable>, 1> CWbemServices_Scriptable::kBindings = {{
    {L"execQuery", &CWbemServices_Scriptable::ExecQuery},
}};

CWbemServices_Scriptable::CWbemServices_Scriptable(std::shared_ptr<SharedContext> context,
                                                   platform::ComPtr<platform::IWbemServices> services)
    : PluginObjectWrapper(std::move(context), std::span<const Binding<CWbemServices_Scriptable>>(),
                          std::span<const Binding<CWbemServices_Scriptable>>(kBindings)),
      services_(std::move(services)) {}

void CWbemServices_Scriptable::ExecQuery(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
    if (!services_) throw std::runtime_error("Invalid State: Serice object is [null] (CWbemServices_Scriptable::ExecQuery)");
    const std::wstring query = GetStringArgument(argc, argv);
    result.Clear();
    platform::ComPtr<platform::IEnumWbemClassObject> enumerator;
    // Forward-only means the results can be walked once and not rewound. With immediate return the
    // call does not wait for the results, so some query errors show up only while enumerating.
    const platform::HRESULT status = services_->ExecQuery(
        L"WQL", query.c_str(), platform::WBEM_FLAG_FORWARD_ONLY | platform::WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
        enumerator.Put());
    // A failed query does not throw, unlike a failed connection: the result stays empty and the
    // script has to test for that.
    if (status < 0 || !enumerator) return;
    result.object = std::make_shared<CEnumWbemClassObject_Scriptable>(Context(), std::move(enumerator));
    result.type = ScriptVariableType_Object;
}

}  // namespace Corvane::Script
