#pragma once

#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/SharedContext.h"

#include <cstdint>
#include <memory>
#include <span>

namespace Corvane::Script {

// A script-visible method of class T and its name (a text of static lifetime).
template <class T>
struct Binding {
    const wchar_t* name;
    void (T::*method)(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv);
};

// A native object with bound methods: the environment factory makes its engine half, to which the constructor
// hands the common bindings and then the class's own, in list order.
class PluginObjectWrapper : public ScriptableOperationObject {
public:
    template <class Common, class Own>
    PluginObjectWrapper(std::shared_ptr<SharedContext> context, std::span<const Binding<Common>> common,
                        std::span<const Binding<Own>> own)
        : ScriptableOperationObject(context->environmentFactory.CreatePluginObjectWrapperImpl()),
          context_(std::move(context)) {
        impl_->AddEngineReference();
        AddBindings(common);
        AddBindings(own);
        impl_->ReleaseEngineReference();
    }
    ~PluginObjectWrapper() override;

    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    void EnsureBound() override;

    const std::shared_ptr<SharedContext>& Context() const noexcept { return context_; }

    // The object is converted to T when the method is called, not when it is bound (T may still be under
    // construction here).
    template <class T>
    void AddBinding(const wchar_t* name, void (T::*method)(ScriptVariable&, std::uint32_t, ScriptVariable*)) {
        PluginObjectWrapper* self = this;
        impl_->AddBinding(name, [self, method](ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
            (static_cast<T*>(self)->*method)(result, argc, argv);
        });
    }
    template <class T>
    void AddBindings(std::span<const Binding<T>> bindings) {
        for (const Binding<T>& binding : bindings) AddBinding(binding.name, binding.method);
    }

private:
    std::shared_ptr<SharedContext> context_;
};

}  // namespace Corvane::Script
