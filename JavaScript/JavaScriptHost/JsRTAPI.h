/*
 * Gives the script host engine functions that are called like ordinary ones but found by name at
 * run time. The list QDX_JSRT_ENTRIES is the single source for each engine entry's declaration,
 * stub and definition. A call goes through JsRTEntry to the pointer it holds: at first the stub,
 * which finds the export, calls Bind and forwards the arguments, and then the engine itself.
 * GetCurrentThreadStackLimits stands outside the list because it returns void and comes from the
 * kernel module. The atomic pointer in an entry is the state that threads share.
 */
#pragma once

#include "JavaScript/JavaScriptHost/JsErrorCode.h"
#include "platform/script_engines/JsRT.h"
#include "platform/script_engines/JsRTEngine.h"

#include <atomic>
#include <cstddef>

// The JsRT engine API as the script host calls it: one entry per function, bound to the engine module's export of
// its name on its first call. An entry whose export is missing answers JsErrorFatal and looks again next time.
namespace Corvane::Script {

using JsContextRef = platform::JsContextRef;
using JsFinalizeCallback = platform::JsFinalizeCallback;
using JsNativeFunction = platform::JsNativeFunction;
using JsObjectBeforeCollectCallback = platform::JsObjectBeforeCollectCallback;
using JsPropertyIdRef = platform::JsPropertyIdRef;
using JsRef = platform::JsRef;
using JsRuntimeAttributes = platform::JsRuntimeAttributes;
using JsRuntimeHandle = platform::JsRuntimeHandle;
using JsSourceContext = platform::JsSourceContext;
using JsThreadServiceCallback = platform::JsThreadServiceCallback;
using JsValueRef = platform::JsValueRef;
using JsValueType = platform::JsValueType;
using enum platform::JsValueType;
using ULONG_PTR = platform::jsrt::ULONG_PTR;

// The engine module, loaded on the first call only; null when the engine library cannot be loaded.
const platform::jsrt::EngineModule* GetChakraModule() noexcept;
// Used to look up GetCurrentThreadStackLimits. The answer of the first load is kept, null
// included, so a failed load is not tried again.
const platform::jsrt::EngineModule* GetKernel32Module() noexcept;

// One pointer-sized entry: its stub until bound, the engine's function afterwards.
template <typename Function>
class JsRTEntry {
public:
    using Pointer = Function*;
    // The stub must not be null, because a call jumps through the pointer without a test.
    // constexpr lets the entries be constant-initialised, so an entry already holds its stub
    // before a run-time static initialiser can call it.
    constexpr explicit JsRTEntry(Pointer stub) noexcept : pointer_(stub) {}
    // The argument types are deduced here and converted to the parameter types only at the inner
    // call. A nullptr converts to a pointer parameter, but a literal 0 arrives as an int and no
    // longer counts as a null pointer, so that call does not compile. Arguments are taken by
    // value; results come back through pointers, as with the value parameter of JsGetProperty.
    template <typename... Arguments>
    auto operator()(Arguments... arguments) const {
        // The acquire load pairs with the store in Bind. A thread that reads during binding gets
        // either the stub or the engine's function, and both carry out the call. The return type
        // follows the pointer: JsErrorCode for the listed functions, void for
        // GetCurrentThreadStackLimits.
        return pointer_.load(std::memory_order_acquire)(arguments...);
    }
    // Two threads making the first call together may both run the stub and bind. Each stores the
    // address found for the same export name, so their order does not matter and no lock is
    // needed.
    void Bind(Pointer function) noexcept { pointer_.store(function, std::memory_order_release); }

private:
    // Replaced once a stub finds its export; a stub that finds none leaves it alone, which is what
    // makes the next call search again. The atomic also makes an entry non-copyable, so use
    // entries by name or by reference.
    std::atomic<Pointer> pointer_;
};

// name, parameters, arguments
#define QDX_JSRT_ENTRIES(X)                                                                                        \
    X(JsCreateRuntime, (JsRuntimeAttributes attributes, JsThreadServiceCallback threadService,                   \
                        JsRuntimeHandle * runtime), (attributes, threadService, runtime))                          \
    X(JsCreateContext, (JsRuntimeHandle runtime, JsContextRef * newContext), (runtime, newContext))               \
    X(JsDisposeRuntime, (JsRuntimeHandle runtime), (runtime))                                                     \
    X(JsGetCurrentContext, (JsContextRef * currentContext), (currentContext))                                     \
    X(JsSetCurrentContext, (JsContextRef context), (context))                                                     \
    X(JsRunScript, (const wchar_t* script, JsSourceContext sourceContext, const wchar_t* sourceUrl,               \
                    JsValueRef* result), (script, sourceContext, sourceUrl, result))                               \
    X(JsCollectGarbage, (JsRuntimeHandle runtime), (runtime))                                                     \
    X(JsIdle, (unsigned int* nextIdleTick), (nextIdleTick))                                                       \
    X(JsStartDebugging, (), ())                                                                                   \
    X(JsGetGlobalObject, (JsValueRef * globalObject), (globalObject))                                             \
    X(JsGetPropertyIdFromName, (const wchar_t* name, JsPropertyIdRef* propertyId), (name, propertyId))            \
    X(JsGetProperty, (JsValueRef object, JsPropertyIdRef propertyId, JsValueRef* value), (object, propertyId, value)) \
    X(JsSetProperty, (JsValueRef object, JsPropertyIdRef propertyId, JsValueRef value, bool useStrictRules),      \
      (object, propertyId, value, useStrictRules))                                                                \
    X(JsHasException, (bool* hasException), (hasException))                                                       \
    X(JsGetAndClearException, (JsValueRef * exception), (exception))                                              \
    X(JsCreateError, (JsValueRef message, JsValueRef* error), (message, error))                                   \
    X(JsSetException, (JsValueRef exception), (exception))                                                        \
    X(JsCreateExternalObject, (void* data, JsFinalizeCallback finalizeCallback, JsValueRef* object),              \
      (data, finalizeCallback, object))                                                                           \
    X(JsSetExternalData, (JsValueRef object, void* data), (object, data))                                         \
    X(JsGetExternalData, (JsValueRef object, void** data), (object, data))                                        \
    X(JsSetObjectBeforeCollectCallback,                                                                           \
      (JsRef ref, void* callbackState, JsObjectBeforeCollectCallback objectBeforeCollectCallback),                \
      (ref, callbackState, objectBeforeCollectCallback))                                                          \
    X(JsCreateFunction, (JsNativeFunction nativeFunction, void* callbackState, JsValueRef* function),             \
      (nativeFunction, callbackState, function))                                                                  \
    X(JsCallFunction, (JsValueRef function, JsValueRef* arguments, unsigned short argumentCount,                  \
                       JsValueRef* result), (function, arguments, argumentCount, result))                          \
    X(JsAddRef, (JsRef ref, unsigned int* count), (ref, count))                                                   \
    X(JsRelease, (JsRef ref, unsigned int* count), (ref, count))                                                  \
    X(JsGetValueType, (JsValueRef value, JsValueType* type), (value, type))                                       \
    X(JsNumberToInt, (JsValueRef value, int* intValue), (value, intValue))                                        \
    X(JsIntToNumber, (int intValue, JsValueRef* value), (intValue, value))                                        \
    X(JsStringToPointer, (JsValueRef value, const wchar_t** stringValue, std::size_t* stringLength),              \
      (value, stringValue, stringLength))                                                                         \
    X(JsPointerToString, (const wchar_t* stringValue, std::size_t stringLength, JsValueRef* value),               \
      (stringValue, stringLength, value))                                                                         \
    X(JsBooleanToBool, (JsValueRef value, bool* boolValue), (value, boolValue))                                   \
    X(JsBoolToBoolean, (bool value, JsValueRef* booleanValue), (value, booleanValue))                             \
    X(JsGetNullValue, (JsValueRef * nullValue), (nullValue))

// The parameters still carry their parentheses, so JsErrorCode followed by them spells a function
// type: the JsDisposeRuntime row declares an entry for JsErrorCode (JsRuntimeHandle runtime).
// Without the parentheses, the commas inside a longer list would split it into extra macro
// arguments. The arguments column is unused in this expansion; the stubs need it to forward the
// call.
#define QDX_JSRT_DECLARE(name, parameters, arguments) extern JsRTEntry<JsErrorCode parameters> name;
// A new engine function needs one new row in the list: its name as exported, its parameters in the
// export's order and types, then the same parameter names in parentheses, or an empty pair as
// JsStartDebugging has.
QDX_JSRT_ENTRIES(QDX_JSRT_DECLARE)
#undef QDX_JSRT_DECLARE

extern JsRTEntry<void(ULONG_PTR* lowLimit, ULONG_PTR* highLimit)> GetCurrentThreadStackLimits;

}  // namespace Corvane::Script
