#pragma once

#include "JavaScript/JavaScriptHost/IJsObjectWrapper.h"

namespace Corvane::Script {

// The script object of a plug-in (or of a native object that is no plug-in): an external object made on first use,
// whose external data addresses self once bound.
class PluginJsObjectWrapper final : public IJsObjectWrapper {
public:
    PluginJsObjectWrapper() noexcept : IJsObjectWrapper(kNotCreated) {}
    void Create() override;
    void Bind(std::shared_ptr<ScriptableOperationObject> self) override;
    JsValueRef GetValue() override;
};

}  // namespace Corvane::Script
