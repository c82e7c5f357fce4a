/*
 * Converts between VARIANTs and script values in both directions. Strings are duplicated at their
 * full stored length, so embedded NULs survive and each side frees its own copy. Objects are
 * recognised before they are wrapped: a native object by the interface it answers to, an engine
 * object by its wrapper class, which keeps round trips from piling up wrappers.
 */
#include "JavaScript/JavaScriptHost/ScriptVariableVariantHelpers.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CDispWrapper.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/CScriptableObjectDispatchWrapper.h"
#include "platform/com/ComPtr.h"
#include "platform/com/IDispatch.h"

namespace Corvane::Script {

using namespace platform;

void VariantToScriptVariable(const VARIANT& value, ScriptVariable& out) {
    out.Clear();
    switch (value.vt) {
    case VT_EMPTY: return;
    // The 16-bit value widens with its sign, so -5 stays -5.
    case VT_I2:
        out.value.intVal = value.iVal;
        out.type = ScriptVariableType_Int;
        return;
    case VT_I4:
    case VT_INT:
        out.value.intVal = value.lVal;
        out.type = ScriptVariableType_Int;
        return;
    case VT_BSTR:
        out.value.bstrVal = SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal));
        out.type = ScriptVariableType_String;
        return;
    case VT_BOOL:
        // COM's true is -1, not 1, hence the test against zero.
        out.value.boolVal = value.boolVal != 0;
        out.type = ScriptVariableType_Bool;
        return;
    case VT_DISPATCH: {
        out.type = ScriptVariableType_Object;
        // A null dispatch pointer still gives an Object value, but one with neither object nor
        // invoker.
        if (value.pdispVal == nullptr) return;
        ComPtr<IGetScriptOperationInvoker> native;
        // Only a native object's wrapper is expected to answer this query, so success means the
        // original invoker and object can be taken back out.
        if (Succeeded(value.pdispVal->QueryInterface(IID_IGetScriptOperationInvoker, native.PutVoid())) && native) {
            out.invoker = native->GetInvoker();
            if (out.invoker) out.object = out.invoker->GetScriptableObject();
            return;
        }
        // An engine's own object gets a wrapper and, right away, an invoker without a dispatcher.
        out.object = std::make_shared<CScriptableObjectDispatchWrapper>(value.pdispVal);
        out.invoker = std::make_shared<CScriptOperationInvoker>(out.object, nullptr);
        return;
    }
    // Nothing more to set: Clear has already made out empty.
    default: CORE_LOG(2, L"Unknown VariantType: %d", static_cast<int>(value.vt)); return;
    }
}

void ScriptVariableToVariant(ScriptVariable& value, VARIANT& out) {
    // Initialises without freeing, so anything out still held would leak.
    VariantInit(&out);
    switch (value.type) {
    case ScriptVariableType_Empty: return;
    case ScriptVariableType_String:
        out.bstrVal = SysAllocStringLen(value.value.bstrVal, SysStringLen(value.value.bstrVal));
        // A failed allocation yields an empty variant instead of a string type with a null
        // pointer.
        out.vt = out.bstrVal != nullptr ? VT_BSTR : VT_EMPTY;
        return;
    case ScriptVariableType_Bool:
        out.vt = VT_BOOL;
        out.boolVal = value.value.boolVal ? VARIANT_TRUE : VARIANT_FALSE;
        return;
    case ScriptVariableType_Int:
        out.vt = VT_INT;
        out.intVal = value.value.intVal;
        return;
    case ScriptVariableType_Object: {
        out.vt = VT_DISPATCH;
        // A script object that came out of the engine goes back as itself, not as a wrapper around a wrapper.
        if (const auto script = std::dynamic_pointer_cast<CScriptableObjectDispatchWrapper>(value.object)) {
            out.pdispVal = script->Dispatch();
            // out needs a reference of its own, since clearing the variant later releases one.
            out.pdispVal->AddRef();
            return;
        }
        const std::shared_ptr<IScriptOperationInvoker> invoker = value.GetInvoker();
        if (!invoker) return;
        auto* wrapper = new CDispWrapper(invoker);
        // This reference belongs to out and is given back when the caller clears it.
        wrapper->AddRef();
        out.pdispVal = wrapper;
        return;
    }
    default:
        CORE_LOG(2, L"Unknown ScriptVariableType: %d", static_cast<int>(value.type));
        return;
    }
}

}  // namespace Corvane::Script
