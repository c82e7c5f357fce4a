#pragma once

#include <cstdint>

namespace Corvane::Script {

// Result codes of the JsRT engine API, with the engine's numbers.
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

// The fixed English text of a result code, for log lines (wide) and thrown texts (narrow).
const wchar_t* GetJsErrorDescription(JsErrorCode code) noexcept;
const char* JsErrorCodeText(JsErrorCode code) noexcept;

}  // namespace Corvane::Script
