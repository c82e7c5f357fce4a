#pragma once

#include "JavaScript/JavaScriptHost/IJsObjectWrapper.h"

namespace Corvane::Script {

// A plain script object that came from script, held without an engine reference.
class JsObjectWrapper final : public IJsObjectWrapper {
public:
    explicit JsObjectWrapper(JsValueRef object) noexcept : IJsObjectWrapper(object) {}
    void Create() override;
    void Bind(std::shared_ptr<ScriptableOperationObject> self) override;
    JsValueRef GetValue() override;
};

}  // namespace Corvane::Script
