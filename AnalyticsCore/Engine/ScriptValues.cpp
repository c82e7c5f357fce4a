/*
 * Builds script variables from C++ values: each function fills the payload member for its kind and
 * sets the matching type tag, because a reader picks the member by the tag.
 */
#include "AnalyticsCore/Engine/ScriptValues.h"

#include "JavaScript/JavaScriptHost/IScriptableObject.h"

namespace Orlix::Analytics {

using Corvane::Script::ScriptVariable;

ScriptVariable TextValue(const std::wstring& text) {
    ScriptVariable value;
    // The length is passed along, so a NUL inside the text does not cut it short.
    value.value.bstrVal = platform::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    value.type = Corvane::Script::ScriptVariableType_String;
    return value;
}

ScriptVariable FlagValue(bool flag) {
    ScriptVariable value;
    value.value.boolVal = flag;
    value.type = Corvane::Script::ScriptVariableType_Bool;
    return value;
}

ScriptVariable NumberValue(std::int32_t number) {
    ScriptVariable value;
    value.value.intVal = number;
    value.type = Corvane::Script::ScriptVariableType_Int;
    return value;
}

ScriptVariable ObjectValueOf(std::shared_ptr<Corvane::Script::IScriptableObject> object) {
    ScriptVariable value;
    value.object = std::move(object);
    value.type = Corvane::Script::ScriptVariableType_Object;
    return value;
}

}  // namespace Orlix::Analytics
