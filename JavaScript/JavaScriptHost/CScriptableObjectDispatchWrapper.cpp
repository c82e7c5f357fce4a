/*
 * Lets native code call a method of an engine object by name through IDispatch, with
 * ScriptVariables converted to VARIANTs on the way in and the return value converted back. A call
 * takes two steps: the name is looked up as a DISPID, then that id is invoked. Execute hands calls
 * without arguments to CallDispatchMethod and packs the arguments itself otherwise; it writes
 * `result` only when both steps succeeded.
 */
#include "JavaScript/JavaScriptHost/CScriptableObjectDispatchWrapper.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/JavaScriptHost/ScriptVariableVariantHelpers.h"
#include "platform/com/UniqueVariant.h"

#include <new>
#include <string>
#include <vector>

namespace Corvane::Script {

using namespace platform;

namespace {
constexpr LCID kUserDefaultLocale = 0x400;
}

HRESULT CallDispatchMethod(IDispatch& dispatch, const wchar_t* name, VARIANT* result) {
    // GetIDsOfNames takes pointers to writable text, so the name is copied; a null name is looked
    // up as an empty one.
    std::wstring text(name != nullptr ? name : L"");
    wchar_t* names[] = {text.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = dispatch.GetIDsOfNames(IID{}, names, 1, kUserDefaultLocale, &id);
    if (Failed(hr)) return hr;
    DISPPARAMS none;
    return dispatch.Invoke(id, IID{}, kUserDefaultLocale, DISPATCH_METHOD, &none, result, nullptr, nullptr);
}

CScriptableObjectDispatchWrapper::CScriptableObjectDispatchWrapper(IDispatch* dispatch) noexcept
    : dispatch_(ComPtr<IDispatch>::Share(dispatch)) {}

bool CScriptableObjectDispatchWrapper::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                               ScriptVariable* argv) {
    if (!dispatch_) return false;
    UniqueVariant value;
    if (argc == 0) {
        if (Failed(CallDispatchMethod(*dispatch_.Get(), name, value.Put()))) return false;
        VariantToScriptVariable(value.Get(), result);
        return true;
    }
    std::vector<VARIANT> arguments(argc);
    // IDispatch expects the arguments last first: with argc 3, argv[0] goes to arguments[2] and
    // argv[2] to arguments[0].
    for (std::uint32_t i = 0; i < argc; ++i) ScriptVariableToVariant(argv[i], arguments[argc - 1 - i]);
    std::wstring text(name != nullptr ? name : L"");
    wchar_t* names[] = {text.data()};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = dispatch_->GetIDsOfNames(IID{}, names, 1, kUserDefaultLocale, &id);
    if (Succeeded(hr)) {
        DISPPARAMS params;
        params.rgvarg = arguments.data();
        params.cArgs = argc;
        hr = dispatch_->Invoke(id, IID{}, kUserDefaultLocale, DISPATCH_METHOD, &params, value.Put(), nullptr,
                               nullptr);
    }
    // The vector does not release what its VARIANTs hold, so they are cleared here, also when the
    // lookup or the call failed.
    for (VARIANT& argument : arguments) VariantClear(&argument);
    if (Failed(hr)) {
        CORE_LOG(4, L"Error invoking entryPoint(%ls) on dispatch object: 0x%08x", text.c_str(),
                 static_cast<unsigned>(hr));
        return false;
    }
    VariantToScriptVariable(value.Get(), result);
    return true;
}

}  // namespace Corvane::Script
