#pragma once

#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"

// Values between native code and the JsRT engine, inside the host's context (the conversions do not enter it).
// Engine failures throw std::runtime_error.
namespace Corvane::Script {

class JsRTScriptHost;

// Numbers become integers by the engine's ToInt32; values without a native type become empty.
ScriptVariable JsValueToScriptVariable(JsValueRef value, JsRTScriptHost* host);
// A native object's script object gives the native object; a plain script object (with a host) a holder whose
// invoker calls it.
ScriptVariable JsObjectToScriptVariable(JsValueRef value, JsRTScriptHost* host);
// Empty gives no value. With `addReference` the caller owns an engine reference on what is made.
JsValueRef ScriptVariableToJsValue(const ScriptVariable& variable, JsRTScriptHost* host, bool addReference);
JsValueRef ScriptObjectToJsValue(JsRTScriptHost* host, const ScriptVariable& variable);

}  // namespace Corvane::Script
