#pragma once

#include "JavaScript/JavaScriptHost/CommonObjectWrapperImpl.h"

#include <list>
#include <memory>

namespace Corvane::Script::internal {

// The engine half of a plug-in under JsRT: one native function per bound method on the plug-in's script object, so
// scripts call the methods directly; native callers reach them through the engine too.
class JsRTPluginObjectWrapperImpl final : public CommonObjectWrapperImpl {
public:
    // A bound method and the plug-in it belongs to, held weakly: a function kept after its plug-in is gone fails.
    struct BoundMethod {
        NativeMethod method;
        std::shared_ptr<std::weak_ptr<ScriptableOperationObject>> owner;
    };

    JsRTPluginObjectWrapperImpl(JsRTScriptHost* host, std::unique_ptr<IJsObjectWrapper> object);

    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    void AddBinding(const wchar_t* name, NativeMethod function) override;
    void Bind(std::shared_ptr<ScriptableOperationObject> self) override;

    // The engine's entry into a bound method; `this` (the first argument) only finds the host.
    static JsValueRef NativeMethodCallback(JsValueRef callee, bool isConstructCall, JsValueRef* arguments,
                                           unsigned short argumentCount, void* callbackState);

private:
    // The functions keep their addresses; each script function also owns a reference to its entry until the
    // engine collects the function.
    std::list<std::shared_ptr<BoundMethod>> bindings_;
    std::shared_ptr<std::weak_ptr<ScriptableOperationObject>> owner_ =
        std::make_shared<std::weak_ptr<ScriptableOperationObject>>();
};

}  // namespace Corvane::Script::internal
