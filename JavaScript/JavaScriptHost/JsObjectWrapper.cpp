/*
 * Guards a script value that native code cannot make itself: GetValue returns it, or throws if it
 * was collected or never set.
 */
#include "JavaScript/JavaScriptHost/JsObjectWrapper.h"

#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>

namespace Corvane::Script {

void JsObjectWrapper::Create() {
    if (value_ == kNotCreated) throw std::runtime_error("Js object not initialised" + CORVANE_THROWN_FROM());
}

JsValueRef JsObjectWrapper::GetValue() {
    if (value_ == kCollected) {
        throw std::runtime_error("Object has been garbage collected by the JavaScript runtime" + CORVANE_THROWN_FROM());
    }
    if (value_ == kNotCreated) Create();
    return value_;
}

void JsObjectWrapper::Bind(std::shared_ptr<ScriptableOperationObject> self) {
    // GetValue runs first so that a missing or collected value throws before RegisterCollection is
    // reached.
    BindWith(std::move(self), [this] {
        GetValue();
        RegisterCollection();
    });
}

}  // namespace Corvane::Script
