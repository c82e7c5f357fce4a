/*
 * Gives every plug-in its three common script methods, each of which ignores its arguments and
 * returns a text through SetStringResult. The binding table joins the script names to the methods
 * and is handed to the base class.
 */
#include "JavaScript/JavaScriptHost/PluginObject.h"

#include <new>

namespace Corvane::Script {

const std::array<Binding<PluginObject>, 3> PluginObject::kCommonBindings = {{
    {L"GetName", &PluginObject::ScriptGetName},
    {L"GetVersion", &PluginObject::ScriptGetVersion},
    {L"GetLastErrorMessage", &PluginObject::ScriptGetLastErrorMessage},
}};

PluginObject::~PluginObject() = default;

void SetStringResult(ScriptVariable& result, const std::wstring& text) {
    result.Clear();
    // Copied by size, so embedded NULs are kept; if this fails, the result has already been
    // cleared and stays empty.
    platform::BSTR copy = platform::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    if (copy == nullptr) throw std::bad_alloc();
    result.value.bstrVal = copy;
    result.type = ScriptVariableType_String;
}

void PluginObject::ScriptGetName(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    SetStringResult(result, GetName());
}

void PluginObject::ScriptGetVersion(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    SetStringResult(result, GetVersion());
}

void PluginObject::ScriptGetLastErrorMessage(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
    SetStringResult(result, impl_->GetLastErrorMessage());
}

}  // namespace Corvane::Script
