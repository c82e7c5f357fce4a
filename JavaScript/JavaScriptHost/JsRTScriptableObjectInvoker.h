#pragma once

#include "JavaScript/JavaScriptHost/IScriptableObject.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"

namespace Corvane::Script {

class JsRTScriptHost;

// Calls functions of one script object from native code, from any thread (it enters the host's context). Holds an
// engine reference on the object for its whole life; the host must outlive it.
class JsRTScriptableObjectInvoker final : public IScriptableObject {
public:
    // Throws std::runtime_error without a host or object, or when the reference cannot be taken.
    JsRTScriptableObjectInvoker(JsRTScriptHost* host, JsValueRef object);
    ~JsRTScriptableObjectInvoker() override;
    JsRTScriptableObjectInvoker(const JsRTScriptableObjectInvoker&) = delete;
    JsRTScriptableObjectInvoker& operator=(const JsRTScriptableObjectInvoker&) = delete;

    // Calls the object's method `name` with the object as `this`; false (logged) on any failure. Never throws.
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;

private:
    JsRTScriptHost* host_;
    JsValueRef object_;
};

}  // namespace Corvane::Script
