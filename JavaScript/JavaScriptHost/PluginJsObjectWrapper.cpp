/*
 * Makes the engine object that stands for a native object and ties the two together. GetValue
 * creates it on demand, and Bind then attaches the native side and registers for the object's
 * collection.
 */
#include "JavaScript/JavaScriptHost/PluginJsObjectWrapper.h"

#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>
#include <string>

namespace Corvane::Script {

void PluginJsObjectWrapper::Create() {
    JsValueRef object = nullptr;
    const JsErrorCode code = JsCreateExternalObject(nullptr, nullptr, &object);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to create object: ") + JsErrorCodeText(code) +
                                 CORVANE_THROWN_FROM());
    }
    value_ = object;
}

JsValueRef PluginJsObjectWrapper::GetValue() {
    // Checked first, because a collected object must not be silently replaced by a new one without
    // its binding.
    if (value_ == kCollected) {
        throw std::runtime_error("Object has been garbage collected by the JavaScript runtime" + CORVANE_THROWN_FROM());
    }
    if (value_ == kNotCreated) Create();
    return value_;
}

void PluginJsObjectWrapper::Bind(std::shared_ptr<ScriptableOperationObject> self) {
    BindWith(std::move(self), [this] {
        // The address of the member is stored, not the pointer in it, so this wrapper must stay in
        // place while script can reach the object.
        const JsErrorCode code = JsSetExternalData(GetValue(), &self_);
        if (code != JsNoError) {
            throw std::runtime_error(std::string("Failed to set external data on JavaScript object: ") +
                                     JsErrorCodeText(code) + CORVANE_THROWN_FROM());
        }
        RegisterCollection();
    });
}

}  // namespace Corvane::Script
