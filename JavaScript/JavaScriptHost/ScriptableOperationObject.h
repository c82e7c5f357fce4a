#pragma once

#include "JavaScript/JavaScriptHost/IPluginObjectWrapperImpl.h"
#include "JavaScript/JavaScriptHost/IScriptableObject.h"

#include <memory>

namespace Corvane::Script {

// A native object scripts can see: its engine half is bound to the object's owning shared pointer on first use.
class ScriptableOperationObject : public IScriptableObject,
                                  public std::enable_shared_from_this<ScriptableOperationObject> {
public:
    explicit ScriptableOperationObject(std::unique_ptr<internal::IPluginObjectWrapperImpl> impl);
    ~ScriptableOperationObject() override;

    bool Execute(const wchar_t* name, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override;
    // Throws std::logic_error when no shared pointer owns the object.
    virtual void EnsureBound();

    internal::IPluginObjectWrapperImpl* Impl() const noexcept { return impl_.get(); }

protected:
    std::unique_ptr<internal::IPluginObjectWrapperImpl> impl_;
};

}  // namespace Corvane::Script
