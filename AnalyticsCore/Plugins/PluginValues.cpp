/*
 * Converts between script variables and plain C++ values, with the type tag deciding whether the
 * stored value may be read.
 */
#include "AnalyticsCore/Plugins/PluginValues.h"

namespace Orlix::Analytics {

void SetBoolResult(Corvane::Script::ScriptVariable& result, bool value) {
    result.Clear();
    result.type = Corvane::Script::ScriptVariableType_Bool;
    result.value.boolVal = value;
}

std::wstring StringOf(const Corvane::Script::ScriptVariable& value) {
    // A value of another type also gives empty text, so callers can't tell it from an empty
    // string.
    if (value.type != Corvane::Script::ScriptVariableType_String || value.value.bstrVal == nullptr) return {};
    // The length comes from the BSTR itself, so text with embedded null characters is copied
    // whole.
    return std::wstring(value.value.bstrVal, platform::SysStringLen(value.value.bstrVal));
}

}  // namespace Orlix::Analytics
