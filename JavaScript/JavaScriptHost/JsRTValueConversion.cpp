/*
 * Translates values between ScriptVariable and the engine, one pair of functions for each
 * direction: simple values are handled by type, and objects go on to the object functions. A bound
 * native object survives the round trip, because its script object carries the address of a
 * shared_ptr to it as external data. Script objects without such data travel as a holder together
 * with an invoker. The current context must be the host's throughout, and engine values returned
 * without a reference are for immediate use only.
 */
#include "JavaScript/JavaScriptHost/JsRTValueConversion.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/JsObjectHolder.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTScriptableObjectInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptableObjectHolder.h"
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>

namespace Corvane::Script {
namespace {

std::string Failure(const char* what, JsErrorCode code) { return std::string(what) + JsErrorCodeText(code); }

}  // namespace

ScriptVariable JsValueToScriptVariable(JsValueRef value, JsRTScriptHost* host) {
    ScriptVariable variable;
    // Numbers, the most common arguments, are converted without asking the type first.
    int number = 0;
    // The call fails for anything that is no number, which then takes the slower path below.
    // Fractions are cut and large values wrap: 3.7 gives 3, and 4294967297 gives 1.
    if (JsNumberToInt(value, &number) == JsNoError) {
        variable.value.intVal = number;
        variable.type = ScriptVariableType_Int;
        return variable;
    }
    JsValueType type = JsUndefined;
    JsErrorCode code = JsGetValueType(value, &type);
    if (code != JsNoError) {
        CORE_LOG(4, L"Unable to get type of value: %ls", GetJsErrorDescription(code));
        return variable;
    }
    switch (type) {
        case JsNumber: {
            int number = 0;
            code = JsNumberToInt(value, &number);
            if (code != JsNoError) {
                throw std::runtime_error(Failure("Failed to convert JavaScript number to int: : ", code) +
                                         CORVANE_THROWN_FROM());
            }
            variable.value.intVal = number;
            variable.type = ScriptVariableType_Int;
            break;
        }
        case JsString: {
            const wchar_t* text = nullptr;
            std::size_t length = 0;
            // The pointer stays the engine's property, so the characters are copied below. For
            // "ab", a NUL and "cd" the length is 5, but wcsnlen stops at 2 and only "ab" is kept.
            code = JsStringToPointer(value, &text, &length);
            if (code != JsNoError) {
                throw std::runtime_error(Failure("Failed to convert JavaScript string to wchar_t*: : ", code) +
                                         CORVANE_THROWN_FROM());
            }
            // A system string made from the characters up to the first NUL.
            variable.value.bstrVal = platform::SysAllocStringLen(text, static_cast<std::uint32_t>(wcsnlen(text, length)));
            if (variable.value.bstrVal == nullptr) throw std::bad_alloc();
            // Set only after the allocation is known to have worked, so a variable is never marked
            // as a string without one.
            variable.type = ScriptVariableType_String;
            break;
        }
        case JsBoolean: {
            bool flag = false;
            code = JsBooleanToBool(value, &flag);
            if (code != JsNoError) {
                throw std::runtime_error(Failure("Failed to convert JavaScript boolean to bool: : ", code) +
                                         CORVANE_THROWN_FROM());
            }
            variable.value.boolVal = flag;
            variable.type = ScriptVariableType_Bool;
            break;
        }
        case JsObject: return JsObjectToScriptVariable(value, host);
        // Undefined and null end here and stay empty, as do functions, arrays and errors, which
        // have types of their own.
        default: break;
    }
    return variable;
}

ScriptVariable JsObjectToScriptVariable(JsValueRef value, JsRTScriptHost* host) {
    ScriptVariable variable;
    void* data = nullptr;
    // Fails for ordinary script objects and gives null data for an external object that is not
    // bound yet; both are then handled as plain script objects.
    const JsErrorCode code = JsGetExternalData(value, &data);
    if (code == JsNoError && data != nullptr) {
        // The cast relies on external data being the address of a shared_ptr of exactly this type,
        // as PluginJsObjectWrapper::Bind stores it. Copying it makes the variable a co-owner of
        // the native object.
        variable.object = *static_cast<std::shared_ptr<ScriptableOperationObject>*>(data);
        variable.type = ScriptVariableType_Object;
        return variable;
    }
    if (host == nullptr) {
        throw std::runtime_error(
            Failure("Failed to get external data from JavaScript object (object not a ScriptableObject or "
                    "ScriptOperationInvoker): : ",
                    code) +
            CORVANE_THROWN_FROM());
    }
    variable.object = std::make_shared<JsObjectHolder>(host, value);
    // The invoker's inner object takes its own engine reference on the value, so the function
    // stays callable after this context is left.
    variable.invoker = std::make_shared<CScriptOperationInvoker>(
        std::make_shared<JsRTScriptableObjectInvoker>(host, value), host->GetDispatcher());
    variable.type = ScriptVariableType_Object;
    return variable;
}

JsValueRef ScriptVariableToJsValue(const ScriptVariable& variable, JsRTScriptHost* host, bool addReference) {
    JsValueRef value = nullptr;
    JsErrorCode code = JsNoError;
    switch (variable.type) {
        case ScriptVariableType_String: {
            const platform::BSTR text = variable.value.bstrVal;
            // A null string has length 0 and becomes the empty script string. The stored length is
            // used, so embedded NULs survive in this direction.
            code = JsPointerToString(text != nullptr ? text : L"", platform::SysStringLen(text), &value);
            if (code != JsNoError) {
                throw std::runtime_error(Failure("Failed to convert wchar_t* to JavaScript string: : ", code) +
                                         CORVANE_THROWN_FROM());
            }
            break;
        }
        case ScriptVariableType_Bool:
            code = JsBoolToBoolean(variable.value.boolVal, &value);
            if (code != JsNoError) {
                throw std::runtime_error(Failure("Failed to convert bool to JavaScript boolean: : ", code) +
                                         CORVANE_THROWN_FROM());
            }
            break;
        case ScriptVariableType_Int:
            code = JsIntToNumber(variable.value.intVal, &value);
            if (code != JsNoError) {
                throw std::runtime_error(Failure("Failed to convert int to JavaScript number: : ", code) +
                                         CORVANE_THROWN_FROM());
            }
            break;
        case ScriptVariableType_Object: value = ScriptObjectToJsValue(host, variable); break;
        // A null reference, not the script value undefined; JsRTScriptableObjectInvoker::Execute
        // counts on this when it skips nulls on release.
        default: return nullptr;
    }
    // Wanted by callers that keep the value in heap memory, where the collector would not see it.
    // Each such value needs one JsRelease later.
    if (addReference && value != nullptr) {
        code = JsAddRef(value, nullptr);
        if (code != JsNoError) {
            throw std::runtime_error(Failure("Failed to AddRef to Jsobject JavaScript reference: : ", code) +
                                     CORVANE_THROWN_FROM());
        }
    }
    return value;
}

// Picks one of three sources: the object's own script object for native operation objects, script
// null when there is no object or no host, and a new holder for other objects.
JsValueRef ScriptObjectToJsValue(JsRTScriptHost* host, const ScriptVariable& variable) {
    JsValueRef value = nullptr;
    if (auto* operationObject = dynamic_cast<ScriptableOperationObject*>(variable.object.get())) {
        // Binding first attaches the native object, which is how JsObjectToScriptVariable finds it
        // again when script hands the value back.
        operationObject->EnsureBound();
        value = operationObject->Impl()->GetJsValue();
    } else if (host == nullptr || !variable.object) {
        if (JsGetNullValue(&value) != JsNoError) value = nullptr;
    } else {
        auto holder = std::make_shared<ScriptableObjectHolder>(host);
        holder->EnsureBound();
        value = holder->Impl()->GetJsValue();
    }
    // No engine call supplies an error code for this case, so a fixed one fills the message.
    if (value == nullptr) {
        throw std::runtime_error(std::string("Failed to get JsObject from plugin Object : ") +
                                 JsErrorCodeText(JsErrorArgumentNotObject) + CORVANE_THROWN_FROM());
    }
    return value;
}

}  // namespace Corvane::Script
