#pragma once

#include "JavaScript/JavaScriptHost/IScriptableObject.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Corvane::Script {

class IScriptHost;
class JsRTScriptHost;
class ScriptableOperationObject;

// The form of every script-visible native method: result, argument count, arguments (null when none).
using NativeMethod = std::function<void(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv)>;

// A script value of the JsRT-role engine; the name-table half has none.
using JsValueRef = void*;

namespace internal {

// The engine-specific half of a native object that scripts can see.
class IPluginObjectWrapperImpl : public IScriptableObject {
public:
    ~IPluginObjectWrapperImpl() override = default;
    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override = 0;
    virtual void AddBinding(const wchar_t* name, NativeMethod function) = 0;
    virtual JsValueRef GetJsValue() = 0;
    virtual IScriptHost* GetHost() = 0;
    // The host when it is the JsRT engine's (what a cast of GetHost would give, without the cast); null otherwise.
    virtual JsRTScriptHost* GetJsRTHost() noexcept { return nullptr; }
    virtual std::wstring GetLastErrorMessage() = 0;
    virtual bool IsBound() = 0;
    virtual void Bind(std::shared_ptr<ScriptableOperationObject> self) = 0;
    virtual void AddEngineReference() = 0;
    virtual void ReleaseEngineReference() = 0;
};

}  // namespace internal
}  // namespace Corvane::Script
