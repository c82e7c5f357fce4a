#pragma once

#include "JavaScript/JavaScriptHost/IJsObjectWrapper.h"
#include "JavaScript/JavaScriptHost/PluginObjectWrapperImpl.h"

#include <memory>

namespace Corvane::Script {
class JsRTScriptHost;
}

namespace Corvane::Script::internal {

// What the three JsRT engine halves share: the host and the script object. Binding and engine references enter the
// host's context.
class CommonObjectWrapperImpl : public PluginObjectWrapperImpl {
public:
    CommonObjectWrapperImpl(JsRTScriptHost* host, std::unique_ptr<IJsObjectWrapper> object) noexcept
        : host_(host), object_(std::move(object)) {}

    JsValueRef GetJsValue() override { return object_->GetValue(); }
    IScriptHost* GetHost() override;
    JsRTScriptHost* GetJsRTHost() noexcept override { return host_; }
    bool IsBound() override { return object_->IsBound(); }
    void Bind(std::shared_ptr<ScriptableOperationObject> self) override;
    void AddEngineReference() override;
    void ReleaseEngineReference() override;

protected:
    // Calls the script object's method through the engine; `kind` names the class in the log line.
    bool ExecuteThroughEngine(const wchar_t* kind, const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                              ScriptVariable* argv);

    JsRTScriptHost* host_;
    std::unique_ptr<IJsObjectWrapper> object_;
};

}  // namespace Corvane::Script::internal
