#pragma once

#include "JavaScript/JavaScriptHost/ContextWrapper.h"
#include "JavaScript/JavaScriptHost/SignatureVerifyingScriptHostBase.h"
#include "JavaScript/JavaScriptHost/WrappedJsReference.h"

#include <memory>
#include <mutex>
#include <string>

namespace Corvane::Script {

class ScriptableOperationObject;

// The host over the JsRT engine: one runtime with one context, entered by one thread at a time through the
// context lock. A thread that already has a context current (a native method called from script) goes on without
// taking the lock.
class JsRTScriptHost final : public SignatureVerifyingScriptHostBase {
public:
    JsRTScriptHost();
    ~JsRTScriptHost() override;
    JsRTScriptHost(const JsRTScriptHost&) = delete;
    JsRTScriptHost& operator=(const JsRTScriptHost&) = delete;

    bool Initialize() override;
    void Shutdown() override;
    void AddObject(const wchar_t* name, PluginObjectWrapper& object) override;
    void AddObject(const wchar_t* name, std::shared_ptr<IScriptableObject> object) override;
    std::shared_ptr<IScriptOperationInvoker> GetInvoker() override;
    std::shared_ptr<IScriptOperationDispatcher> GetDispatcher() override;
    void SetDispatcher(std::shared_ptr<IScriptOperationDispatcher> dispatcher) override;
    void CollectGarbage(bool full) override;
    void AddScriptUnverified(const wchar_t* text, const wchar_t* sourceName) override;

    bool StartDebugging();
    // Empty when the thread already runs in a context.
    static std::unique_ptr<ContextWrapper> AcquireContext(JsContextSlot& slot);
    JsContextSlot& Context() noexcept { return context_; }

    // Takes the engine's pending exception: "name: message", logged under the script name; empty when none.
    std::wstring GetExceptionText(const wchar_t* scriptName);
    // One property read as a string, or "<error retriving property from object>".
    static std::wstring GetStringProperty(JsValueRef object, const wchar_t* name);

private:
    void AddObject(const wchar_t* name, ScriptableOperationObject& object);
    void DisposeRuntime() noexcept;

    std::mutex dispatcherMutex_;
    std::shared_ptr<IScriptOperationDispatcher> dispatcher_;
    JsRuntimeHandle runtime_ = nullptr;
    JsContextSlot context_;
    WrappedJsReference lastResult_{context_};
};

}  // namespace Corvane::Script
