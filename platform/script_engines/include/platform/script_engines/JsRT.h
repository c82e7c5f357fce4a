/*
 * Gives callers and the engine module one set of types for a C-style API in which objects are
 * opaque handles and calls report a JsErrorCode. The handles are all aliases of void*, so the
 * compiler does not catch a context passed where a value or a runtime is expected. Callbacks are
 * plain function pointers, and their state travels in a separate void* argument.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The flat JsRT engine API: its handles, value types, callbacks and result codes, with the engine's numbers. The
// engine behind it is JavaScriptCore (JsRTEngine.h); its functions are reached only through the module's exports.
namespace platform {

using JsRef = void*;
using JsValueRef = JsRef;
using JsContextRef = JsRef;
using JsRuntimeHandle = void*;
using JsPropertyIdRef = void*;
using JsSourceContext = std::uintptr_t;

// The upper bits hold the category and the low 16 bits the error within it: JsErrorScriptCompile
// is 0x30002, and masking it with 0xF0000 gives JsErrorCategoryScript. Most values are counted up
// from their category, so an enumerator inserted in the middle would renumber those after it.
enum JsErrorCode : std::uint32_t {
    JsNoError = 0,
    JsErrorCategoryUsage = 0x10000,
    JsErrorInvalidArgument,
    JsErrorNullArgument,
    JsErrorNoCurrentContext,
    JsErrorInExceptionState,
    JsErrorNotImplemented,
    JsErrorWrongThread,
    JsErrorRuntimeInUse,
    JsErrorBadSerializedScript,
    JsErrorInDisabledState,
    JsErrorCannotDisableExecution,
    JsErrorHeapEnumInProgress,
    JsErrorArgumentNotObject,
    JsErrorInProfileCallback,
    JsErrorInThreadServiceCallback,
    JsErrorCannotSerializeDebugScript,
    JsErrorAlreadyDebuggingContext,
    JsErrorAlreadyProfilingContext,
    JsErrorIdleNotEnabled,
    // Set explicitly because the numbering has a gap: the enumerator before it is 0x10012.
    JsErrorInObjectBeforeCollectCallback = 0x10015,
    JsErrorObjectNotInspectable,
    JsErrorPropertyNotSymbol,
    JsErrorPropertyNotString,
    JsErrorCategoryEngine = 0x20000,
    JsErrorOutOfMemory,
    JsErrorCategoryScript = 0x30000,
    JsErrorScriptException,
    JsErrorScriptCompile,
    JsErrorScriptTerminated,
    JsErrorScriptEvalDisabled,
    JsErrorCategoryFatal = 0x40000,
    JsErrorFatal,
    JsErrorWrongRuntime,
};

enum JsValueType : std::int32_t {
    JsUndefined = 0,
    JsNull = 1,
    JsNumber = 2,
    JsString = 3,
    JsBoolean = 4,
    JsObject = 5,
    JsFunction = 6,
    JsError = 7,
    JsArray = 8,
    JsSymbol = 9,
    JsArrayBuffer = 10,
    JsTypedArray = 11,
    JsDataView = 12,
};

// Separate bits, to be combined with |; the result is an integer and needs a cast back to this
// type.
enum JsRuntimeAttributes : std::uint32_t {
    JsRuntimeAttributeNone = 0,
    JsRuntimeAttributeDisableBackgroundWork = 0x1,
    JsRuntimeAttributeAllowScriptInterrupt = 0x2,
    JsRuntimeAttributeEnableIdleProcessing = 0x4,
};

// `arguments` holds `this` first; the count includes it.
using JsNativeFunction = JsValueRef (*)(JsValueRef callee, bool isConstructCall, JsValueRef* arguments,
                                        unsigned short argumentCount, void* callbackState);
using JsObjectBeforeCollectCallback = void (*)(JsRef ref, void* callbackState);
using JsFinalizeCallback = void (*)(void* data);
using JsBackgroundWorkItemCallback = void (*)(void* callbackState);
using JsThreadServiceCallback = bool (*)(JsBackgroundWorkItemCallback callback, void* callbackState);

}  // namespace platform
