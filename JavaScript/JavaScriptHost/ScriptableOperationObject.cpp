/*
 * Passes script calls on to the engine half, after making sure that half is bound to this object.
 * Binding waits for first use because no shared pointer owns the object yet while its constructor
 * runs.
 */
#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"

#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>

namespace Corvane::Script {

ScriptableOperationObject::ScriptableOperationObject(std::unique_ptr<internal::IPluginObjectWrapperImpl> impl)
    : impl_(std::move(impl)) {}

ScriptableOperationObject::~ScriptableOperationObject() = default;

bool ScriptableOperationObject::Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc,
                                        ScriptVariable* argv) {
    EnsureBound();
    return impl_->Execute(name, result, argc, argv);
}

void ScriptableOperationObject::EnsureBound() {
    if (!impl_)
        throw std::logic_error("Object has no engine half; this is most likely a programming error" +
                               CORVANE_THROWN_FROM());
    // Later calls stop here, so binding happens once.
    if (impl_->IsBound()) return;
    // lock gives null instead of throwing when the object lives on the stack or in a unique_ptr.
    std::shared_ptr<ScriptableOperationObject> self = weak_from_this().lock();
    if (!self) {
        throw std::logic_error(
            "No shared pointer to this modern object exists; this is most likely a programming error" +
            CORVANE_THROWN_FROM());
    }
    impl_->Bind(std::move(self));
}

}  // namespace Corvane::Script
