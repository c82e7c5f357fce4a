#include "JavaScript/JavaScriptHost/PluginObjectWrapper.h"

#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <cstdio>
#include <stdexcept>

namespace Corvane::Script {

PluginObjectWrapper::~PluginObjectWrapper() {
    // The context goes before the engine half, as the engine half may still call into the factory's host.
    context_.reset();
    impl_.reset();
}

bool PluginObjectWrapper::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                  ScriptVariable* argv) {
    EnsureBound();
    return impl_->Execute(name, result, argc, argv);
}

void PluginObjectWrapper::EnsureBound() {
    if (impl_->IsBound()) return;
    std::shared_ptr<ScriptableOperationObject> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr& error) {
        std::fprintf(stderr, "%s\n", error.what());
        throw std::logic_error(
            "No shared pointer to this modern object exists; this is most likely a programming error" +
            CORVANE_THROWN_FROM());
    }
    impl_->Bind(std::move(self));
}

}  // namespace Corvane::Script
