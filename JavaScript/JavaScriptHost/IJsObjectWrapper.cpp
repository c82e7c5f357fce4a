#include "JavaScript/JavaScriptHost/IJsObjectWrapper.h"

#include "JavaScript/JavaScriptHost/ScriptableOperationObject.h"
#include "JavaScript/JavaScriptHost/ThrownFrom.h"

#include <stdexcept>
#include <string>

namespace Corvane::Script {

void IJsObjectWrapper::RegisterCollection() {
    const JsErrorCode code = JsSetObjectBeforeCollectCallback(value_, this, &IJsObjectWrapper::OnObjectBeforeCollect);
    if (code != JsNoError) {
        throw std::runtime_error(std::string("Failed to set object garbage collection callback: ") +
                                 JsErrorCodeText(code) + CORVANE_THROWN_FROM());
    }
}

void IJsObjectWrapper::OnObjectBeforeCollect(JsRef, void* state) {
    auto* wrapper = static_cast<IJsObjectWrapper*>(state);
    wrapper->value_ = kCollected;
    // Letting go of self may destroy the native object, and with it this wrapper: nothing runs after.
    std::shared_ptr<ScriptableOperationObject> released = std::move(wrapper->self_);
}

}  // namespace Corvane::Script
